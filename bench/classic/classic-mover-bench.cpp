// Throughput of the earlier generation's agent library: N files of M MiB (default 4 x 256) backed
// up into one multiplexed object of an embedded store and restored from it (the agent's backup and
// restore jobs, through PutFiles and GetFiles), compression off and on, beside `cp` + `sync` of the
// same files; then the fast null-run codec pair beside memcpy on one buffer. The data: 64 KiB
// pieces, alternately random and zero. Prints MB/s (10^6 bytes a second) and ratios.
// Usage: bench_classic_mover [--files N] [--mib M] [--dir DIR] (default DIR /var/tmp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classic/agent/agent-state.h"
#include "classic/agent/codecs.h"
#include "classic/agent/jobs.h"
#include "classic/agent/mover.h"
#include "classic/agent/session.h"
#include "classic/protocol/protocol.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"

// Measures the agent's backup and restore jobs, run inside this process, against copying the same
// files with cp. main makes a temporary store and the test files, times cp, then runs both jobs
// through a Parent, whose thread reads the agent's answers while the job works on the calling
// thread. The sources are kept in memory, so each restore can be checked byte for byte outside the
// timed spans. A failed step ends the program through die, while a restored file that differs only
// changes the exit status. The memcpy and codec rounds at the end use the first file's data alone.
extern char** environ;

namespace {

namespace ag = kvz::classic::agent;
namespace proto = kvz::classic::proto;
using Clock = std::chrono::steady_clock;

constexpr const char* kDesc = "SAP___B412021200_SRV1@DEFAULT#000001 1.COPY 0001";
// A multiple of 8, so the 8-byte steps in content() fill a random piece exactly and never spill
// into the zero piece after it.
constexpr size_t kPiece = 65536;

// std::exit runs no destructors of local objects and skips the end of main, so the work folder
// stays on disk after a failure.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_classic_mover: %s\n", what.c_str());
    std::exit(1);
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A span of zero seconds gives 0 instead of a division by zero. 268435456 bytes in 0.5 s give
// 536.9.
double mbps(double bytes, double secs) {
    return secs > 0 ? bytes / secs / 1e6 : 0;
}

// Runs a program with an argument vector; dies when it fails.
void runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which is taken by value: the strings are
    // writable and live until the child has ended.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so anything but 0 is a failure.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    int status = 0;
    // A signal can interrupt waitpid, which then returns -1; status holds the child's result only
    // after a successful return.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // The exit code has a meaning only for a child that exited by itself, so WIFEXITED is tested
    // first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
}

// The buffer starts as zeros and only the first piece of each pair is overwritten: bytes 0 to
// 65535 are random, 65536 to 131071 stay zero, and 131072 starts the next random piece. The same
// seed gives the same bytes on every run.
std::vector<unsigned char> content(size_t bytes, unsigned seed) {
    std::vector<unsigned char> data(bytes, 0);
    std::mt19937_64 rng(seed);
    for (size_t at = 0; at < bytes; at += 2 * kPiece)
        for (size_t i = at; i < std::min(bytes, at + kPiece); i += 8) {
            const uint64_t v = rng();
            // The last word is cut when the size is not a multiple of 8, so the copy stays inside
            // the buffer.
            std::memcpy(data.data() + i, &v, std::min<size_t>(8, bytes - i));
        }
    return data;
}

// The fsync before the close gets the data written out here, so that writing back the sources does
// not fall into the timed cp and sync.
void writeFile(const std::string& path, const std::vector<unsigned char>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot write " + path);
    // write() may take fewer bytes than it was offered, so the loop goes on from what was
    // accepted. Empty data leaves an empty file.
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) die("cannot write " + path);
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

bool sameAs(const std::string& path, const std::vector<unsigned char>& data) {
    // The extra byte exposes a file that is too long: with 100 bytes expected, a longer file
    // yields 101 and the size test fails. Once the buffer is full, read() is asked for 0 bytes and
    // returns 0, which ends the loop.
    std::vector<unsigned char> got(data.size() + 1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    for (ssize_t n; (n = ::read(fd, got.data() + done, got.size() - done)) > 0;)
        done += static_cast<size_t>(n);
    ::close(fd);
    return done == data.size() && std::memcmp(got.data(), data.data(), data.size()) == 0;
}

// The parent's end of the agent's socket, read on a thread until the job's final answer.
class Parent {
  public:
    Parent() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
        parent_ = sv[0];
        agent_ = sv[1];
    }
    ~Parent() {
        ::close(parent_);
        ::close(agent_);
    }
    // Lends the descriptor; Parent still owns it and closes it in its destructor.
    int agent() const { return agent_; }

    // Runs the job while the answers are read; the last message that is not progress or text.
    template <class Job>
    proto::Received run(Job job) {
        // Written only by the reader thread and returned after the join, so it needs no lock.
        proto::Received last;
        // The reader starts before the job, so the socket is drained while the job sends;
        // otherwise a full socket buffer could block the job. It returns on one of the four final
        // answers or when no further message is received, and the join waits for that.
        std::thread reader([&] {
            for (;;) {
                proto::Received m = proto::receive_message(parent_);
                if (m.kind != 1) return;
                const int32_t t = m.header.type;
                if (t == proto::kProgressMsg || t == proto::kAgentText) continue;
                if (t == proto::kErrorMsg) {
                    std::fprintf(stderr, "agent error: %s\n",
                                 proto::decode<proto::ErrorMsg>(m.body).text.c_str());
                    // An error message is printed but not kept, so the final answer still decides
                    // the outcome.
                    continue;
                }
                // Other message types are kept too. If the stream ends early the caller may get
                // one of them, or an empty message, so it has to check the type.
                last = m;
                if (t == proto::kBackupOk || t == proto::kBackupError || t == proto::kRestoreOk ||
                    t == proto::kRestoreError)
                    return;
            }
        });
        job();
        reader.join();
        return last;
    }

  private:
    int parent_ = -1, agent_ = -1;
};

struct Codec {
    // Both rates count unpacked bytes. The ratio is unpacked size over packed size, so 2.0 means
    // the data shrank to half.
    double compressMBps, expandMBps, ratio;
};

// The fast pair over the buffer in 32 KiB chunks, as the codec thread works.
Codec codecPair(const std::vector<unsigned char>& data) {
    const int chunk = 32768;
    // Leaves 16 spare bytes for each whole chunk and 64 more: 1 MiB has 32 chunks, which makes
    // 1048576 + 512 + 64 = 1049152 bytes. Both buffers are filled with zeros here, so their pages
    // are touched before the clock starts.
    std::vector<unsigned char> packed(data.size() + data.size() / chunk * 16 + 64), back(data.size());
    std::vector<std::pair<size_t, int>> pieces;  // offset in packed, length
    auto start = Clock::now();
    size_t out = 0;
    for (size_t at = 0; at < data.size();) {
        const int len = static_cast<int>(std::min<size_t>(chunk, data.size() - at));
        int read = 0, written = 0;
        const int rc = ag::RunLengthNullCompressFast(data.data() + at, len, len, &read, packed.data() + out,
                                                     chunk + 16, &written);
        // The loop moves on by what the codec consumed, which may be less than len; a call that
        // consumes nothing would repeat forever, so it is fatal.
        if (rc != 0 || read <= 0) die("compression failed");
        // The piece boundaries are kept because the expansion below is given one compressed piece
        // at a time.
        pieces.emplace_back(out, written);
        out += static_cast<size_t>(written);
        at += static_cast<size_t>(read);
    }
    const double compress = since(start);
    start = Clock::now();
    size_t made = 0;
    for (const auto& [offset, length] : pieces) {
        int done = 0;
        // One call may expand only part of a piece, so the rest is offered again until its whole
        // length is consumed.
        while (done < length) {
            int read = 0, written = 0;
            const int rc = ag::RunLengthNullExpandFast(packed.data() + offset + done, length - done,
                                                       length - done, &read, back.data() + made,
                                                       static_cast<int>(back.size() - made), &written);
            if (rc != 0 || read <= 0) die("expansion failed");
            done += read;
            made += static_cast<size_t>(written);
        }
    }
    // Taken before the comparison, which must not count as expansion time.
    const double expand = since(start);
    if (made != data.size() || std::memcmp(back.data(), data.data(), data.size()) != 0)
        die("the codec pair does not give the data back");
    return {mbps(static_cast<double>(data.size()), compress), mbps(static_cast<double>(data.size()), expand),
            static_cast<double>(data.size()) / static_cast<double>(out)};
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opts = {{"files", "4"}, {"mib", "256"}, {"dir", "/var/tmp"}};
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        // The tests run in this order so that substr(2) is reached only for a word starting with
        // "--". An unknown name or a missing value prints the usage.
        if (o.rfind("--", 0) != 0 || !opts.count(o.substr(2)) || i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--files 1..8] [--mib M] [--dir DIR]\n", argv[0]);
            return 2;
        }
        opts[o.substr(2)] = argv[++i];
    }
    const int files = std::atoi(opts["files"].c_str());
    const long mib = std::atol(opts["mib"].c_str());
    // Text that is not a number converts to 0 and is refused here.
    if (files < 1 || files > 8 || mib < 1) {
        std::fprintf(stderr, "%s: --files takes 1 to 8, --mib a positive number\n", argv[0]);
        return 2;
    }
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    const double total = static_cast<double>(size) * files;

    std::string work = opts["dir"] + "/classic-bench-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so the paths below must be built from
    // work after this call.
    if (::mkdtemp(work.data()) == nullptr) die("cannot make a folder in " + opts["dir"]);
    struct statfs fs {};
    // Only chooses the wording of the line printed below; a failed statfs counts as a disk.
    const bool tmpfs = ::statfs(work.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    const std::string store = work + "/store", opt = work + "/SRV1.opt";
    try {
        vrq::Store::create(store, vrq::StoreSettings{});
        vrq::Store s(store);
        // The node, its password, the DEFAULT class and the SRV1 stanza set up here must match the
        // fields of the requests further down.
        s.addNode("NODE1", "bench-pw", false, true);
        vrq::McDefinition mc;
        mc.name = "DEFAULT";
        mc.isDefault = true;
        s.defineMc(mc);
        vrq::addStanza(opt, vrq::Stanza{"SRV1", store});
    } catch (const vrq::Error& e) {
        die("cannot set up the store: " + e.detail);
    }
    ::setenv("VLQI_CONFIG", opt.c_str(), 1);

    std::vector<std::vector<unsigned char>> data;
    std::vector<std::string> paths;
    std::filesystem::create_directories(work + "/data");
    std::filesystem::create_directories(work + "/copy");
    for (int i = 0; i < files; ++i) {
        data.push_back(content(size, 100 + static_cast<unsigned>(i)));
        paths.push_back(work + "/data/f" + std::to_string(i));
        writeFile(paths.back(), data.back());
    }
    std::printf("%d x %ld MiB in %s (%s)\n", files, mib, work.c_str(),
                tmpfs ? "tmpfs: buffered I/O" : "disk: O_DIRECT where it can");

    auto start = Clock::now();
    std::vector<std::string> cp = {"cp"};
    cp.insert(cp.end(), paths.begin(), paths.end());
    cp.push_back(work + "/copy/");
    runProgram(cp);
    // cp can end while its data is still in the page cache, so the sync belongs to the timed span.
    runProgram({"sync"});
    const double cpSecs = since(start);
    std::printf("%-34s %9.1f MB/s\n", "cp + sync", mbps(total, cpSecs));
    std::filesystem::remove_all(work + "/copy");

    ag::state().id = 1;
    ag::setJobDelaysForTests(true);
    ag::InitThreadSync();
    // Set up once for both rounds and undone in reverse order after the loop.
    ag::AllocateBuffers();
    int status = 0;
    for (int compression : {0, 1}) {
        Parent parent;
        ag::state().fd = parent.agent();
        proto::BackupRequest b;
        b.server = "SRV1";
        b.mgmt = "DEFAULT";
        b.password = "bench-pw";
        b.node = "NODE1";
        for (int i = 0; i < files; ++i) {
            b.names[static_cast<size_t>(i)] = paths[static_cast<size_t>(i)];
            b.descs[static_cast<size_t>(i)] = kDesc;
            b.sizes[static_cast<size_t>(i)] = static_cast<double>(size);
        }
        b.diskBuffer = 32768;
        b.vornBuffer = 131072;
        b.compression = compression;
        b.tests = {0, 0, 0, 0, 1000};
        start = Clock::now();
        // The span runs until the reader has the final answer and is joined, not just until the
        // job returns.
        const proto::Received saved = parent.run([&] { ag::backupJob(parent.agent(), b); });
        const double putSecs = since(start);
        if (saved.header.type != proto::kBackupOk) die("the backup failed");
        const auto ok = proto::decode<proto::BackupOk>(saved.body);

        // With the sources gone, a match after the restore cannot come from files left over. The
        // second round then backs up the files that the first round restored to these same paths.
        for (const std::string& p : paths) std::filesystem::remove(p);
        proto::RestoreRequest r;
        r.server = "SRV1";
        r.password = "bench-pw";
        r.node = "NODE1";
        for (int i = 0; i < files; ++i) {
            r.names[static_cast<size_t>(i)] = paths[static_cast<size_t>(i)];
            r.descs[static_cast<size_t>(i)] = kDesc;
        }
        r.diskBuffer = 32768;
        r.vornBuffer = 131072;
        r.tests = {0, 0, 0, 0, 1000};
        start = Clock::now();
        const proto::Received restored = parent.run([&] { ag::restoreJob(parent.agent(), r); });
        const double getSecs = since(start);
        if (restored.header.type != proto::kRestoreOk) die("the restore failed");
        for (int i = 0; i < files; ++i)
            if (!sameAs(paths[static_cast<size_t>(i)], data[static_cast<size_t>(i)])) {
                std::fprintf(stderr, "%s is not restored byte-exact\n",
                             paths[static_cast<size_t>(i)].c_str());
                // The remaining files and rounds still run; only the exit status records the
                // difference.
                status = 1;
            }
        const char* label = compression ? "compression on" : "compression off";
        // The factor is cp's time over the job's: 4 s against 2 s prints 2.00, so above 1 the job
        // is faster.
        std::printf("PutFiles, %-24s %9.1f MB/s  (%.2f x cp + sync), ratio %.2f\n", label,
                    mbps(total, putSecs), cpSecs / putSecs, ok.stats[0].values[6]);
        std::printf("GetFiles, %-24s %9.1f MB/s  (%.2f x cp + sync)\n", label, mbps(total, getSecs),
                    cpSecs / getSecs);
        ag::EndSession();
        // Parent closes the descriptor at the end of this round, so the shared state must not keep
        // its number.
        ag::state().fd = -1;
    }
    ag::FreeBuffers();
    ag::CleanupThreadSync();

    // The best of three rounds each, on buffers already in memory.
    std::vector<unsigned char> copy(size, 1);
    double memcpySecs = 0;
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        std::memcpy(copy.data(), data[0].data(), size);
        const double secs = since(start);
        // Round 0 is always taken, since the starting value 0 would otherwise beat every measured
        // time.
        if (round == 0 || secs < memcpySecs) memcpySecs = secs;
    }
    if (copy != data[0]) die("memcpy differs");
    Codec c = codecPair(data[0]);
    for (int round = 1; round < 3; ++round) {
        const Codec again = codecPair(data[0]);
        // The best compression and the best expansion may come from different rounds; the ratio is
        // that of the first.
        c.compressMBps = std::max(c.compressMBps, again.compressMBps);
        c.expandMBps = std::max(c.expandMBps, again.expandMBps);
    }
    // Uses the size of one file, not the total, because these rounds copy only data[0].
    const double memcpyMBps = mbps(static_cast<double>(size), memcpySecs);
    std::printf("%-34s %9.1f MB/s\n", "memcpy", memcpyMBps);
    std::printf("%-34s %9.1f MB/s  (%.2f x memcpy), ratio %.2f\n", "RunLengthNullCompressFast",
                c.compressMBps, c.compressMBps / memcpyMBps, c.ratio);
    std::printf("%-34s %9.1f MB/s  (%.2f x memcpy)\n", "RunLengthNullExpandFast", c.expandMBps,
                c.expandMBps / memcpyMBps);

    std::error_code ec;
    // With an error code given, a failed removal is not thrown and leaves the exit status as it
    // was.
    std::filesystem::remove_all(work, ec);
    return status;
}
