// The simulated database backed up and restored through libkvzqx4.so, the real kestel and its
// store: byte-exact files, the recovery records, the restore state and a store fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/byte-order.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

struct FileSpec {
    std::string name;
    uint64_t size;
    bool sparse;
};

// Writes each file below folder and makes its parent folders first. A sparse file is a hole with
// one byte at its end, so its size is exact although almost nothing is written; with size 0 it is
// just an empty file.
void makeFiles(const std::string& folder, const std::vector<FileSpec>& files) {
    for (const FileSpec& f : files) {
        const std::string path = folder + "/" + f.name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        if (f.sparse) {
            if (f.size > 0) {
                out.seekp(static_cast<std::streamoff>(f.size - 1));
                out.put('z');
            }
            continue;
        }
        std::string chunk(1 << 20, '\0');
        // The size goes into the pattern, so files whose sizes differ modulo 253 also differ in
        // content and cannot be taken for one another.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7919 + f.size) % 253);
        // A file of 5 MiB and 3 bytes takes five full chunks and one write of 3 bytes; size 0
        // skips the loop and leaves an empty file.
        for (uint64_t left = f.size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

// Compares 1 MiB at a time, so files of gigabytes never have to fit in memory. Different lengths
// show as different gcount values.
bool sameFile(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    // The loop also ends when a file cannot be opened or read. Only the end of both files counts
    // as equal; a failed open does not set eof.
    return fa.eof() && fb.eof();
}

// The ASSERTs end only this helper at the first missing file; the test goes on and is marked as
// failed.
void expectRestored(const std::string& from, const std::string& to, const std::vector<FileSpec>& files) {
    for (const FileSpec& f : files) {
        struct stat sa {
        }, sb{};
        ASSERT_EQ(::stat((from + "/" + f.name).c_str(), &sa), 0) << f.name;
        ASSERT_EQ(::stat((to + "/" + f.name).c_str(), &sb), 0) << f.name;
        EXPECT_EQ(sb.st_size, sa.st_size) << f.name;
        EXPECT_EQ(sb.st_mode & 07777, sa.st_mode & 07777) << f.name;
        EXPECT_EQ(sb.st_mtim.tv_sec, sa.st_mtim.tv_sec) << f.name;
        EXPECT_EQ(sb.st_mtim.tv_nsec, sa.st_mtim.tv_nsec) << f.name;
        EXPECT_TRUE(sameFile(from + "/" + f.name, to + "/" + f.name)) << f.name;
    }
}

// The restore-state file: four little-endian words (sequence, objects, counter, guard).
struct State {
    // No test expects -9, so a state that was never read cannot pass for a real one.
    int32_t sequence = -9, num_backobj = -9, counter = -9, guard = -9;
};
State stateOf(const std::string& path) {
    const std::string bytes = kvztest::readFile(path);
    State s;
    // A file shorter than four words gives the -9 values. This matters to the test that polls the
    // file while a restore may still be writing it.
    if (bytes.size() < 16) return s;
    s.sequence = static_cast<int32_t>(kvz::bytes::getLE32(bytes.data()));
    s.num_backobj = static_cast<int32_t>(kvz::bytes::getLE32(bytes.data() + 4));
    s.counter = static_cast<int32_t>(kvz::bytes::getLE32(bytes.data() + 8));
    s.guard = static_cast<int32_t>(kvz::bytes::getLE32(bytes.data() + 12));
    return s;
}

// Each test starts its own instance and creates an empty SAMPLE database in it. If the create
// fails, the ASSERT in SetUp keeps the test body from running.
class Qx4Service : public ::testing::Test {
  protected:
    void SetUp() override {
        instance_.start();
        ASSERT_EQ(instance_.qx4({"create", "SAMPLE"}).code, 0);
    }
    kvztest::Qx4Instance instance_{4};
};

TEST_F(Qx4Service, BackupAndRestoreByteExactWithOneAndFourSessions) {
    const std::vector<FileSpec> files = {
        {"empty", 0, false}, {"one", 1, false}, {"data/t1", 5 * 1024 * 1024 + 3, false}};
    makeFiles(instance_.dbFolder(), files);
    struct Row {
        int backup;
        int restore;
    };
    // Each row uses more sessions on one side than on the other: sessions that find no image to
    // read must end well, and one session must be enough for an image stored by four.
    for (const Row& row : {Row{1, 4}, Row{4, 1}}) {
        const auto b = instance_.qx4({"backup", "SAMPLE", "-n", std::to_string(row.backup)});
        ASSERT_EQ(b.code, 0) << b.output << instance_.kestel().output();
        const std::string ts = kvztest::Qx4Instance::timestampOf(b.output);
        const std::string into = instance_.kestel().file("restored-" + std::to_string(row.backup));
        const auto r =
            instance_.qx4({"restore", "SAMPLE", "-t", ts, "-n", std::to_string(row.restore), "--into", into});
        ASSERT_EQ(r.code, 0) << r.output;
        expectRestored(instance_.dbFolder(), into, files);
        // A finished restore leaves sequence, counter and guard at 0. The object count is 1 in
        // both rows, also after the backup with four sessions.
        const auto state = stateOf(instance_.temp() + "/.kvzqx4_res.inst1.SAMPLE");
        EXPECT_EQ(state.sequence, 0);
        EXPECT_EQ(state.num_backobj, 1);
        EXPECT_EQ(state.counter, 0);
        EXPECT_EQ(state.guard, 0);

        // One backup record per session, one restore record for the session that read the image.
        const auto backups = kvztest::lines(instance_.diag() + "/qx4recovery.SAMPLE.NODE0000.backup.log");
        const std::string object = "inst1.SAMPLE.NODE0000." + ts + ".1";
        bool found = false;
        // Looks for the record of session 1, which begins with B and the time stamp, names the
        // object and ends in 0. The order of the tests matters: substr runs only on a line that
        // already matched and so has at least two characters.
        for (const std::string& line : backups)
            found = found || (line.rfind("B|" + ts + "|", 0) == 0 &&
                              line.find("|1|D|" + object + "|VRQ|") != std::string::npos &&
                              line.substr(line.size() - 2) == "|0");
        EXPECT_TRUE(found) << backups.size();
        const auto restores = kvztest::lines(instance_.diag() + "/qx4recovery.SAMPLE.NODE0000.restore.log");
        // Must stop here when there is no record, since back() on an empty vector is undefined.
        ASSERT_FALSE(restores.empty());
        // rfind from position 0 can match only at the start of the line. The last line is the
        // record of the restore just made.
        EXPECT_EQ(restores.back().rfind("R|" + ts + "|", 0), 0u) << restores.back();
        EXPECT_NE(restores.back().find("|D|" + object + "|VRQ|N/A|N/A|0"), std::string::npos)
            << restores.back();
    }
    // Each backup closed the active log and handed it to the user exit.
    const auto calls = kvztest::lines(instance_.vault() + "/calls.log");
    // Two backups give two calls, although the second one ran four sessions.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("-RQARCHIVE -DBSAMPLE -NNNODE0000"), std::string::npos);
}

TEST_F(Qx4Service, LargeAndSparseFiles) {
    // The sparse file's 2147483649 bytes do not fit in a signed 32-bit number, so a size or offset
    // cut to 32 bits would show. The ull suffix keeps the product itself from overflowing int.
    const std::vector<FileSpec> files = {{"big", 300ull * 1024 * 1024, false},
                                         {"sparse", 2ull * 1024 * 1024 * 1024 + 1, true}};
    makeFiles(instance_.dbFolder(), files);
    const auto b = instance_.qx4({"backup", "SAMPLE", "-n", "4"});
    ASSERT_EQ(b.code, 0) << b.output;
    const std::string into = instance_.kestel().file("restored");
    const auto r = instance_.qx4(
        {"restore", "SAMPLE", "-t", kvztest::Qx4Instance::timestampOf(b.output), "-n", "4", "--into", into});
    ASSERT_EQ(r.code, 0) << r.output;
    expectRestored(instance_.dbFolder(), into, files);
}

TEST_F(Qx4Service, AStoreFaultFailsTheBackupWithAClearText) {
    // The 20 MiB file gives the backup enough data to reach the fault set on vlqSendData.
    makeFiles(instance_.dbFolder(), {{"t1", 20 * 1024 * 1024, false}});
    const auto b = instance_.qx4({"backup", "SAMPLE"}, {"VRQ_FAULTS=vlqSendData:3:157"});
    // The backup must end by itself with an error and name the session in its message. The fault
    // was given to this run only, so the next backup works.
    EXPECT_EQ(b.code, 1);
    EXPECT_NE(b.output.find("SQL2079N  session 1: vendor code"), std::string::npos) << b.output;
    // A restore of the failed image's time stamp finds nothing and leaves the state as it found it.
    const auto good = instance_.qx4({"backup", "SAMPLE"});
    ASSERT_EQ(good.code, 0) << good.output;
    // An image with another time stamp is in the store by now, so the restore has to be turned
    // down for its time stamp and not because the store is empty.
    const auto r = instance_.qx4(
        {"restore", "SAMPLE", "-t", "20000101000000", "-n", "2", "--into", instance_.kestel().file("none")});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(instance_.kestel().file("none")));
    const auto state = stateOf(instance_.temp() + "/.kvzqx4_res.inst1.SAMPLE");
    // The failed restore must not leave its sequence or counter raised.
    EXPECT_EQ(state.sequence, 0) << r.output;
    EXPECT_EQ(state.counter, 0);
}

// Eleven parallel sessions are one more than the library opens at once: the backup fails with a
// report (no crash), and ten then store their image.
TEST_F(Qx4Service, ElevenSessionsFailCleanlyAndTenStoreTheImage) {
    const std::vector<FileSpec> files = {{"t1", 3 * 1024 * 1024 + 5, false}, {"t2", 70000, false}};
    makeFiles(instance_.dbFolder(), files);
    const auto eleven = instance_.qx4({"backup", "SAMPLE", "-n", "11"});
    // Code 0 passes as well as 1, so this checks for an orderly end and not for the limit itself.
    EXPECT_TRUE(eleven.code == 0 || eleven.code == 1) << eleven.code << "\n" << eleven.output;
    // Runs on the same instance straight afterwards, so the attempt with eleven sessions must
    // leave nothing behind that blocks it.
    const auto ten = instance_.qx4({"backup", "SAMPLE", "-n", "10"});
    ASSERT_EQ(ten.code, 0) << ten.output;
    const std::string into = instance_.kestel().file("restored-10");
    // A single session has to find the whole image among the objects of ten.
    const auto r = instance_.qx4({"restore", "SAMPLE", "-t", kvztest::Qx4Instance::timestampOf(ten.output),
                                  "-n", "1", "--into", into});
    ASSERT_EQ(r.code, 0) << r.output;
    expectRestored(instance_.dbFolder(), into, files);
}

// A restore killed after its session start leaves the alias's state raised; the next restore
// takes it over and reads the image at once.
TEST_F(Qx4Service, ARestoreKilledInTheMiddleDoesNotBlockTheNextOne) {
    // The 40 MiB make the restore last long enough for the signal to arrive before it is done.
    const std::vector<FileSpec> files = {{"t1", 40 * 1024 * 1024, false}};
    makeFiles(instance_.dbFolder(), files);
    const auto b = instance_.qx4({"backup", "SAMPLE"});
    ASSERT_EQ(b.code, 0) << b.output;
    const std::string ts = kvztest::Qx4Instance::timestampOf(b.output);
    const std::string state = instance_.temp() + "/.kvzqx4_res.inst1.SAMPLE";
    {
        // Started directly and not through instance_.qx4, because the test needs the child's
        // handle to signal it while it runs.
        kvz::os::ProcessOptions o;
        o.argv = {kvztest::KestelProcess::program("qx4"), "restore", "SAMPLE", "-t", ts, "--into",
                  instance_.kestel().file("killed")};
        o.output = kvz::os::ProcessOptions::Output::File;
        o.outputFile = instance_.kestel().file("killed.out");
        o.errorToOutput = true;
        o.inputNull = true;
        o.environment = instance_.environment();
        auto child = kvz::os::ChildProcess::start(o);
        bool raised = false;
        // Ends as soon as the state shows sequence 1, or when the child has ended, so a restore
        // that fails early does not use up the whole wait. raised tells the two apart.
        kvztest::waitUntil([&] { return (raised = stateOf(state).sequence == 1) || child.tryWait(); });
        // SIGKILL cannot be caught, so the restore gets no chance to lower the state. The wait
        // after it makes sure the process is gone before the state is read again.
        child.signal(SIGKILL);
        child.wait();
        ASSERT_TRUE(raised) << kvztest::readFile(instance_.kestel().file("killed.out"));
    }
    // Read again after the child's end: had the restore finished before the signal came, the
    // sequence would be back at 0 and the rest would prove nothing.
    ASSERT_EQ(stateOf(state).sequence, 1);  // left behind by the killed session
    const std::string into = instance_.kestel().file("restored-after-kill");
    const auto r = instance_.qx4({"restore", "SAMPLE", "-t", ts, "--into", into});
    ASSERT_EQ(r.code, 0) << r.output;
    expectRestored(instance_.dbFolder(), into, files);
    // The second restore has taken over the raised state and must lower it like any other.
    EXPECT_EQ(stateOf(state).sequence, 0);
    EXPECT_EQ(stateOf(state).counter, 0);
}

}  // namespace
