// File requests, system queries, InitOk and info forwarding of the configuration tool.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "framework/msg/handler-registry.h"
#include "framework/text/wide.h"
#include "platform/os/disks.h"
#include "platform/os/socket.h"
#include "service/core/job-setup.h"
#include "service/core/perf-records.h"
#include "service/core/service-state.h"
#include "service/handlers/config-tool-access.h"
#include "service/handlers/config-tool-handlers.h"

namespace kestel {

namespace {

// Both the size of one read and the fill level at which Cfg_GetFile sends a part. It is no upper
// limit for a part: 1023 bytes left over, a held CR and a full read of 1024 make 2048.
constexpr size_t kPartSize = 1024;
constexpr int kInfoTimeoutMs = 10000;

// These objects exist for what their constructors do during static initialisation, which is to
// register each handler class under its name.
const OKR_HandlerRegistrar<Cfg_ReadDir_MessageHandler> kReadDirClass("Cfg_ReadDir_MessageHandler");
const OKR_HandlerRegistrar<Cfg_GetFile_MessageHandler> kGetFileClass("Cfg_GetFile_MessageHandler");
const OKR_HandlerRegistrar<Cfg_PutFile_MessageHandler> kPutFileClass("Cfg_PutFile_MessageHandler");
const OKR_HandlerRegistrar<Cfg_GetMCs_MessageHandler> kGetMCsClass("Cfg_GetMCs_MessageHandler");
const OKR_HandlerRegistrar<Cfg_VORNinit_MessageHandler> kVORNinitClass("Cfg_VORNinit_MessageHandler");
const OKR_HandlerRegistrar<Cfg_InitOk_MessageHandler> kInitOkClass("Cfg_InitOk_MessageHandler");
const OKR_HandlerRegistrar<Cfg_GetDirList_MessageHandler> kGetDirListClass("Cfg_GetDirList_MessageHandler");
const OKR_HandlerRegistrar<Cfg_GetDriveList_MessageHandler> kGetDriveListClass(
    "Cfg_GetDriveList_MessageHandler");
const OKR_HandlerRegistrar<Cfg_ExistsFile_MessageHandler> kExistsFileClass("Cfg_ExistsFile_MessageHandler");
const OKR_HandlerRegistrar<Cfg_CheckHostName_MessageHandler> kCheckHostClass(
    "Cfg_CheckHostName_MessageHandler");
const OKR_HandlerRegistrar<Cfg_Search_MessageHandler> kSearchClass("Cfg_Search_MessageHandler");
const OKR_HandlerRegistrar<Cfg_ExistsFileSize_MessageHandler> kExistsSizeClass(
    "Cfg_ExistsFileSize_MessageHandler");
const OKR_HandlerRegistrar<SendInfo_MessageHandler> kSendInfoClass("SendInfo_MessageHandler");

// Names of the entries of a directory whose status passes the test, each with a line feed; lstat,
// so links are neither files nor folders.
template <class Test>
std::u16string listDirectory(const std::u16string& requested, Test test) {
    std::u16string list;
    const auto dir = allowedToolPath(kvz::toMultibyte(requested));
    // A refused folder gives the same empty list as one without matching entries, so the requester
    // cannot tell them apart.
    if (!dir) return list;
    FdGuard fd(openAllowed(*dir, O_RDONLY | O_DIRECTORY));
    DIR* d = fd.get() < 0 ? nullptr : ::fdopendir(fd.get());
    // The guard still owns the descriptor at this point and closes it if fdopendir failed.
    if (d == nullptr) return list;
    fd.release();  // the stream owns it now
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        // An entry that vanished since readdir returned it is skipped, and the listing goes on.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Nothing filters out "." and "..", so a test for folders lets them into the list.
        if (test(st.st_mode)) list += kvz::fromMultibyte(name) + u"\n";
    }
    ::closedir(d);
    return list;
}

// The answer to a listing request: the request's folder and its entries that pass the test.
template <class Request, class Answer, class Test>
void answerListing(OKR_MessageBlock& block, int socket, Test test) {
    answerOnce<Request, Answer>(block, socket, [&](const Request& request, Answer& answer) {
        answer.setDirName(request.getDirName());
        answer.setList(listDirectory(request.getDirName(), test));
    });
}

// The status of an allowed path itself (a link is not followed); none when refused or missing.
std::optional<struct stat> allowedStatus(const std::u16string& requested) {
    const auto path = allowedToolPath(kvz::toMultibyte(requested));
    if (!path) return std::nullopt;
    // O_PATH needs no read permission on the file and does not really open it, so asking about a
    // device or a FIFO has no effect on it.
    FdGuard fd(openAllowed(*path, O_PATH));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
}

// Opens an allowed regular file for reading without blocking, so a FIFO, a device or a socket is
// neither waited on nor read; -1 for those.
int openRegularFile(const std::string& path) {
    struct stat st {};
    FdGuard fd(openAllowed(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // The type is taken from the open descriptor, not from the path, so it is the type of the very
    // file that will be read.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // O_NONBLOCK was only needed until the type was known; the caller gets a descriptor with
    // ordinary blocking reads.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    // Until this release the guard closes the descriptor on each early return; from here on the
    // caller must close it.
    return fd.release();
}

// Expects a path with a slash, which canonical paths have: "/a/x" gives "/a", and "/x" gives "/"
// where a plain cut would leave nothing.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A temporary file made in a folder descriptor with `mode` given to openat, removed again unless
// it was renamed.
class TemporaryIn {
  public:
    // Failure shows only as fd() being -1. In that case name_ stays empty and the destructor
    // removes nothing.
    TemporaryIn(int folder, const std::string& last, mode_t mode) : folder_(folder) {
        constexpr int kTries = 100;
        for (int i = 0; i < kTries && file_.get() < 0; ++i) {
            uint64_t random = 0;
            if (::getrandom(&random, sizeof random, 0) != sizeof random) return;
            static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
            std::string suffix;
            // Writes the number in base 36, lowest digit first, always eight characters: 71 gives
            // "z1000000", as 71 % 36 is 35 and 71 / 36 is 1.
            for (int k = 0; k < 8; ++k, random /= 36) suffix += kDigits[random % 36];
            const std::string name = "." + last + "." + suffix;
            // O_EXCL refuses a name that is already taken, so an existing file is never written
            // to. The guard holds -1 before this, so reset closes nothing and errno is still that
            // of openat.
            file_.reset(
                ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            // The name is stored only once the file is ours, so the destructor cannot remove
            // somebody else's. A taken name leads to another try; other errors end the loop.
            if (file_.get() >= 0)
                name_ = name;
            else if (errno != EEXIST)
                return;
        }
    }
    ~TemporaryIn() {
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryIn(const TemporaryIn&) = delete;
    TemporaryIn& operator=(const TemporaryIn&) = delete;

    int fd() const { return file_.get(); }
    // Closes the file and renames it to `last` in the folder; false when either fails.
    bool commit(const std::string& last) {
        // Closed before the rename, so an error reported only at close keeps the old file in
        // place. release comes first so that the guard does not close the number again.
        if (::close(file_.release()) != 0) return false;
        if (::renameat(folder_, name_.c_str(), folder_, last.c_str()) != 0) return false;
        // Disarms the destructor, since the temporary name no longer exists after the rename.
        name_.clear();
        return true;
    }

  private:
    // Borrowed, not closed here. The descriptor must outlive this object, because the destructor
    // still unlinks through it; writeReplacing therefore declares its folder guard first.
    int folder_;
    FdGuard file_;
    std::string name_;
};

// Writes `bytes` to a temporary file in the folder of `path` (reached by its descriptor) and
// renames it over the path there: 0, -1 when no file can be made there, -2 when the write fails
// (the old file untouched then, and no temporary file left).
//
// Modes are given, never made by changing the process's umask (other threads make files and
// start children meanwhile): a new file is made with 0666 given to openat, which the system
// narrows by the umask (or the folder's default ACL) as for any file; a replacement is made 0600
// and gets the old file's bits with fchmod on its descriptor.
int32_t writeReplacing(const std::string& path, const std::string& bytes) {
    const std::string last = path.substr(path.rfind('/') + 1);
    FdGuard folder(openAllowed(folderOf(path), O_PATH | O_DIRECTORY));
    if (folder.get() < 0) return -1;
    struct stat old {};
    const bool existed = ::fstatat(folder.get(), last.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // Only a regular file may be replaced; a folder, link or device under that name gives -1
    // before anything is created.
    if (existed && !S_ISREG(old.st_mode)) return -1;
    TemporaryIn temp(folder.get(), last, existed ? 0600 : 0666);
    const int fd = temp.fd();
    if (fd < 0) return -1;
    bool ok = true;
    // write may take fewer bytes than offered, so the loop goes on from done: of 5000 bytes, 4096
    // may go first and 904 next. An interrupted call is repeated without counting as a failure.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (ok && existed) {
        // The mask removes the file type from st_mode, so 0100644 is passed as 0644.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        // Keeping the old owner is only attempted: a service without the right to give files away
        // still completes the replacement, and the file then belongs to the service's user.
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) [[maybe_unused]]
            int rc = ::fchown(fd, old.st_uid, old.st_gid);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the path naming a
    // file with incomplete content.
    if (ok) ok = ::fsync(fd) == 0;
    if (ok) ok = temp.commit(last);
    // Whichever step failed, temp goes out of scope uncommitted and deletes its file.
    return ok ? 0 : -2;
}

}  // namespace

int32_t ConfigToolHandler::handleMessage(OKR_MessageBlock& block) {
    // The peer is checked before anything is decoded. The work methods here check paths but not
    // the peer, so they must be reached through this method.
    if (!configToolPeerAllowed(getSocket(), getType())) return kConfigToolRefused;
    work(block);
    return 0;
}

void Cfg_ReadDir_MessageHandler::work(OKR_MessageBlock& block) {
    answerListing<Cfg_ReadDir_Message, Cfg_ReadDirResult_Message>(block, getSocket(),
                                                                  [](mode_t mode) { return S_ISREG(mode); });
}

void Cfg_GetDirList_MessageHandler::work(OKR_MessageBlock& block) {
    answerListing<Cfg_GetDirList_Message, Cfg_GetDirListResult_Message>(
        block, getSocket(), [](mode_t mode) { return S_ISDIR(mode); });
}

// Sends the file as a series of answers, with CR LF turned into LF. The last answer goes out in
// every case, so a refused or unreadable file yields a single empty part marked as last, and the
// receiver can wait for that mark.
void Cfg_GetFile_MessageHandler::work(OKR_MessageBlock& block) {
    Cfg_GetFile_Message request;
    block.decodeMessage(request);
    Cfg_GetFileResult_Message answer;
    answer.setFileName(request.getFileName());
    answer.setLastPart(false);
    std::string collected;
    const auto path = allowedToolPath(kvz::toMultibyte(request.getFileName()));
    FdGuard fd(path ? openRegularFile(*path) : -1);
    if (fd.get() >= 0) {
        bool pendingCr = false;  // a CR at the end of a read, kept until the next byte is seen
        char buffer[kPartSize];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                // A CR is dropped only if LF follows, even across two reads: "a\r\nb" becomes
                // "a\nb", "a\rb" stays as it is, and "\r\r\n" becomes "\r\n".
                if (pendingCr) {
                    pendingCr = false;
                    if (buffer[i] != '\n') collected.push_back('\r');
                }
                if (buffer[i] == '\r')
                    pendingCr = true;
                else
                    collected.push_back(buffer[i]);
            }
            // Checked once per read, after the whole buffer is converted. A pending CR is not in
            // collected and so moves on to the next part.
            if (collected.size() >= kPartSize) {
                answer.setContent(kvz::widen(collected));
                answer.sendToSocket(getSocket());
                collected.clear();
            }
        }
        // A CR as the very last byte of the file has no LF after it and is kept.
        if (pendingCr) collected.push_back('\r');
    }
    answer.setLastPart(true);
    answer.setContent(kvz::widen(collected));
    answer.sendToSocket(getSocket());
}

void Cfg_PutFile_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_PutFile_Message, Cfg_PutFileResult_Message>(
        block, getSocket(), [](const Cfg_PutFile_Message& request, Cfg_PutFileResult_Message& answer) {
            // The file may be new, but its folder must already exist; allowedToolPath gives none
            // otherwise.
            const auto path = allowedToolPath(kvz::toMultibyte(request.getFileName()), true);
            const std::u16string& content = request.getContent();
            // The content ends at its first NUL. Without one, find returns npos and substr keeps
            // the whole text. A refused path answers -1, the same code as when no file can be
            // made.
            answer.setRc(path ? writeReplacing(*path, kvz::narrow(content.substr(0, content.find(u'\0'))))
                              : -1);
        });
}

void Cfg_ExistsFile_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_ExistsFile_Message, Cfg_ExistsFileResult_Message>(
        block, getSocket(), [](const Cfg_ExistsFile_Message& request, Cfg_ExistsFileResult_Message& answer) {
            answer.setPath(request.getPath());
            // A path outside the allowed folders is answered just like a missing one.
            answer.setExists(allowedStatus(request.getPath()).has_value());
        });
}

void Cfg_ExistsFileSize_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_ExistsFileSize_Message, Cfg_ExistsFileSizeResult_Message>(
        block, getSocket(),
        [](const Cfg_ExistsFileSize_Message& request, Cfg_ExistsFileSizeResult_Message& answer) {
            answer.setPath(request.getPath());
            const auto st = allowedStatus(request.getPath());
            answer.setExists(st.has_value());
            // Folders and paths without a status report size 0, so only the exists flag tells
            // these two apart.
            answer.setSize(st && !S_ISDIR(st->st_mode) ? static_cast<uint32_t>(st->st_size) : 0u);
        });
}

void Cfg_GetDriveList_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_GetDriveList_Message, Cfg_GetDriveListResult_Message>(
        block, getSocket(), [](const Cfg_GetDriveList_Message&, Cfg_GetDriveListResult_Message& answer) {
            std::u16string list;
            try {
                for (const auto& drive : kvz::os::Disks().fixedDrives()) {
                    std::string text = drive.mountPoint;
                    // Each drive ends in exactly one added or existing slash: "/data" becomes
                    // "/data/", while "/" stays.
                    if (text.empty() || text.back() != '/') text += '/';
                    list += kvz::fromMultibyte(text) + u"\n";
                }
            } catch (const std::exception&) {
                // No mount table: no drives.
            }
            answer.setDriveList(list);
        });
}

void Cfg_CheckHostName_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_CheckHostName_Message, Cfg_CheckHostNameResult_Message>(
        block, getSocket(),
        [](const Cfg_CheckHostName_Message& request, Cfg_CheckHostNameResult_Message& answer) {
            answer.setHostName(request.getHostName());
            const std::string host = kvz::toMultibyte(request.getHostName());
            addrinfo hints{};
            // One socket type is asked for, so getaddrinfo does not repeat each address per type;
            // only success or failure matters here.
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            // A NUL inside the name would end it early at c_str(), and a shorter name than the one
            // requested would be looked up.
            const bool known = !host.empty() && host.find('\0') == std::string::npos &&
                               ::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0;
            if (list) ::freeaddrinfo(list);
            answer.setKnown(known);
        });
}

void Cfg_InitOk_MessageHandler::work(OKR_MessageBlock& block) {
    Cfg_InitOk_Message request;
    block.decodeMessage(request);
    const int32_t port = request.getPerfMonPort();
    // A port out of range leaves the earlier one in force. Zero is accepted, and SendInfo then
    // forwards nothing.
    if (port >= 0 && port <= 65535) serviceState().setMonitorPort(port);
    // Values outside the range are pulled to its nearer end: 5 becomes 10 and 100000 becomes
    // 86400.
    serviceState().aliveInterval = std::clamp<int32_t>(request.getAliveInterval(), 10, 86400);
}

void SendInfo_MessageHandler::work(OKR_MessageBlock& block) {
    SendInfo_Message request;
    block.decodeMessage(request);
    const int32_t port = serviceState().monitorPort();
    const std::optional<in_addr> address = toolsHostAddress(serviceState().toolsHost);
    // Without a usable port and a definite address there is no receiver, and the info is dropped
    // without an answer.
    if (port <= 0 || port > 65535 || !address || address->s_addr == INADDR_ANY) return;
    // One field per line, closed by an empty line: texts "a", "b", "c" and number 7 give
    // "msg\n1.2\na\nb\nc\n7\n\n".
    const std::string record = "msg\n1.2\n" + kvz::narrow(request.getText1()) + "\n" +
                               kvz::narrow(request.getText2()) + "\n" + kvz::narrow(request.getText3()) +
                               "\n" + std::to_string(request.getNumber()) + "\n\n";
    try {
        const kvz::os::Socket receiver =
            connectBounded(*address, static_cast<uint16_t>(port), kInfoTimeoutMs);
        receiver.sendAll(record.data(), record.size());
    } catch (const std::exception&) {
        // Given up silently.
    }
}

namespace {

// Adds one factory per listed type, in the order written. The factories ignore the job context, so
// this suits only handlers that can be default-constructed.
template <class... Handlers>
void addPlain(JobSetup& setup) {
    (setup.addHandler([](JobContext&) { return std::make_unique<Handlers>(); }), ...);
}

}  // namespace

void addConfigToolHandlers(JobSetup& setup) {
    addPlain<Cfg_Search_MessageHandler>(setup);
    // job.para is looked at when the factory runs, not when it is added, so each job gets the form
    // of the handler that fits it.
    setup.addHandler([](JobContext& job) -> std::unique_ptr<OKR_MessageHandler> {
        if (job.para) return std::make_unique<Cfg_InitOk_MessageHandler>(*job.para);
        return std::make_unique<Cfg_InitOk_MessageHandler>();
    });
    addPlain<Cfg_ReadDir_MessageHandler, Cfg_GetFile_MessageHandler, Cfg_PutFile_MessageHandler,
             Cfg_GetMCs_MessageHandler, Cfg_VORNinit_MessageHandler, Cfg_ExistsFile_MessageHandler,
             Cfg_GetDirList_MessageHandler, Cfg_GetDriveList_MessageHandler, Cfg_CheckHostName_MessageHandler,
             Cfg_ExistsFileSize_MessageHandler, SendInfo_MessageHandler>(setup);
}

}  // namespace kestel
