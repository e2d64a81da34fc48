/*
 * Starts helper programs and wraps the storage API in short calls for tests. run and Child both
 * start their process through spawn; run collects all output and waits for the end, while Child
 * keeps the process alive and hands out its output by line. A StoreFixture supplies the store and
 * a session handle, which the register, send, query and read helpers take. Those helpers pass API
 * codes back to the caller, so a test can also check failures.
 */
#include "vrq-test-support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait.h"

extern char** environ;

namespace vrqtest {
namespace {

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& x : extra) env.push_back(x);
    return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged; the closing
// null marks the end for posix_spawn.
std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Maps both kinds of ending to one number, as shells do: exit code 3 stays 3, and death by SIGKILL
// (9) becomes 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A negative in, out or err leaves that stream shared with the test process. argv[0] must be a
// path, since posix_spawn does not search PATH.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int in, int out,
          int err, const std::vector<int>& closeFds) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copy, so pipe ends opened with O_CLOEXEC reach the child
    // only as its standard streams.
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
    for (int fd : closeFds) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> a = argv, e = environment(extraEnv);
    auto av = cstrings(a), ev = cstrings(e);
    pid_t pid;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// Reads stdout and stderr in one loop, so a child does not stall on one full pipe while the other
// is being waited for.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& extraEnv) {
    int inP[2], outP[2], errP[2];
    // Without O_CLOEXEC the child would inherit the write end of its own input pipe and never see
    // end of input.
    if (::pipe2(inP, O_CLOEXEC) || ::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // The parent must then close its copies of the child's ends, or reading the output would never
    // reach end of file.
    int pid = spawn(argv, extraEnv, inP[0], outP[1], errP[1], {});
    ::close(inP[0]);
    ::close(outP[1]);
    ::close(errP[1]);
    size_t written = 0;
    // With nothing to send, closing at once gives the child end of input; the -1 also keeps this
    // entry out of the poll set.
    if (input.empty()) {
        ::close(inP[1]);
        inP[1] = -1;
    }
    RunResult r;
    pollfd fds[3] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}, {inP[1], POLLOUT, 0}};
    // Counts the output pipes not yet at their end; input left unsent does not keep the loop
    // going.
    int open = 2;
    // A child that exits early would otherwise kill the test by SIGPIPE on the write below. The
    // setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    while (open > 0) {
        int n = ::poll(fds, inP[1] >= 0 ? 3 : 2, kvztest::hangGuardMs());
        if (n <= 0) break;  // a hung child fails the test below rather than hanging it
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also leads to a read, because bytes may still wait in the pipe; only a read
            // of 0 or an error closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the array needs no reordering.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
        if (inP[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inP[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // Closing after the last byte tells the child that its input is complete. A failed
            // write also ends the feeding but does not fail the run.
            if (w <= 0 || written == input.size()) {
                ::close(inP[1]);
                inP[1] = -1;
                fds[2].fd = -1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // An output still open means that poll timed out or failed; without the kill, waitpid could
    // block forever on a hung child.
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = decode(status);
    return r;
}

// Only stdout is piped; stdin and stderr stay those of the test.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int outP[2];
    if (::pipe2(outP, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, extraEnv, -1, outP[1], -1, {});
    ::close(outP[1]);
    outFd_ = outP[0];
}

Child::~Child() {
    // A child not yet waited for is killed and reaped here, so a test that stops early leaves no
    // process behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
}

// Returns one line without its newline and keeps what follows for the next call: "READY\nEND"
// gives "READY" and leaves "END" in buffer_. An empty result can mean an empty line, a timeout or
// the end of output, and text without a newline stays in the buffer.
std::string Child::readLine() {
    while (true) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, kvztest::hangGuardMs()) <= 0) return {};
        char buf[512];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n <= 0) return {};
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void Child::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Blocks until the child ends, with no time limit. A second call returns -1.
int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the process id may be given to another process, so kill and the destructor must
    // no longer use it.
    pid_ = -1;
    return decode(status);
}

std::string binDir() {
    return kvztest::Store::binDir();
}

std::string vrqadm() {
    return kvztest::Store::vrqadm();
}
std::string childProgram() {
    return binDir() + "/vrqapi_child";
}

// Lists everything below dir except folders, in the order readdir gives, so callers that compare
// lists must sort. A folder that cannot be opened gives no entries.
std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link to a folder is listed as an entry and cannot lead
        // the recursion into a loop.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            auto sub = filesBelow(p);
            out.insert(out.end(), sub.begin(), sub.end());
        } else {
            out.push_back(p);
        }
    }
    ::closedir(d);
    return out;
}

StoreFixture::StoreFixture(const std::vector<std::string>& createOptions)
    : kvztest::Store(createOptions, kServer, "srv1.opt"),
      storeDir(Store::storeDir()),
      optFile(optionFile()),
      passwordFile(folder() + "/pw") {
    addNode(kNode, kPassword, "pw", true);
}

int16_t StoreFixture::signOn(const char* node, const char* password, const char* options,
                             uint32_t& handle) const {
    vlqApiVersion v{4, 2, 1};
    return vlqInit(&handle, &v, node, nullptr, password, "TEST", optFile.c_str(), options);
}

// EXPECT does not stop the test, so after a failed sign-on the caller still receives h, which
// starts as 0.
uint32_t StoreFixture::signOn() const {
    uint32_t h = 0;
    int16_t rc = signOn(kNode, kPassword, "-se=SRV1", h);
    EXPECT_EQ(rc, VLQ_RC_OK);
    return h;
}

void StoreFixture::adm(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {vrqadm()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--store");
    argv.push_back(storeDir);
    RunResult r = run(argv);
    // ASSERT returns from this function only; the calling test goes on unless it checks for a
    // fatal failure.
    ASSERT_EQ(r.status, 0) << r.err;
}

// The record starts zeroed and at most size - 1 bytes are copied, so each name ends in a zero byte
// and a longer one is cut.
vlqObjName objName(const std::string& fs, const std::string& hl, const std::string& ll) {
    vlqObjName n{};
    std::strncpy(n.fs, fs.c_str(), sizeof n.fs - 1);
    std::strncpy(n.hl, hl.c_str(), sizeof n.hl - 1);
    std::strncpy(n.ll, ll.c_str(), sizeof n.ll - 1);
    n.objType = VLQ_OBJ_FILE;
    return n;
}

int16_t registerFs(uint32_t h, const std::string& name) {
    vlqRegFSData r{};
    r.stVersion = 1;
    r.fsName = name.c_str();
    r.fsType = "ZOLTV3";
    r.fsAttr.driveLetter = 'Z';
    // The length counts the two letters only, without a terminating zero.
    r.fsAttr.fsInfoLength = 2;
    std::memcpy(r.fsAttr.fsInfo, "rr", 2);
    return vlqRegisterFS(h, &r);
}

// Runs one whole send: open the object, pass the data in blocks of at most piece bytes, close it.
// Empty data sends no block at all.
int16_t sendArchive(uint32_t h, const vlqObjName& name, const std::string& descr, const std::string& data,
                    const std::string& objInfo, uint32_t piece, const char* mc) {
    vlqSndArchiveData a{1, descr.c_str()};
    vlqObjAttr attr{};
    attr.stVersion = 2;
    // Only the low word is filled, so the estimate is right for data below 4 GiB.
    attr.sizeEstimate = vlqU64{0, static_cast<uint32_t>(data.size())};
    attr.objInfoLength = static_cast<uint16_t>(objInfo.size());
    attr.objInfo = objInfo.data();
    attr.mcNameP = mc;
    int16_t rc = vlqSendObj(h, stArchiveMountWait, &a, &name, &attr, nullptr);
    if (rc) return rc;
    // The data block takes a pointer to non-const bytes, which the const argument cannot give.
    std::string copy = data;
    for (size_t off = 0; off < copy.size();) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, copy.size() - off));
        vlqDataBlk b{1, n, n, copy.data() + off};
        rc = vlqSendData(h, &b);
        if (rc) {
            // The object is closed after a refused block too, and the caller gets the code of the
            // refusal, not that of the close.
            vlqEndSendObj(h);
            return rc;
        }
        // Advances by what was taken, not by what was offered: if 100 of 1000 bytes are accepted,
        // the next block starts 100 bytes on.
        off += b.numBytes;
    }
    return vlqEndSendObj(h);
}

std::vector<Found> queryArchive(uint32_t h, const std::string& fs, const std::string& hl,
                                const std::string& ll, const char* descr, int16_t* rcOut) {
    std::vector<Found> out;
    vlqObjName n = objName(fs, hl, ll);
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &n;
    q.owner = "";
    q.insDateUpperBound.year = 65535;
    q.expDateUpperBound.year = 65535;
    q.descr = descr;
    int16_t rc = vlqBeginQuery(h, qtArchive, &q);
    if (rc) {
        // No query was opened, so there is none to end.
        if (rcOut) *rcOut = rc;
        return out;
    }
    vlqArchiveResp resp{};
    resp.stVersion = 2;
    vlqDataBlk b{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};
    // Every answer lands in the same resp, so its fields are copied out before the next call. The
    // code that ends the loop is the one handed to rcOut.
    while ((rc = vlqGetNextQObj(h, &b)) == VLQ_RC_MORE_DATA) {
        Found f;
        f.id = (uint64_t{resp.objId.hi} << 32) | resp.objId.lo;
        f.fs = resp.objName.fs;
        f.hl = resp.objName.hl;
        f.ll = resp.objName.ll;
        f.descr = resp.descr;
        f.mc = resp.mcName;
        // Taken by length because it may hold zero bytes, unlike the names, which are read as C
        // strings.
        f.objInfo.assign(resp.objInfo, resp.objInfolen);
        f.sizeEstimate = (uint64_t{resp.sizeEstimate.hi} << 32) | resp.sizeEstimate.lo;
        f.insDate = resp.insDate;
        f.expDate = resp.expDate;
        out.push_back(f);
    }
    if (rcOut) *rcOut = rc;
    vlqEndQuery(h);
    return out;
}

// Reads one object in blocks of piece bytes. On a failure the bytes received so far are still
// returned, so rcOut tells whether they are complete.
std::string readArchive(uint32_t h, uint64_t id, uint32_t piece, int16_t* rcOut) {
    vlqU64 oid{static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)};
    vlqGetList list{2, 1, &oid, nullptr};
    std::string out;
    int16_t rc = vlqBeginGetData(h, 1, gtArchive, &list);
    if (rc == 0) {
        rc = vlqGetObj(h, &oid, nullptr);
        std::vector<char> buf(piece);
        while (rc == VLQ_RC_MORE_DATA) {
            vlqDataBlk b{1, piece, 0, buf.data()};
            rc = vlqGetData(h, &b);
            // Appending before the loop tests rc keeps the bytes that arrive together with the
            // final code.
            out.append(buf.data(), b.numBytes);
        }
        vlqEndGetObj(h);
        vlqEndGetData(h);
    }
    if (rcOut) *rcOut = rc;
    return out;
}

// The same length and seed give the same bytes on every run, so a test can build the expected data
// again instead of keeping it.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace vrqtest
