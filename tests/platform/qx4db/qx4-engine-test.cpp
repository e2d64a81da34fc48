// The simulated database: the real qx4 program on the test medium and the user-exit stand-in,
// and the image format in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/qx4db/image.h"
#include "platform/qx4db/instance.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

// Without KVZ_BIN_DIR the path is relative, so the tests then depend on the folder they are
// started from.
std::string binDir() {
    const char* d = std::getenv("KVZ_BIN_DIR");
    return d ? d : "bin";
}
std::string libDir() {
    const char* d = std::getenv("KVZ_LIB_DIR");
    return d ? d : "lib";
}

struct Result {
    int code;
    std::string output;
};

// Each test gets its own temporary folder with separate places for databases, stored objects,
// archived logs and diagnostics, so no state passes from one test to the next. SetUp makes all of
// them but home, which is left to the qx4 program. Tests run that program through qx4() and then
// look at its exit code, its output and the files it left.
class Qx4 : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(medium());
        fs::create_directories(vault());
        fs::create_directories(diag());
    }

    std::string home() const { return dir_.file("home"); }
    std::string medium() const { return dir_.file("medium"); }
    std::string vault() const { return dir_.file("vault"); }
    std::string diag() const { return dir_.file("diag"); }
    // The inst1 level matches the QX4INSTANCE that qx4() passes on.
    std::string dbFolder(const std::string& alias = "SAMPLE") const { return home() + "/inst1/" + alias; }

    // Runs the program once and waits for its end. The output holds standard output and standard
    // error together, so a test can search it for messages from either.
    Result qx4(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) const {
        kvz::os::ProcessOptions o;
        o.argv = {binDir() + "/qx4"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.output = kvz::os::ProcessOptions::Output::Pipe;
        o.errorToOutput = true;
        o.inputNull = true;
        o.environment = {"QX4_HOME=" + home(),
                         "QX4INSTANCE=inst1",
                         "QX4_TEST_MEDIUM_DIR=" + medium(),
                         "QX4_VENDOR_LIB=" + libDir() + "/libqx4testmedium.so",
                         "QX4_USEREXIT=" + binDir() + "/qx4uext2_standin",
                         "KVZ_USEREXIT_VAULT=" + vault(),
                         "QX4_DIAGPATH=" + diag()};
        // These entries hold for this run only: a fault given here is gone in the next call, which
        // is how a test follows a failing run with a good one.
        o.environment.insert(o.environment.end(), extraEnv.begin(), extraEnv.end());
        auto child = kvz::os::ChildProcess::start(o);
        Result r;
        // The output is read to its end before the wait. A child that fills the pipe blocks until
        // someone reads, so waiting first could hang both sides.
        r.output = child.readAll();
        r.code = child.wait();
        return r;
    }

    // The sample database's files: sizes that cross buffer borders, a folder, modes and times.
    struct FileSpec {
        std::string name;
        size_t size;
        mode_t mode;
    };
    void fill(const std::string& folder, const std::vector<FileSpec>& files) const {
        for (const FileSpec& f : files) {
            std::string bytes(f.size, '\0');
            // The pattern repeats every 251 bytes, which does not divide the buffer sizes used
            // here, so a block written at a wrong offset shows up. The file size shifts the
            // pattern too: the one-byte file holds the value 1.
            for (size_t i = 0; i < f.size; ++i) bytes[i] = static_cast<char>((i * 131 + f.size) % 251);
            // Written before the mode is set, since a mode such as 0400 would keep an ordinary
            // owner from opening the file for writing.
            kvztest::writeFile(folder + "/" + f.name, bytes);
            ::chmod((folder + "/" + f.name).c_str(), f.mode);
            // Set last, because writing would change the modification time again. The odd
            // nanoseconds reveal a restore that keeps whole seconds only, and the seconds differ
            // by size: 70000 bytes give 1700000000, one byte gives 1700000001. The access time is
            // left alone.
            const struct timespec t[2] = {{0, UTIME_OMIT},
                                          {1700000000 + static_cast<time_t>(f.size % 1000), 123456789}};
            ::utimensat(AT_FDCWD, (folder + "/" + f.name).c_str(), t, 0);
        }
    }
    // A failing ASSERT here returns from this helper only: the remaining files are not compared,
    // but the calling test goes on and is marked as failed.
    static void expectSame(const std::string& a, const std::string& b, const std::vector<FileSpec>& files) {
        for (const FileSpec& f : files) {
            struct stat sa {
            }, sb{};
            ASSERT_EQ(::stat((a + "/" + f.name).c_str(), &sa), 0) << f.name;
            ASSERT_EQ(::stat((b + "/" + f.name).c_str(), &sb), 0) << f.name;
            EXPECT_EQ(sa.st_size, sb.st_size) << f.name;
            // The mask keeps the permission, set-id and sticky bits and drops the file type.
            EXPECT_EQ(sa.st_mode & 07777, sb.st_mode & 07777) << f.name;
            EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec) << f.name;
            EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec) << f.name;
            // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not megabytes
            // of content.
            EXPECT_TRUE(kvztest::readFile(a + "/" + f.name) == kvztest::readFile(b + "/" + f.name)) << f.name;
        }
    }
    // Takes the 14 characters after the key. Without the key the result is empty, and output that
    // ends early gives a shorter one, so a caller can check the size to catch both.
    static std::string timestampOf(const std::string& output) {
        const std::string key = "image is: ";
        const size_t at = output.find(key);
        return at == std::string::npos ? "" : output.substr(at + key.size(), 14);
    }

    kvztest::TempDir dir_{"kvz-qx4"};
};

TEST_F(Qx4, CreateCatalogAndLogsThatCloseGoToTheUserExit) {
    ASSERT_EQ(qx4({"create", "SAMPLE", "--log-size", "64"}).code, 0);
    EXPECT_EQ(kvztest::readFile(dbFolder() + "/db.cfg"),
              "FIRST_ACTIVE_LOG=S0000000.LOG\nLOG_SIZE=64\nARCHIVED_THROUGH=-1\n");
    const Result list = qx4({"catalog"});
    EXPECT_EQ(list.output, "SAMPLE SAMPLE 0 " + dbFolder() + "\n");
    // A second create under the same alias must fail and not start the database afresh.
    EXPECT_EQ(qx4({"create", "SAMPLE"}).code, 1);
    // Two records exceed 64 bytes and close S0000000.LOG; the third stays in S0000001.LOG. So
    // exactly one archive call is expected below.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qx4({"log", "SAMPLE", "insert row", std::to_string(i), std::string(40, 'r')}).code, 0);
    // Each 50-byte record fills a 64-byte log on the second one.
    EXPECT_EQ(kvztest::lines(vault() + "/calls.log"),
              std::vector<std::string>{"-OSLINUX -RL0301 -RQARCHIVE -DBSAMPLE -NNNODE0000 -LP" + dbFolder() +
                                       "/logs/ -LNS0000000.LOG"});
    EXPECT_TRUE(fs::exists(vault() + "/SAMPLE.NODE0000.S0000000.LOG"));
    EXPECT_NE(kvztest::readFile(dbFolder() + "/db.cfg").find("FIRST_ACTIVE_LOG=S0000001.LOG"),
              std::string::npos);
}

// Exit code 2 is for a command line that cannot be understood: no command, an unknown command or
// option, a missing -t, zero sessions, or a number with trailing letters. The usage text must come
// with it.
TEST_F(Qx4, CommandLineErrorsExitTwo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"backup"},
                                                 {"backup", "SAMPLE", "-n", "0"},
                                                 {"restore", "SAMPLE"},
                                                 {"backup", "SAMPLE", "--bogus", "1"},
                                                 {"frobnicate"},
                                                 {"backup", "SAMPLE", "-b", "12x"}}) {
        const Result r = qx4(args);
        EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.output.find("usage: qx4"), std::string::npos);
    }
    // This command line is well formed and only the database is unknown, so the code is 1 and the
    // output carries an SQL message.
    const Result unknown = qx4({"backup", "NOSUCH"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.output.find("SQL1013N"), std::string::npos) << unknown.output;
}

TEST_F(Qx4, BackupAndRestoreWithOneAndFourSessions) {
    // The empty and the one-byte file are the smallest cases. The big one has 5242883 bytes and so
    // spans more than five of the 1000000-byte buffers, and the 0400 file checks that a read-only
    // file can be restored with its mode.
    const std::vector<FileSpec> files = {{"empty", 0, 0600},
                                         {"one", 1, 0640},
                                         {"tables/big.dat", 5 * 1024 * 1024 + 3, 0644},
                                         {"tables/idx", 70000, 0400}};
    ASSERT_EQ(qx4({"create", "SAMPLE"}).code, 0);
    fill(dbFolder(), files);
    struct Row {
        int backupSessions;
        int restoreSessions;
    };
    // The last row restores a four-session backup with a single session, which works because
    // object 1 alone holds the image.
    for (const Row& row : {Row{1, 1}, Row{4, 4}, Row{4, 1}}) {
        const std::string n = std::to_string(row.backupSessions);
        const Result b = qx4({"backup", "SAMPLE", "-n", n, "-b", "1000000"});
        ASSERT_EQ(b.code, 0) << b.output;
        const std::string ts = timestampOf(b.output);
        ASSERT_EQ(ts.size(), 14u) << b.output;
        for (int s = 1; s <= row.backupSessions; ++s) {
            // Every session must store an object, but only the first may hold data; the others are
            // committed empty.
            const std::string object = medium() + "/inst1.SAMPLE.NODE0000." + ts + "." + std::to_string(s);
            ASSERT_TRUE(fs::exists(object)) << object;
            if (s > 1) {
                EXPECT_EQ(fs::file_size(object), 0u);
            }
        }
        // Both counts are in the name, so each row restores into a folder of its own.
        const std::string into = dir_.file("restored-" + n + "-" + std::to_string(row.restoreSessions));
        const Result r =
            qx4({"restore", "SAMPLE", "-t", ts, "-n", std::to_string(row.restoreSessions), "--into", into});
        ASSERT_EQ(r.code, 0) << r.output;
        expectSame(dbFolder(), into, files);
        // The source database has a logs folder, but a restore into another folder must not bring
        // one along.
        EXPECT_FALSE(fs::exists(into + "/logs"));
    }
    // Every backup closed the active log and handed it to the user exit.
    EXPECT_EQ(kvztest::lines(vault() + "/calls.log").size(), 3u);
    const auto calls = kvztest::lines(medium() + "/calls.log");
    // The fields are action, sequence, number of sessions and database, so this is the fourth of
    // four write sessions. Its end line below shows a commit after 0 bytes.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "init W 4 4 SAMPLE"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "end W 4 commit 0"), calls.end());
}

TEST_F(Qx4, SparseFileRestoresWithItsHoles) {
    ASSERT_EQ(qx4({"create", "SAMPLE"}).code, 0);
    const std::string sparse = dbFolder() + "/sparse";
    {
        std::ofstream out(sparse, std::ios::binary);
        // Seeking past the end before writing one byte leaves a hole of 256 MiB, so the size is
        // 268435457 while hardly any blocks are in use.
        out.seekp(256 * 1024 * 1024);
        out.put('x');
    }
    const Result b = qx4({"backup", "SAMPLE"});
    ASSERT_EQ(b.code, 0) << b.output;
    const std::string into = dir_.file("restored");
    ASSERT_EQ(qx4({"restore", "SAMPLE", "-t", timestampOf(b.output), "--into", into}).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat((into + "/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 256 * 1024 * 1024 + 1);
    // st_blocks counts units of 512 bytes. Less than 1 MiB in use shows that the hole was not
    // filled with zeros; this needs a temporary folder on a file system that supports holes.
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024);
}

TEST_F(Qx4, MediumFaultsFailCleanly) {
    ASSERT_EQ(qx4({"create", "SAMPLE"}).code, 0);
    fill(dbFolder(), {{"data", 3 * 1024 * 1024, 0644}});
    // The 3 MiB file needs at least three 1 MiB buffers, so a second put is sure to come. It falls
    // in session 1, the one that carries the image, which is why the message names that session.
    const Result put =
        qx4({"backup", "SAMPLE", "-n", "2", "-b", "1048576"}, {"QX4_TEST_MEDIUM_FAIL=put:2:18"});
    EXPECT_EQ(put.code, 1);
    EXPECT_NE(put.output.find("SQL2079N  session 1: vendor code 18: medium write fault (vendor code 18)"),
              std::string::npos)
        << put.output;
    // Session 2 had no fault of its own, but it must be aborted too: a commit there would leave an
    // empty object in the folder.
    for (const auto& e : fs::directory_iterator(medium()))
        EXPECT_EQ(e.path().filename(), "calls.log") << "nothing stored after an abort";

    // The same database must be usable right after the failed backup.
    const Result good = qx4({"backup", "SAMPLE"});
    ASSERT_EQ(good.code, 0) << good.output;
    const std::string ts = timestampOf(good.output);
    const std::string before = kvztest::readFile(dbFolder() + "/data");
    // This restore goes over the database itself and fails on its second buffer, when part of the
    // image has already arrived. The old file must still be whole, and no working folder may
    // remain beside the database.
    const Result get =
        qx4({"restore", "SAMPLE", "-t", ts, "-b", "1048576"}, {"QX4_TEST_MEDIUM_FAIL=get:2:13"});
    EXPECT_EQ(get.code, 1);
    EXPECT_NE(get.output.find("vendor code 13"), std::string::npos) << get.output;
    EXPECT_EQ(kvztest::readFile(dbFolder() + "/data"), before);
    for (const auto& e : fs::directory_iterator(home() + "/inst1"))
        EXPECT_EQ(e.path().filename().string().find(".SAMPLE.restore-"), std::string::npos) << e.path();

    // When the session is refused at its start, the target folder must not even be created.
    const Result init =
        qx4({"restore", "SAMPLE", "-t", ts, "--into", dir_.file("x")}, {"QX4_TEST_MEDIUM_FAIL=init:25"});
    EXPECT_EQ(init.code, 1);
    EXPECT_FALSE(fs::exists(dir_.file("x")));
    // No object has this time stamp, so the medium's open fails and sqluvint answers
    // QX4_VENDOR_NOT_FOUND, which the output shows as vendor code 5.
    const Result missing = qx4({"restore", "SAMPLE", "-t", "20000101000000", "--into", dir_.file("y")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.output.find("vendor code 5"), std::string::npos) << missing.output;
}

TEST_F(Qx4, RestoreOverTheDatabaseKeepsItsLogsAndRollForwardFetchesTheMissingOnes) {
    ASSERT_EQ(qx4({"create", "SAMPLE", "--log-size", "20"}).code, 0);
    fill(dbFolder(), {{"t1", 1000, 0644}});
    const Result b = qx4({"backup", "SAMPLE"});  // closes S0000000.LOG; S0000001.LOG is active
    ASSERT_EQ(b.code, 0) << b.output;
    // Each record fills a log: S0000001..S0000003 closed and archived.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qx4({"log", "SAMPLE", "record number " + std::to_string(i) + " padded"}).code, 0);
    // A fresh copy of the image under a new alias: its first active log is S0000000.LOG.
    const std::string copy = dir_.file("copy");
    ASSERT_EQ(qx4({"restore", "SAMPLE", "-t", timestampOf(b.output), "--into", copy}).code, 0);
    // The alias is new but the database name stays SAMPLE, the name the logs were archived under,
    // so the roll-forward can ask the user exit for them. The copy itself came without logs.
    ASSERT_EQ(qx4({"catalog", "COPY", "--name", "SAMPLE", "--folder", copy}).code, 0);
    const Result rf = qx4({"rollforward", "COPY"});
    ASSERT_EQ(rf.code, 0) << rf.output;
    // The four are S0000000.LOG, closed by the backup, and S0000001.LOG to S0000003.LOG, each
    // closed by one record: 22 characters and a newline exceed the log size of 20.
    EXPECT_NE(rf.output.find("4 logs, the last S0000003.LOG"), std::string::npos) << rf.output;
    // Record 0 went to S0000001.LOG, so record 1 is in S0000002.LOG.
    EXPECT_EQ(kvztest::readFile(copy + "/logs/S0000002.LOG"), "record number 1 padded\n");
    EXPECT_NE(kvztest::readFile(copy + "/db.cfg").find("FIRST_ACTIVE_LOG=S0000004.LOG"), std::string::npos);

    // The database itself: its logs survive a restore over it.
    ASSERT_EQ(qx4({"restore", "SAMPLE", "-t", timestampOf(b.output)}).code, 0);
    // The image holds no logs, so this file can only be here if the restore kept the folder's own
    // logs. db.cfg does come from the image and points back to S0000000.LOG.
    EXPECT_TRUE(fs::exists(dbFolder() + "/logs/S0000003.LOG"));
    EXPECT_NE(kvztest::readFile(dbFolder() + "/db.cfg").find("FIRST_ACTIVE_LOG=S0000000.LOG"),
              std::string::npos);
    EXPECT_EQ(kvztest::readFile(dbFolder() + "/t1").size(), 1000u);
}

TEST_F(Qx4, AHeldDatabaseIsInUse) {
    ASSERT_EQ(qx4({"create", "SAMPLE"}).code, 0);
    // Held by the test process until the end of the test, while the backup runs in a child: the
    // lock has to work between processes.
    kvz::qx4db::DatabaseLock hold(dbFolder(), false);
    const Result r = qx4({"backup", "SAMPLE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("SQL1035N"), std::string::npos) << r.output;
}

TEST(Qx4Image, OneFileImageBytes) {
    kvztest::TempDir dir("kvz-image");
    kvztest::writeFile(dir.file("a.txt"), "hi\n");
    ::chmod(dir.file("a.txt").c_str(), 0640);
    // Half a second past the full second, so the expected bytes also prove that the image stores
    // nanoseconds.
    const struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
    ::utimensat(AT_FDCWD, dir.file("a.txt").c_str(), t, 0);
    kvz::qx4db::ImageWriter writer(dir.path(), kvz::qx4db::imageFiles(dir.path()));
    std::string image;
    // The 44-byte image needs at least seven fills of this buffer, so the four- and eight-byte
    // fields are split between calls. A fill of 0 bytes marks the end.
    char buf[7];
    for (size_t n; (n = writer.fill(buf, sizeof buf)) > 0;) image.append(buf, n);
    // In order: the 8-byte head, the name's length and the name, the mode (0640 is 0x1a0, so a0 01
    // 00 00), the time, the size and the content, and a zero name length as the end. Numbers are
    // little-endian. The explicit lengths are needed because the literals contain zero bytes,
    // where a plain conversion would stop.
    const std::string expected = std::string("QX4I\1\0\0\0", 8) + std::string("\5\0\0\0a.txt", 9) +
                                 std::string("\xa0\1\0\0", 4) +
                                 std::string("\0\x65\xf7\x53\xfe\x9c\x97\x17", 8) +  // 1700000000500000000 ns
                                 std::string("\3\0\0\0\0\0\0\0hi\n", 11) + std::string("\0\0\0\0", 4);
    EXPECT_EQ(image, expected);
}

TEST(Qx4Image, DamagedStreamsAreRefused) {
    // Builds the entry of an empty file: the name's length, the name, and 20 zero bytes for mode
    // (4), time (8) and size (8).
    auto entry = [](const std::string& name) {
        std::string e;
        for (int i = 0; i < 4; ++i) e.push_back(static_cast<char>((name.size() >> (8 * i)) & 0xff));
        return e + name + std::string(20, '\0');
    };
    const std::string head("QX4I\1\0\0\0", 8), end("\0\0\0\0", 4);
    struct Row {
        const char* what;
        std::string bytes;
    };
    // The names with dots and the absolute one would lead out of the target folder. The stream cut
    // short has a whole entry but no end mark, and the huge name announces 2147483647 bytes with
    // none following.
    for (const Row& row :
         {Row{"mark", "QX5I" + head.substr(4) + end}, Row{"parent", head + entry("../x") + end},
          Row{"absolute", head + entry("/etc/x") + end}, Row{"inner dots", head + entry("a/../../x") + end},
          Row{"cut short", head + entry("a")}, Row{"trailing", head + end + "x"},
          Row{"huge name", head + std::string("\xff\xff\xff\x7f", 4)}}) {
        kvztest::TempDir outer("kvz-image");
        // The target lies one level down, so a file written through "../x" would land in outer,
        // where the count below finds it.
        const std::string target = outer.file("t");
        fs::create_directories(target);
        kvz::qx4db::ImageReader reader(target);
        bool refused = false;
        try {
            // A stream may be refused while it is fed or only at finish, as with a missing end
            // mark, so both calls are inside the try.
            reader.feed(row.bytes.data(), row.bytes.size());
            reader.finish();
        } catch (const kvz::qx4db::Qx4Error& e) {
            // Only this code counts as a refusal; a Qx4Error with another one fails the row.
            refused = e.sqlcode() == -2546;
        }
        EXPECT_TRUE(refused) << row.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(outer.path()), fs::directory_iterator{}), 1)
            << row.what;
    }
}

}  // namespace
