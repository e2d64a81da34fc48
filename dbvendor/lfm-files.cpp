// Archiving, retrieving and deleting the log files of a list, one backup-library session per file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "dbvendor/lfm-session.h"
#include "dbvendor/trace-dump.h"
#include "platform/os/restore-target.h"

namespace lfm {
namespace {

constexpr int kListTraceRecords = 10;

// The walk over the first number_given records of the chain (fewer when it ends sooner). A file
// whose turn throws ends with `failure`; the walk goes on.
template <class Body>
void walk(LfmVndFileList& files, int failure, Body body) {
    int32_t count = 0;
    for (LfmVndFileInfo* file = files.data; count < files.number_given && file; ++count, file = file->next) {
        try {
            body(*file);
        } catch (...) {
            file->status[0] = failure;
        }
    }
}

// A local file, closed at the latest when the turn of its record ends.
struct LocalFile {
    std::FILE* stream;
    explicit LocalFile(std::FILE* s) : stream(s) {}
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() {
        if (stream) std::fclose(stream);
    }
    int close() {
        std::FILE* s = stream;
        stream = nullptr;
        return std::fclose(s);
    }
};

// A retrieved file's local file, reached under the rules of where a restore may write
// (kvz::os::openRestoreTarget: what another user planted at the name or on the path in a folder
// that others can write is refused) and staged: the data goes into a file of its own beside the
// name, and only publish puts the whole of it at the name (a missing file is made, 0666 less the
// umask; an existing one gets the data copied into it and keeps its inode, owner, links and mode).
// A retrieve that fails or is killed half way leaves what stood at the name as it was, but an
// existing file whose data has no room to be staged, which is written in place (emptied, as "wb"
// does). A device is written in place.
struct RetrievedFile {
    kvz::os::RestoreTarget target;

    // False when it cannot be opened.
    bool open(const std::string& path, int64_t expected) {
        try {
            target = kvz::os::openRestoreTarget(path, O_WRONLY, 0666, kvz::os::TargetWrite::Staged,
                                                expected > 0 ? static_cast<uint64_t>(expected) : 0);
            return true;
        } catch (const kvz::os::OsError&) {
            return false;
        }
    }
    // Writes all of it: the bytes written.
    size_t write(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(target.fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }
    // Puts the data at the name: false when it cannot be put there.
    bool publish() {
        try {
            kvz::os::publishRestoreTarget(target, target.fd);
            return true;
        } catch (const kvz::os::OsError&) {
            return false;
        }
    }
};

// A storage session of the backup library, closed at the latest when the turn of its record ends.
struct StorageSession {
    LfmVndControl& cb;
    int handle;
    bool open = true;
    StorageSession(LfmVndControl& c, int h) : cb(c), handle(h) {}
    StorageSession(const StorageSession&) = delete;
    StorageSession& operator=(const StorageSession&) = delete;
    ~StorageSession() {
        if (open) okrclose(&cb.okr_err, handle);
    }
    int close() {
        open = false;
        return okrclose(&cb.okr_err, handle);
    }
};

void takeUp(LfmVndFileList& files, LfmVndFileInfo& file, int firstWord) {
    ++files.number_processed[0];
    file.status[0] = firstWord;
    file.status[1] = kTakenUp;
}

int clampToInt(int64_t value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

void traceList(const char* function, const char* name, const LfmVndFileList* files) {
    if (!tracing()) return;
    std::string t;
    LFM_TRACE(function, kvzvendor::TraceLfmVndFileList(t, 0, name, files, kListTraceRecords));
}

void traceFile(const char* function, const char* name, const LfmVndFileInfo& file) {
    if (!tracing()) return;
    std::string t;
    LFM_TRACE(function, kvzvendor::TraceLfmVndFileInfo(t, 0, name, &file, 1));
}

void traceCall(const char* function, const char* call, int handle, const char* name, const bkObj* objs) {
    if (!tracing()) return;
    std::string t;
    LFM_TRACE(function, std::string("Call ") + call + "(");
    if (handle >= 0)
        LFM_TRACE(function, kvzvendor::TraceUnsigned(t, 0, "handle", static_cast<uint32_t>(handle)));
    if (name) LFM_TRACE(function, kvzvendor::TraceString(t = {}, 0, "bkfilnam", name));
    if (objs) LFM_TRACE(function, kvzvendor::TraceOkrInfoArray(t = {}, 0, "bkObj", objs, 7));
}

void traceOutcome(const char* function, const LfmVndControl& cb, int result) {
    if (!tracing()) return;
    std::string t;
    LFM_TRACE(function, kvzvendor::TraceOkrReturn(t, 0, "okr_err", &cb.okr_err));
    LFM_TRACE(function, ")=" + std::to_string(result));
}

// Entry checks shared by the list functions: 64 for a missing list or a negative handle (the
// counters cleared when the list is there), else -1 and the control block in cb.
int enter(int session, LfmVndFileList* files, LfmVndControl*& cb) {
    int copy = session;
    cb = LfmVndControlBlock(&copy);
    if (!files) return kError;
    clearCounters(*files);
    return cb ? -1 : kError;
}

struct Buffer {
    std::unique_ptr<char[]> bytes{new (std::nothrow) char[kTransferBytes]};
};

int archiveFiles(LfmVndControl& cb, LfmVndFileList& files, const char* fn) {
    Buffer buffer;
    if (!buffer.bytes) {
        LFM_TRACE(fn, "Buffer allocation (" + std::to_string(kTransferBytes) + "byte) failed");
        return kNoMemory;
    }
    walk(files, kTransferFailed, [&](LfmVndFileInfo& file) {
        std::string path;
        const bool pathOk = BuildFilePath(file.directory, file.filename, path);
        LFM_TRACE(
            fn, std::string("Archive file ") + (file.filename ? file.filename : "") + " from local " + path);
        takeUp(files, file, kOk);
        if (!pathOk) {
            LFM_TRACE(fn, "No local path for the file");
            file.status[0] = kTransferFailed;
            return;
        }
        LFM_TRACE(fn, "Open file: " + path);
        LocalFile local(std::fopen(path.c_str(), "rb"));
        if (!local.stream) {
            LFM_TRACE(fn, "File not found: " + path);
            file.status[0] = kFileNotFound;
            ++files.number_warnings[0];
            return;
        }
        int64_t expected = FileSize(path);
        file.filesize = static_cast<double>(expected);
        if (expected < 0) expected = 0;
        FileObject object(cb, file, path);
        traceCall(fn, "okropen", -1, file.filename, object.items);
        const int handle = okropen(&cb.okr_err, file.filename, 2, clampToInt(expected), 0, object.items,
                                   "BRARCHIVE", "ARCHIVE", "NEW");
        traceOutcome(fn, cb, handle);
        if (handle < 0) {
            LFM_TRACE(fn, "okropen() failed");
            local.close();
            file.status[0] = kTransferFailed;
            return;
        }
        StorageSession storage(cb, handle);
        for (;;) {
            LFM_TRACE(fn, "Slurp " + std::to_string(kTransferBytes) + " bytes");
            const size_t got = std::fread(buffer.bytes.get(), 1, kTransferBytes, local.stream);
            if (got > 0) {
                traceCall(fn, "okrwrite", handle, nullptr, nullptr);
                const int written = okrwrite(&cb.okr_err, handle, buffer.bytes.get(), static_cast<int>(got));
                traceOutcome(fn, cb, written);
                if (written != 0) {
                    LFM_TRACE(fn, "okrwrite() failed");
                    file.status[0] = kTransferFailed;
                    break;
                }
            }
            expected -= static_cast<int64_t>(got);
            if (got == kTransferBytes) continue;
            // A short read is the end of the file, unless the stream says it failed.
            if (std::ferror(local.stream)) {
                LFM_TRACE(fn, std::string("fread() failed: ") + std::strerror(errno));
                file.status[0] = kTransferFailed;
            }
            break;
        }
        traceCall(fn, "okrclose", handle, nullptr, nullptr);
        const int closed = storage.close();
        traceOutcome(fn, cb, closed);
        if (closed != 0) {
            LFM_TRACE(fn, "okrclose() failed");
            if (file.status[0] == kOk) file.status[0] = kTransferFailed;
            local.close();
            return;
        }
        if (local.close() != 0 && file.status[0] == kOk) {
            LFM_TRACE(fn, "fclose() failed");
            file.status[0] = kCloseFailed;
            ++files.number_warnings[0];
            return;
        }
        if (file.status[0] != kOk) return;
        if (expected != 0) {
            LFM_TRACE(fn,
                      "Expected " + std::to_string(expected) + " bytes more than actually read from file");
            file.status[0] = kSizeMismatch;
            ++files.number_warnings[0];
            return;
        }
        ++files.number_OK[0];
        LFM_TRACE(fn, "File " + path + " has has been processed");
        traceFile(fn, "archived*file", file);
    });
    return listResult(files);
}

// The expected size of a retrieve: filesize without its fraction; a value outside 64 bits (or not
// a number) can match no file.
int64_t expectedSize(double filesize) {
    if (!(std::fabs(filesize) < 9.0e18)) return -1;
    return static_cast<int64_t>(filesize);
}

int retrieveFiles(LfmVndControl& cb, LfmVndFileList& files, const char* fn) {
    Buffer buffer;
    if (!buffer.bytes) {
        LFM_TRACE(fn, "Buffer allocation (" + std::to_string(kTransferBytes) + "byte) failed");
        return kNoMemory;
    }
    walk(files, kRetrieveOpenFailed, [&](LfmVndFileInfo& file) {
        std::string path;
        const bool pathOk = BuildFilePath(file.directory, file.filename, path);
        LFM_TRACE(fn,
                  std::string("Retrieve file ") + (file.filename ? file.filename : "") + " to local " + path);
        takeUp(files, file, kOk);
        if (!pathOk) {
            LFM_TRACE(fn, "No local path for the file");
            file.status[0] = kRetrieveOpenFailed;
            return;
        }
        int64_t expected = expectedSize(file.filesize);
        FileObject object(cb, file, path);
        traceCall(fn, "okropen", -1, file.filename, object.items);
        const int handle = okropen(&cb.okr_err, file.filename, 1, clampToInt(expected), 0, object.items,
                                   "BRARCHIVE", "ARCHIVE", "NEW");
        traceOutcome(fn, cb, handle);
        if (handle < 0) {
            LFM_TRACE(fn, "okropen() failed");
            file.status[0] = kRetrieveOpenFailed;
            return;
        }
        StorageSession storage(cb, handle);
        LFM_TRACE(fn, "Open file: " + path);
        RetrievedFile local;
        if (!local.open(path, expected)) {
            LFM_TRACE(fn, "File not writeable: " + path);
            traceCall(fn, "okrclose", handle, nullptr, nullptr);
            traceOutcome(fn, cb, storage.close());
            file.status[0] = kWriteFailed;
            ++files.number_warnings[0];
            return;
        }
        for (;;) {
            int got = 0;
            traceCall(fn, "okrread", handle, nullptr, nullptr);
            const int read = okrread(&cb.okr_err, handle, buffer.bytes.get(), kTransferBytes, &got);
            traceOutcome(fn, cb, read);
            if (read != 0 && cb.okr_err.rc != 7061) {
                LFM_TRACE(fn, "okrread() failed");
                file.status[0] = kTransferFailed;
                break;
            }
            if (got < 0) got = 0;
            LFM_TRACE(fn, "Vomit " + std::to_string(got) + " bytes");
            const size_t written = local.write(buffer.bytes.get(), static_cast<size_t>(got));
            if (written < static_cast<size_t>(got)) {
                LFM_TRACE(fn, "Could write only " + std::to_string(written) + " of " + std::to_string(got) +
                                  " !" + (local.target.inPlace() ? " The file was left incomplete." : ""));
                file.status[0] = kWriteFailed;
                break;
            }
            expected -= got;
            if (cb.okr_err.rc == 7061) break;
        }
        traceCall(fn, "okrclose", handle, nullptr, nullptr);
        const int closed = storage.close();
        traceOutcome(fn, cb, closed);
        if (closed != 0) {
            LFM_TRACE(fn, "okrclose() failed");
            if (file.status[0] == kOk) {
                file.status[0] = kCloseFailed;
                ++files.number_warnings[0];
            }
            return;
        }
        if (file.status[0] != kOk) return;
        if (!local.publish()) {
            LFM_TRACE(fn, "File not writeable: " + path);
            file.status[0] = kWriteFailed;
            ++files.number_warnings[0];
            return;
        }
        if (expected != 0) {
            LFM_TRACE(fn, "Frontend expected " + std::to_string(expected) + " bytes more than actually read");
            file.status[0] = kSizeMismatch;
            ++files.number_warnings[0];
            return;
        }
        ++files.number_OK[0];
        LFM_TRACE(fn, "File " + path + " has has been processed");
        traceFile(fn, "retrieved*file", file);
    });
    return listResult(files);
}

int deleteFiles(LfmVndControl& cb, LfmVndFileList& files, const char* fn) {
    walk(files, kDeleteFailed, [&](LfmVndFileInfo& file) {
        LFM_TRACE(fn, std::string("Delete file ") + (file.filename ? file.filename : ""));
        takeUp(files, file, kTakenUp);
        std::string path;
        if (!BuildFilePath(file.directory, file.filename, path)) {
            LFM_TRACE(fn, "No local path for the file");
            file.status[0] = kDeleteFailed;
            return;
        }
        FileObject object(cb, file, path);
        traceCall(fn, "okrremove", -1, file.filename, object.items);
        const int removed = okrremove(&cb.okr_err, file.filename, object.items);
        traceOutcome(fn, cb, removed);
        if (removed < 0) {
            LFM_TRACE(fn, "okrremove() failed");
            file.status[0] = kDeleteFailed;
            return;
        }
        file.status[0] = kOk;
        ++files.number_OK[0];
        LFM_TRACE(fn, "File " + path + " has has been deleted");
        traceFile(fn, "deleted*file", file);
    });
    LFM_TRACE(fn, "Delete loop left");
    return listResult(files);
}

// Runs one list function under the lock: entry trace, checks, the body, the closing trace. No
// exception leaves: one outside the walk answers 64.
template <class Body>
int listCall(const char* fn, const char* label, const char* left, int session, LfmVndFileList* files,
             Body body) {
    try {
        std::lock_guard lock(lfmLock());
        OKR_FUNCTION_TRACE(ctx(), fn);
        if (tracing()) {
            std::string t;
            LFM_TRACE(fn, kvzvendor::TraceUnsigned(t, 0, "session", static_cast<uint32_t>(session)));
            traceList(fn, "pFiles", files);
        }
        LfmVndControl* cb = nullptr;
        int result = enter(session, files, cb);
        if (result < 0) result = body(*cb, *files);
        if (left) LFM_TRACE(fn, left);
        traceList(fn, label, files);
        LFM_TRACE(fn, "return " + std::to_string(result));
        return result;
    } catch (...) {
        return kError;
    }
}

}  // namespace
}  // namespace lfm

extern "C" {

int LfmVndArchive(int session, LfmVndFileList* pFiles, int archive_type) {
    using namespace lfm;
    static constexpr const char* kFunction = "LfmVndArchive()";
    return listCall(kFunction, "archived*pFiles", "Archive loop left", session, pFiles,
                    [&](LfmVndControl& cb, LfmVndFileList& files) {
                        LFM_TRACE(kFunction, "archive_type=" + std::to_string(archive_type));
                        if (archive_type != 1) return kBadArchiveType;
                        return archiveFiles(cb, files, kFunction);
                    });
}

int LfmVndRetrieve(int session, LfmVndFileList* pFiles) {
    using namespace lfm;
    static constexpr const char* kFunction = "LfmVndRetrieve()";
    return listCall(
        kFunction, "retrieved*pFiles", "Retrieve loop left", session, pFiles,
        [&](LfmVndControl& cb, LfmVndFileList& files) { return retrieveFiles(cb, files, kFunction); });
}

int LfmVndDelete(int session, LfmVndFileList* pFiles) {
    using namespace lfm;
    static constexpr const char* kFunction = "LfmVndDelete()";
    return listCall(
        kFunction, "deleted*pFiles", nullptr, session, pFiles,
        [&](LfmVndControl& cb, LfmVndFileList& files) { return deleteFiles(cb, files, kFunction); });
}

}  // extern "C"
