/*
 * Moves database images between a folder and a vendor library, and moves the log position forward
 * after a restore. Backup and restore look up the alias, load the library and hand a transfer
 * function to runSessions, which runs it in one thread per session. The threads share a Sessions
 * object that keeps the first failure and makes them wait for each other, so commit or abort is
 * decided after the transfers have ended. A backup reads one image stream from the folder; a
 * restore unpacks into a staging folder and renames it into place. rollForward needs no vendor
 * library, just the logs and the user exit.
 */
#include "platform/qx4db/engine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/os/dynamic-library.h"
#include "platform/os/file-util.h"
#include "platform/qx4db/image.h"
#include "platform/qx4db/qx4-vendor.h"
#include "platform/qx4db/qx4app.h"

namespace fs = std::filesystem;

namespace kvz::qx4db {

namespace {

// The function pointers lead into the library's code, so they travel with the handle and must not
// outlive it.
struct VendorApi {
    kvz::os::DynamicLibrary library;
    sqluvint_fn init;
    sqluvput_fn put;
    sqluvget_fn get;
    sqluvend_fn end;
};

VendorApi loadVendor(const std::string& path) {
    try {
        auto lib = kvz::os::DynamicLibrary::open(path);
        VendorApi api{std::move(lib), nullptr, nullptr, nullptr, nullptr};
        api.init = api.library.function<sqluvint_fn>("sqluvint");
        api.put = api.library.function<sqluvput_fn>("sqluvput");
        api.get = api.library.function<sqluvget_fn>("sqluvget");
        api.end = api.library.function<sqluvend_fn>("sqluvend");
        return api;
    } catch (const std::exception& e) {
        throw Qx4Error(QX4_SQL_MEDIA_LOAD, std::string("the medium library cannot be loaded: ") + e.what());
    }
}

// The texts one session start points at.
struct SessionTexts {
    std::string id = "QX4", version = "1", release = "1", level = "0", action, empty, instance, type = "0",
                dbname, alias, timestamp, sequence;
    QX4SessionInfo info{};
    SessionInitInput in{};

    // info holds raw pointers into the strings of this same object, and in points at info. A copy
    // or move would leave them pointing at the old object, so it stays where it was built.
    SessionTexts(char act, const DatabaseEntry& db, const std::string& ts, int number, int sessions,
                 uint64_t size, size_t buffer)
        : action(1, act),
          instance(instanceName()),
          dbname(db.name),
          alias(db.alias),
          timestamp(ts),
          sequence(std::to_string(number)) {
        info.QX4_id = id.data();
        info.version = version.data();
        info.release = release.data();
        info.level = level.data();
        info.action = action.data();
        info.filename = empty.data();
        info.server_id = empty.data();
        info.qx4instance = instance.data();
        info.type = type.data();
        info.dbname = dbname.data();
        info.alias = alias.data();
        info.timestamp = timestamp.data();
        info.sequence = sequence.data();
        info.max_bytes_per_txn = static_cast<int32_t>(buffer);
        info.image_filename = empty.data();
        info.nodename = empty.data();
        info.owner = empty.data();
        info.mcNameP = empty.data();
        info.nodeNum = static_cast<int16_t>(db.node);
        in.QX4_session = &info;
        // The size travels as two 32-bit halves: 5 GiB, 0x140000000, becomes 1 and 0x40000000.
        in.size_HI_order = static_cast<uint32_t>(size >> 32);
        in.size_LOW_order = static_cast<uint32_t>(size);
        in.num_sessions = static_cast<uint16_t>(sessions);
    }
};

// What the sessions of one operation share: the first failure and the meeting point before the ends.
class Sessions {
  public:
    // count must equal the number of threads that call meet, each exactly once; waiting_ only
    // falls, so an object serves one operation.
    explicit Sessions(int count) : waiting_(count) {}
    // Only the first failure is kept. fail and failWith share failed_, so at most one of text_ and
    // error_ is filled.
    void fail(int number, int32_t code, const char* text) {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        failed_ = true;
        code_ = code;
        text_ = "session " + std::to_string(number) + ": vendor code " + std::to_string(code) + ": " + text;
    }
    void failWith(const Qx4Error& e) {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        failed_ = true;
        error_ = std::make_unique<Qx4Error>(e);
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // Waits until every session has done its transfer; true when all went well.
    bool meet() {
        // With three sessions waiting_ goes 3, 2, 1, 0 and the last arrival wakes the rest; the
        // predicate guards against spurious wake-ups. A session that failed must come here too, or
        // the others would wait for ever.
        std::unique_lock lock(mutex_);
        if (--waiting_ == 0) cv_.notify_all();
        cv_.wait(lock, [&] { return waiting_ == 0; });
        return !failed_;
    }
    void rethrow(int32_t mediaCode) {
        std::lock_guard lock(mutex_);
        if (error_) throw *error_;
        if (failed_) throw Qx4Error(mediaCode, text_, code_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_;
    bool failed_ = false;
    int32_t code_ = 0;
    std::string text_;
    std::unique_ptr<Qx4Error> error_;
};

DatabaseEntry lookup(const std::string& alias) {
    auto db = findDatabase(alias);
    if (!db) throw Qx4Error(QX4_SQL_BAD_DATABASE, "the database alias " + alias + " is not in the directory");
    return *db;
}

void checkMedium(const Medium& m) {
    if (m.sessions < 1 || m.sessions > 64) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the sessions are 1 to 64");
    if (m.bufferBytes < 4096 || m.bufferBytes > 256u * 1024 * 1024)
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the buffer is 4 KiB to 256 MiB");
}

// A time stamp later than the database's previous image.
std::string nextTimestamp(const std::string& folder) {
    const std::string path = folder + "/.qx4.last";
    // A first backup finds no file and compares with an empty string, which any stamp exceeds.
    // Stamps are 14 digits of fixed width, so comparing them as text compares the times.
    const std::string last = kvz::os::readWholeFile(path).value_or("");
    std::string ts = localTimestamp();
    // Stamps count whole seconds, so a second backup within the same second has to wait. 40 waits
    // of 100 ms make about 4 seconds; a clock set back further than that ends in the error below.
    for (int i = 0; i < 40 && ts <= last; ++i) {
        ::usleep(100000);
        ts = localTimestamp();
    }
    if (ts <= last) throw Qx4Error(QX4_SQL_IN_USE, "no new time stamp for the image");
    // Written before any data is sent, so a backup that fails later has still used up its stamp.
    // backupDatabase takes its DatabaseLock first, as reading and replacing the file are two
    // steps.
    kvz::os::replaceFile(path, ts, 0644);
    return ts;
}

// One thread per media session: each starts its session, does its part (`transfer` with the
// session's number, its vendor control block and the shared state), waits for the others and ends
// its session, committing when every session went well, else aborting. Throws the first failure.
template <class Transfer>
void runSessions(const VendorApi& api, char action, const DatabaseEntry& db, const std::string& timestamp,
                 const Medium& medium, uint64_t size, Transfer transfer) {
    Sessions sessions(medium.sessions);
    // The sessions run in the instance of the caller's thread.
    const std::optional<std::string> instance = currentInstance();
    auto run = [&](int number) {
        setThreadInstance(instance);
        SessionTexts texts(action, db, timestamp, number, medium.sessions, size, medium.bufferBytes);
        SessionInitOutput out{};
        ReturnCode rc{};
        if (api.init(&texts.in, &out, &rc) != 0) {
            // After a failed start there is no session to end, but the thread still has to be
            // counted in the meeting.
            sessions.fail(number, rc.return_code, rc.description);
            sessions.meet();
            return;
        }
        transfer(number, out.pVendorCB, sessions);
        const bool ok = sessions.meet();
        ReturnCode endRc{};
        // A failing end is recorded only when a commit was asked for; on an abort the first
        // failure is already known.
        if (api.end(ok ? QX4_VENDOR_COMMIT : QX4_VENDOR_ABORT, out.pVendorCB, &out, &endRc) != 0 && ok)
            sessions.fail(number, endRc.return_code, endRc.description);
    };
    std::vector<std::thread> threads;
    for (int i = 1; i <= medium.sessions; ++i) threads.emplace_back(run, i);
    for (auto& t : threads) t.join();
    sessions.rethrow(QX4_SQL_MEDIA_ERROR);
}

}  // namespace

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec % 60);
    return std::string(text).substr(0, 14);
}

std::string backupDatabase(const std::string& alias, const Medium& medium, bool waitForLock,
                           std::string* warning) {
    checkMedium(medium);
    const DatabaseEntry db = lookup(alias);
    DatabaseLock lock(db.folder, waitForLock);
    VendorApi api = loadVendor(medium.library);
    const std::string ts = nextTimestamp(db.folder);
    ImageWriter image(db.folder, imageFiles(db.folder));
    runSessions(
        api, 'W', db, ts, medium, image.dataSize(), [&](int number, void* vendor, Sessions& sessions) {
            // The image is one stream, and a restore refuses data from more than one session, so
            // session 1 sends it all. The others start, meet and end without data.
            if (number != 1) return;
            std::vector<char> buffer(medium.bufferBytes);
            ReturnCode rc{};
            try {
                // fill returns 0 at the end of the image. failed() is asked before each fill, so
                // another session's failure stops the sending early.
                for (size_t n; !sessions.failed() && (n = image.fill(buffer.data(), buffer.size())) > 0;) {
                    DataBuffer data{1, static_cast<int32_t>(n), 0, buffer.data(), nullptr};
                    if (api.put(vendor, &data, &rc) != 0) {
                        sessions.fail(number, rc.return_code, rc.description);
                        break;
                    }
                }
            } catch (const Qx4Error& e) {
                sessions.failWith(e);
            }
        });

    // The image has been committed by now, or runSessions would have thrown, so logs that cannot
    // be archived give a warning, not a failure. closeActiveLog stands first in the condition and
    // runs even when warning is null.
    if (!closeActiveLog(db) && warning)
        *warning = "the closed logs could not all be archived; they stay in " + logFolder(db.folder);
    return ts;
}

void restoreDatabase(const std::string& alias, const std::string& timestamp, const std::string& targetPath,
                     const Medium& medium, bool waitForLock) {
    checkMedium(medium);
    if (timestamp.size() != 14 || timestamp.find_first_not_of("0123456789") != std::string::npos)
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the time stamp is 14 digits");
    const DatabaseEntry db = lookup(alias);
    std::error_code ec;
    std::unique_ptr<DatabaseLock> lock;
    if (fs::is_directory(db.folder, ec)) lock = std::make_unique<DatabaseLock>(db.folder, waitForLock);
    // An empty targetPath means the database's own folder. A path ending in "/" has no last name,
    // and the staging folder is named after it, hence the check that follows.
    const fs::path target = fs::absolute(targetPath.empty() ? db.folder : targetPath).lexically_normal();
    if (target.filename().empty())
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the target " + target.string() + " is no folder");
    if (fs::exists(target, ec) && !fs::is_directory(target, ec))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the target " + target.string() + " is no folder");
    fs::create_directories(target.parent_path(), ec);
    // "/data/db" is unpacked in "/data/.db.restore-XXXXXX". Being in the same parent, the folder
    // can be renamed into place instead of copied.
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".restore-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw Qx4Error(QX4_SQL_IO,
                       "no private folder beside " + target.string() + ": " + std::strerror(errno));
    const std::string staging = pattern;
    // Removes the staging folder when an exception leaves the function; the last line disarms it
    // once the folder has become the target.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code e;
            if (!path.empty()) fs::remove_all(path, e);
        }
    } cleanup{staging};

    VendorApi api = loadVendor(medium.library);
    ImageReader image(staging);
    std::mutex readerMutex;
    int readers = 0;
    runSessions(api, 'R', db, timestamp, medium, 0, [&](int number, void* vendor, Sessions& sessions) {
        std::vector<char> buffer(medium.bufferBytes);
        ReturnCode rc{};
        bool reading = false;
        try {
            while (!sessions.failed()) {
                DataBuffer data{1, static_cast<int32_t>(buffer.size()), 0, buffer.data(), nullptr};
                const int code = api.get(vendor, &data, &rc);
                // Two nonzero codes are no errors. Either ends this session's loop further down,
                // after the bytes that came with it have been fed.
                if (code != 0 && code != QX4_VENDOR_MORE_DATA && code != QX4_VENDOR_NO_MORE_DATA) {
                    sessions.fail(number, rc.return_code, rc.description);
                    break;
                }
                if (data.actual_buff_size > 0) {
                    std::lock_guard guard(readerMutex);
                    // reading is false only until this session's first bytes, so readers counts
                    // sessions that delivered data, not buffers. A second such session makes it 2
                    // and fails the restore.
                    if (!reading && ++readers > 1)
                        throw Qx4Error(QX4_SQL_BAD_IMAGE, "the image arrived in more than one session");
                    reading = true;
                    image.feed(buffer.data(), static_cast<size_t>(data.actual_buff_size));
                }
                if (code != 0) break;
            }
            // Called before the meeting, so a Qx4Error from finish still makes the sessions abort.
            if (reading && !sessions.failed()) image.finish();
        } catch (const Qx4Error& e) {
            sessions.failWith(e);
        }
    });
    // Reached only when no session failed, so zero readers means the medium had nothing to give.
    if (readers == 0) throw Qx4Error(QX4_SQL_IMAGE_NOT_FOUND, "no image of " + timestamp + " on the medium");

    // The whole image is there: it takes the target's place; the target's logs stay.
    if (fs::exists(target, ec)) {
        const fs::path logs = target / "logs";
        if (fs::is_directory(logs, ec) && !fs::exists(fs::path(staging) / "logs", ec))
            fs::rename(logs, fs::path(staging) / "logs", ec);
        // rename does not replace a folder that holds files, so the old one first steps aside
        // under a name derived from the unique staging name.
        const std::string old = staging + ".old";
        if (::rename(target.c_str(), old.c_str()) != 0)
            throw Qx4Error(QX4_SQL_IO,
                           "the target " + target.string() + " cannot be replaced: " + std::strerror(errno));
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            ::rename(old.c_str(), target.c_str());
            throw Qx4Error(QX4_SQL_IO,
                           "the target " + target.string() + " cannot be replaced: " + std::strerror(errno));
        }
        fs::remove_all(old, ec);
    } else if (::rename(staging.c_str(), target.c_str()) != 0) {
        throw Qx4Error(QX4_SQL_IO,
                       "the target " + target.string() + " cannot be made: " + std::strerror(errno));
    }
    ::chmod(target.c_str(), 0755);
    cleanup.path.clear();
}

int32_t rollForward(const std::string& alias, std::string* lastLog) {
    const DatabaseEntry db = lookup(alias);
    DatabaseLock lock(db.folder, true);
    DatabaseConfig config = readConfig(db.folder);
    const std::string dir = logFolder(db.folder);
    fs::create_directories(dir);
    int32_t n = config.firstActiveLog;
    int32_t retrievedThrough = -1;
    for (; n <= 9999999; ++n) {
        const std::string path = dir + "/" + logName(n);
        if (fs::exists(path)) continue;
        if (runUserExit("RETRIEVE", db, dir, logName(n)) != 0 || !fs::exists(path)) break;
        retrievedThrough = n;
    }
    // The loop stops at the first log neither present nor retrievable. With first active log 5 and
    // logs 5, 6 and 7 at hand, n is 8, found is 3 and last is 7. When nothing is found, the
    // configuration and lastLog stay untouched.
    const int32_t found = n - config.firstActiveLog;
    if (found > 0) {
        const int32_t last = n - 1;
        struct stat st {};
        const bool full =
            ::stat((dir + "/" + logName(last)).c_str(), &st) == 0 && st.st_size >= config.logSize;
        // In that example a full log 7 makes 8 the active one; a shorter 7 stays active itself.
        config.firstActiveLog = full ? last + 1 : last;
        // The mark is only ever raised here; -1 means no log had to be retrieved.
        if (retrievedThrough > config.archivedThrough) config.archivedThrough = retrievedThrough;
        if (lastLog) *lastLog = logName(last);
        writeConfig(db.folder, config);
    }
    return found;
}

}  // namespace kvz::qx4db
