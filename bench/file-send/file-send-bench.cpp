// Read throughput of the file send stage: one large file through File_Send_Task into a stage
// that frees the blocks, against `cat` to /dev/null and a plain read loop of the block size, for
// each block size, with the file's pages dropped first (cold) and with them cached (warm).
//
//   bench_file_send [--dir DIR] [--mib N] [--keep]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/task/counted-ptr.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"
#include "framework/task/supervisor-task.h"
#include "framework/text/wide.h"
#include "pipeline/file-send-task.h"
#include "platform/os/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// std::exit does not unwind main, so after a failure the stages are not stopped and the data file
// stays on disk even without --keep.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Frees every block; signals the end of the file.
class Freeing_Sink : public OKR_Task {
  public:
    explicit Freeing_Sink(OKR_Task* parent) : OKR_Task("Sink", parent, 50, 9) {}
    // Only the length in the block header is added up; the data itself is not looked at, so the
    // sink costs the stage very little.
    bool handle_data(OKR_MB_Handle mb) override {
        bytes_ += okr_h_length(*mb);
        return false;
    }
    void handle_progress(OKR_MB_Handle mb) override { delete okr_block_pointer<OKR_Progress_Info>(*mb); }
    void begin_operation(OKR_MB_Handle) override {}
    // bytes_ needs no lock of its own: the sink's last write to it comes before this locked
    // section, and wait_end reads it after taking the same mutex.
    void end_operation(OKR_MB_Handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    // Blocks until the sink has seen the end of the operation, then hands out the byte count and
    // resets both count and flag. Call it once for each BEGIN_OPERATION put to the stage, or the
    // next pass starts with the old total.
    uint64_t wait_end() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers an end that arrives before the wait starts, as well as spurious
        // wakeups.
        cv_.wait(lock, [&] { return ended_; });
        ended_ = false;
        const uint64_t n = bytes_;
        bytes_ = 0;
        return n;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    uint64_t bytes_ = 0;  // sink thread only until END_OPERATION
};

void makeFile(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + path);
    std::vector<char> buf(1 << 20);
    // A pattern of the values 0 to 250 that repeats after 251 bytes; byte 2 is 262 % 251 = 11.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 % 251);
    for (uint64_t done = 0; done < size;) {
        // The last piece is cut to what is left, so the file gets exactly size bytes even when
        // that is no multiple of the buffer.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path);
        // Flips the low bit of one byte, chosen by the number of the piece just written, so that
        // the next piece differs from it. After the third piece done is still 2 MiB, which selects
        // byte 2.
        buf[done / buf.size() % buf.size()] ^= 1;
        done += n;
    }
    ::fdatasync(fd);
    ::close(fd);
}

// The pages are flushed first because POSIX_FADV_DONTNEED leaves dirty pages in the cache. The
// length 0 means up to the end of the file.
void dropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Returns the bytes read. The loop ends at the end of the file and on a read error alike, so a
// caller that needs the whole file has to compare the result with its size.
uint64_t readLoop(const std::string& path, size_t block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    std::vector<char> buf(block);
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
    return total;
}

// Starting the process and waiting for its exit are part of the time measured around this call.
void catToNull(const std::string& path) {
    kvz::os::ProcessOptions options;
    options.argv = {"cat", path};
    options.output = kvz::os::ProcessOptions::Output::Null;
    options.inputNull = true;
    if (kvz::os::ChildProcess::start(options).wait() != 0) die("cat failed");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp";
    uint64_t mib = 2048;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--keep") {
            keep = true;
        } else {
            die("usage: bench_file_send [--dir DIR] [--mib N] [--keep]");
        }
    }
    const uint64_t size = mib << 20;
    const std::string path = dir + "/kvz-file-send-bench.dat";
    struct stat st {};
    // A file of the right size from an earlier run with --keep is used again; its content is not
    // compared.
    if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) makeFile(path, size);

    OKR_Log_Context context(50);
    OKR_CountedPtr<OKR_Supervisor_Task> supervisor(new OKR_Supervisor_Task("Supervisor", &context));
    OKR_CountedPtr<Freeing_Sink> sink(new Freeing_Sink(supervisor.get()));
    OKR_CountedPtr<File_Send_Task> stage(new File_Send_Task("File_Send_Task(0)", supervisor.get(), 50, 1));
    stage->set_successor(sink.get());
    // The receiving side is opened before the stage that feeds it, and the || ends the chain at
    // the first failure.
    if (supervisor->open() != 0 || sink->open() != 0 || stage->open() != 0) die("cannot start the stages");

    std::printf("file %s, %llu MiB\n", path.c_str(), static_cast<unsigned long long>(mib));
    std::printf("%-8s %-5s %12s %12s %12s %10s %10s\n", "block", "cache", "stage MB/s", "cat MB/s",
                "read MB/s", "stage/cat", "stage/read");
    // Rates use MB of 10^6 bytes, while --mib counts 2^20: 2048 MiB are 2147.5 MB.
    const double mb = static_cast<double>(size) / 1e6;
    for (const size_t block : {size_t{128} << 10, size_t{1} << 20}) {
        for (const bool cold : {true, false}) {
            // Runs before each of the three timings, outside the measured time, because the
            // previous reader has left the file in the cache. The warm case reads the whole file
            // once.
            auto prepare = [&] {
                if (cold) {
                    dropCache(path);
                } else {
                    readLoop(path, 1 << 20);
                }
            };
            OKR_Object_Description od(dsStruct64_t{0, 0}, u"DEFAULT", kvz::fromMultibyte(path),
                                      kvz::fromMultibyte(path), u"bench", dsStruct64_t{0, 0},
                                      OKR_Object_Description::RestoreOrder{});
            od.set_iBlockSizeDisk(static_cast<int32_t>(block));
            od.set_iHeaderLength(20);
            // The size is passed as low and high 32 bits: 4096 MiB gives 0 and 1, 2048 MiB gives
            // 2147483648 and 0.
            od.set_fl_size(static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32));

            prepare();
            auto t0 = Clock::now();
            if (stage->put(OKR_Task::make_message(BEGIN_OPERATION, &od)) == -1) die("put failed");
            // put only hands over the message; the pass is over when the sink gets the end. That
            // also keeps od in scope until then.
            const uint64_t sent = sink->wait_end();
            const double tStage = seconds(t0, Clock::now());
            // A pass that lost or repeated data must not count as a fast one.
            if (sent != size) die("the stage sent " + std::to_string(sent) + " bytes");

            prepare();
            t0 = Clock::now();
            catToNull(path);
            const double tCat = seconds(t0, Clock::now());

            prepare();
            t0 = Clock::now();
            if (readLoop(path, block) != size) die("short read");
            const double tRead = seconds(t0, Clock::now());

            // The ratios divide the other reader's time by the stage's, so above 1 the stage is
            // faster: cat in 2 s against 1 s gives 2.00.
            std::printf("%-8s %-5s %12.1f %12.1f %12.1f %10.2f %10.2f\n",
                        (std::to_string(block >> 10) + "K").c_str(), cold ? "cold" : "warm", mb / tStage,
                        mb / tCat, mb / tRead, tCat / tStage, tRead / tStage);
            std::fflush(stdout);
        }
    }
    // The stages stop in the direction of the data, the sender before its sink, and their common
    // parent last.
    stage->stop();
    sink->stop();
    supervisor->stop();
    if (!keep) ::unlink(path.c_str());
    return 0;
}
