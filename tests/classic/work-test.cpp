// The engine's work on its lists in-process: disks and the choice of files for a request, the
// manual sorting file, performance records at a loopback recorder, and the file_online switch
// protocol against a thread that stands in for BRBACKUP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "classic/engine/agents.h"
#include "classic/engine/disk-sort.h"
#include "classic/engine/lists.h"
#include "classic/engine/perfmon.h"
#include "classic/engine/run-state.h"
#include "classic/protocol/protocol.h"
#include "platform/os/socket.h"
#include "tests/support/disk-fixture.h"
#include "tests/support/fast-clock.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

using namespace kvz::classic;

// A run state whose output stream is kept in memory.
class Captured {
  public:
    Captured() {
        rs.out = open_memstream(&buffer_, &size_);
        rs.work.hostName = "host";
    }
    ~Captured() {
        std::fclose(rs.out);
        std::free(buffer_);
    }
    std::string output() {
        std::fflush(rs.out);
        return std::string(buffer_, size_);
    }
    RunState rs;

  private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

FileRecord record(const std::string& name, int disk, double size, int16_t index) {
    FileRecord r;
    r.name = r.real = name;
    r.disk = disk;
    r.size = size;
    r.status = kBackupWaiting;
    r.host = "host";
    r.flag = 1;
    r.retry = 1;
    r.index = r.xindex = index;
    return r;
}

TEST(Disks, SlotsOfARequestGoToIdleDisksFirst) {
    Captured c;
    RunState& rs = c.rs;
    rs.multiplex = 2;
    addDisk(rs, 1, nullptr, -1);
    addDisk(rs, 2, nullptr, -1);
    rs.work.send = {record("/a1", 1, 300, 1), record("/a2", 1, 200, 2), record("/b1", 2, 100, 3)};
    markUsedDisks(rs, rs.work.send);
    Slots names;
    std::array<double, 8> sizes{};
    std::array<int, 8> copies{};
    ASSERT_EQ(getNextBackupFiles(rs, names, sizes, copies), 2);
    EXPECT_EQ(names[0], "/a1");
    EXPECT_EQ(names[1], "/b1");
    EXPECT_EQ(sizes[1], 100);
    EXPECT_EQ(diskUseCount(rs, 1), 1);
    EXPECT_EQ(diskUseCount(rs, 2), 1);
    // Every disk is busy: the next file of any disk.
    ASSERT_EQ(getNextBackupFiles(rs, names, sizes, copies), 1);
    EXPECT_EQ(names[0], "/a2");
    EXPECT_EQ(diskUseCount(rs, 1), 2);
    EXPECT_EQ(getNextBackupFiles(rs, names, sizes, copies), 0);
    EXPECT_EQ(diskRelease(rs, 2), 0);
    EXPECT_EQ(diskRelease(rs, 2), -1);
    EXPECT_EQ(diskUseCount(rs, 2), 0);
    EXPECT_EQ(diskUse(rs, 7), -1);
    EXPECT_EQ(diskName(rs, 2), "disk2");
    EXPECT_EQ(diskName(rs, 9), "?????");
}

// Two agents on loopback connections: the second gets a file of the disk nobody reads.
TEST(Disks, TwoAgentsReadTwoDisks) {
    Captured c;
    RunState& rs = c.rs;
    rs.function = kBackup;
    rs.sessions = 2;
    rs.runBid = "SAP___B412151200";
    ServConf server;
    server.name = "SRV1";
    server.node = "NODE1";
    server.available = server.ok = 1;
    server.sessions = server.usedSessions = 2;
    MngmClass mc;
    mc.name = "DEFAULT";
    mc.available = mc.second = 1;
    server.backup.push_back(mc);
    server.availableBackup = 1;
    rs.servers.push_back(server);
    addDisk(rs, 1, nullptr, -1);
    addDisk(rs, 2, nullptr, -1);
    rs.work.send = {record("/a1", 1, 300, 1), record("/a2", 1, 200, 2), record("/b1", 2, 100, 3)};
    rs.work.objects = 3;
    markUsedDisks(rs, rs.work.send);
    std::vector<kvz::os::Socket> agentEnds;
    kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
    for (int index = 1; index <= 2; ++index) {
        agentEnds.push_back(kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port()));
        ProcEntry p;
        p.index = index;
        p.fd = listener.accept().release();
        p.host = "host";
        rs.work.procs.push_back(p);
        ++rs.work.connected;
    }
    ASSERT_EQ(backup_next_file(rs, 1), 0);
    ASSERT_EQ(backup_next_file(rs, 2), 0);
    std::vector<std::string> first;
    for (kvz::os::Socket& end : agentEnds) {
        const proto::Received m = proto::receive_message(end.fd());
        ASSERT_EQ(m.header.type, proto::kBackupRequest);
        const auto req = proto::decode<proto::BackupRequest>(m.body);
        EXPECT_EQ(req.server, "SRV1");
        EXPECT_EQ(req.node, "NODE1");
        EXPECT_EQ(req.names[1], "");
        first.push_back(req.names[0]);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"/a1", "/b1"}));
    EXPECT_EQ(rs.work.running, 2);
    EXPECT_NE(c.output().find("ZUQ0027I: Time: "), std::string::npos);
    endAgents(rs);
    EXPECT_EQ(rs.work.connected, 0);
}

TEST(Disks, ManualSortingFile) {
    kvztest::TempDir dir("kvz-sort");
    Captured c;
    RunState& rs = c.rs;
    rs.sortFileFlag = 1;
    rs.sortFile = dir.file("sort.lis");
    std::ofstream(rs.sortFile) << "# comment /x/f9 5\n/X/F1 2\n/x/f2\t2\n\n/x/f3\n/x/f1 7\n";
    ASSERT_EQ(readSortFileList(rs), 0);
    ASSERT_EQ(rs.work.sortFiles.size(), 4u);  // names are kept as written
    EXPECT_EQ(getSortFileDisk(rs, record("/x/f1", 0, 0, 1)), 100002);
    EXPECT_EQ(getSortFileDisk(rs, record("/x/f2", 0, 0, 1)), 100002);
    EXPECT_EQ(getSortFileDisk(rs, record("/x/f3", 0, 0, 1)), 0);
    EXPECT_EQ(getSortFileDisk(rs, record("/x/f9", 0, 0, 1)), -1);
    EXPECT_EQ(diskNumber(rs, "/X/F1"), 100002);
    EXPECT_NE(c.output().find("ZUQ0068W: The file '/x/f9' is not found in the manual sorting file.\n"),
              std::string::npos);
    rs.sortFile = dir.file("missing.lis");
    EXPECT_EQ(readSortFileList(rs), -1);
    EXPECT_NE(c.output().find("ZUQ0069W: Can't open the manual sorting file '"), std::string::npos);
}

TEST(Disks, LogicalDisksFromThePath) {
    Captured c;
    const struct {
        const char* path;
        int32_t disk;
    } cases[] = {{"/oracle/C11/sapdata3/x.dbf", 10003},
                 {"/oracle/C11/saparch/a.arc", 11000},
                 {"/oracle/origlogB/log2", 11011},
                 {"/oracle/mirrlogA/log1", 11012},
                 {"/home/other", 11100}};
    for (const auto& k : cases) EXPECT_EQ(sapDiskOf(c.rs, k.path), k.disk) << k.path;
    EXPECT_EQ(diskName(c.rs, 10003), "sapdata3");
    EXPECT_EQ(diskName(c.rs, 11011), "origlogB");
}

TEST(Disks, DriveOfAFileFromTheSystemTrees) {
    kvztest::DiskFixture fixture;
    kvztest::TempDir dir("kvz-drive");
    const std::string file = dir.file("f1");
    std::ofstream(file) << "x";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    fixture.disk("sda", 8, 0);
    fixture.disk("sdb", 8, 16);
    fixture.partition("sdb", "sdb1", static_cast<int>(major(st.st_dev)), static_cast<int>(minor(st.st_dev)));
    ::setenv("KVZ_SYS_ROOT", fixture.sysRoot().c_str(), 1);
    ::setenv("KVZ_PROC_ROOT", fixture.procRoot().c_str(), 1);
    EXPECT_EQ(driveToDisk(file), 2);
    EXPECT_EQ(getFileDisk(record(file, 0, 0, 1)), 2);
    EXPECT_EQ(driveToDisk(dir.file("missing")), 0);
    EXPECT_EQ(getFileDisk(record(dir.file("missing"), 0, 0, 1)), -1);
    ::unsetenv("KVZ_SYS_ROOT");
    ::unsetenv("KVZ_PROC_ROOT");
}

// Lines of a record stream, where "*" matches any one line.
void expectLines(const std::string& got, const std::vector<std::string>& want) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = got.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(got.substr(at, end - at));
    EXPECT_EQ(at, got.size()) << "the stream ends inside a line";
    ASSERT_EQ(lines.size(), want.size()) << got;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*") {
            EXPECT_EQ(lines[i], want[i]) << "line " << i << " of\n" << got;
        }
}

TEST(Performance, RecordsOfABackup) {
    kvztest::NorvistaRecorder recorder;
    Captured c;
    RunState& rs = c.rs;
    ::unsetenv("ORACLE_SID");
    rs.function = kBackup;
    rs.perfState = 1;
    rs.perfHost = "127.0.0.1";
    rs.perfPort = recorder.port();
    rs.startOfRun = ::time(nullptr);
    rs.work.send = {record("/d/f1", 1, 300, 1), record("/d/f2", 1, 200, 2), record("/d/f3", 1, 100, 3)};
    rs.work.totalBytes = 600;
    rs.work.objects = 3;
    rs.work.connected = 2;
    ASSERT_GE(connect_perfmon(rs), 0);
    perfmon_send_dyn(rs);  // before the stat record: nothing
    perfmon_send_stat(rs);
    perfmon_send_agentstart(rs, 2, {"/d/f2", "/d/f3"}, {0, 0});
    perfmon_send_file(rs, 2, 1, "/d/f2", 50.0, 0, 0.5);
    perfmon_send_dyn(rs);  // nothing done yet: estimate -1
    rs.work.send.front().status = kSaved;
    rs.work.bytesDone = 300;
    perfmon_send_dyn(rs);
    std::next(rs.work.send.begin())->status = kSaved;
    rs.work.bytesDone = 500;
    perfmon_send_dyn(rs);
    perfmon_send_info(rs, 2, "Vorquay error from session 2: 'x'\n");
    perfmon_send_agentstop(rs, 2);
    perfmon_send_fin(rs);
    close_perfmon(rs);
    ASSERT_TRUE(recorder.waitClosed(0));
    expectLines(recorder.received(0),
                {"stat",      "1.1",      "no_SID", "backup", "*",
                 "off",       "600",      "2",      "3",      "/d/f1",
                 "300",       "/d/f2",    "200",    "/d/f3",  "100",
                 "",  //
                 "agentinfo", "1.0",      "2",      "start",  "2",
                 "3",         "",  //
                 "file",      "1.0",      "2",      "*",      "2",
                 "50.000000", "0.500000", "",  //
                 "dyn",       "1.0",      "0",      "0",      "-1",
                 "",  //
                 "dyn",       "1.0",      "1",      "300",    "*",
                 "1",         "",  //
                 "dyn",       "1.0",      "2",      "500",    "*",
                 "2",         "",  //
                 "info",      "1.0",      "2",      "*",      "Vorquay error from session 2: 'x'",
                 "",          "",                                  //
                 "agentinfo", "1.0",      "2",      "stop",   "",  //
                 "fin",       "1.0",      "*"});
    EXPECT_EQ(estimateSeconds(10, 1e12, 1.0), -1);
    EXPECT_EQ(estimateSeconds(10, 300, 100), 20);
}

TEST(Performance, RestoreNamesJoinTheTargetDirectory) {
    kvztest::NorvistaRecorder recorder;
    Captured c;
    RunState& rs = c.rs;
    rs.function = kRestore;
    rs.perfState = 1;
    rs.perfHost = "127.0.0.1";
    rs.perfPort = recorder.port();
    FileRecord r = record("/db/f1", 0, 42, 1);
    r.status = kRestoreWaiting;
    r.mount = "/restore";
    rs.work.restore = {r};
    ASSERT_GE(connect_perfmon(rs), 0);
    perfmon_send_stat(rs);
    close_perfmon(rs);
    ASSERT_TRUE(recorder.waitClosed(0));
    EXPECT_NE(recorder.received(0).find("\nrestore\n"), std::string::npos);
    EXPECT_NE(recorder.received(0).find("\n/restore/f1\n42\n\n"), std::string::npos) << recorder.received(0);
}

// The progress of a restore target beyond 255 characters arrives with its name cut to its field,
// and still finds its file.
TEST(Performance, ProgressOfALongRestoreTargetFindsItsFile) {
    kvztest::NorvistaRecorder recorder;
    Captured c;
    RunState& rs = c.rs;
    rs.function = kRestore;
    rs.perfState = 1;
    rs.perfHost = "127.0.0.1";
    rs.perfPort = recorder.port();
    FileRecord r = record("/db/" + std::string(200, 'n'), 0, 42, 7);
    r.status = kRestoreRunning;
    r.mount = "/" + std::string(200, 'd');
    rs.work.restore = {r};
    ASSERT_GE(connect_perfmon(rs), 0);
    perfmon_send_stat(rs);
    const std::string target = r.mount + "/" + std::string(200, 'n');
    perfmon_send_file(rs, 1, 0, target.substr(0, 255), 50.0, 0, 0.5);
    close_perfmon(rs);
    ASSERT_TRUE(recorder.waitClosed(0));
    const std::string got = recorder.received(0);
    const size_t file = got.find("file\n1.0\n1\n");
    ASSERT_NE(file, std::string::npos) << got;
    EXPECT_NE(got.find("\n7\n50.000000\n0.500000\n\n", file), std::string::npos) << got;
}

TEST(Performance, MonitorDownOrNotConfigured) {
    uint16_t port;
    {
        kvz::os::Socket closed = kvz::os::Socket::listen("127.0.0.1", 0);
        port = closed.localAddress().port();
    }
    Captured c;
    RunState& rs = c.rs;
    rs.perfState = 1;
    rs.perfHost = "127.0.0.1";
    rs.perfPort = port;
    EXPECT_EQ(connect_perfmon(rs), -1);
    EXPECT_EQ(rs.perfState, 2);
    perfmon_send_stat(rs);  // nothing is written anywhere
    kvztest::NorvistaRecorder recorder;
    Captured off;
    off.rs.perfState = 0;  // an inquiry: no monitor
    off.rs.perfHost = "127.0.0.1";
    off.rs.perfPort = recorder.port();
    EXPECT_EQ(connect_perfmon(off.rs), -1);
    perfmon_send_stat(off.rs);
    perfmon_send_fin(off.rs);
    EXPECT_EQ(recorder.connections(), 0u);
}

// The switch files in a temporary directory, BRBACKUP as a thread.
class Switch : public ::testing::Test {
  protected:
    void SetUp() override {
        rs().switchList = dir_.file(".switch.lis");
        rs().switchSemaphore = dir_.file(".switch.sem");
        rs().switchLog = dir_.file(".switch.log");
    }
    RunState& rs() { return captured_.rs; }
    // Answers one semaphore with the given log.
    std::thread brbackup(const std::string& log) {
        return std::thread([this, log] {
            const std::string sem = rs().switchSemaphore;
            kvztest::waitUntil([&] { return std::filesystem::exists(sem); });
            std::ofstream(rs().switchLog) << log;
            std::filesystem::remove(sem);
        });
    }
    kvztest::TempDir dir_{"kvz-switch"};
    Captured captured_;
};

TEST_F(Switch, ErrorThenSuccessPasses) {
    kvz::FastClock clock(0.001);
    kvz::ScopedClock scoped(clock);
    std::ofstream(rs().switchList) << "#BEGIN /old\n";
    const auto start = clock.monotonicNow();
    std::thread remover([&] {
        kvztest::waitUntil([&] { return clock.monotonicNow() - start >= std::chrono::seconds(61); });
        std::filesystem::remove(rs().switchList);
    });
    std::thread answer = brbackup("#ERROR\n\n#SUCCESS\n");
    EXPECT_EQ(writeSwitchList(rs(), "/d/f1", true), 0);
    remover.join();
    {
        std::ifstream in(rs().switchList);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "#BEGIN /d/f1");
    }
    EXPECT_EQ(waitSwitchSemaphore(rs()), 0);
    answer.join();
    EXPECT_EQ(readSwitchLog(rs()), 0);
    EXPECT_FALSE(std::filesystem::exists(rs().switchLog));
    const std::string out = captured_.output();
    EXPECT_NE(out.find("ZUQ2000I: BACKINT is waiting for BRBACKUP.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ZUQ1131E"), std::string::npos);
    EXPECT_EQ(out.find("ZUQ1132E"), std::string::npos);
    EXPECT_GE(rs().switchWait, 60);
}

TEST_F(Switch, OtherLinesOnlyFail) {
    std::ofstream(rs().switchLog) << "BR0280I some text\nBR0281I more\n";
    EXPECT_EQ(readSwitchLog(rs()), -1);
    EXPECT_EQ(
        captured_.output(),
        "BR0280I some text\nBR0281I more\nZUQ1132E: BRBACKUP wasn't able to switch requested tablespace in "
        "BEGIN BACKUP mode.\n");
    std::ofstream(rs().switchLog) << "#SUCCESS\n#ERROR\n";
    EXPECT_EQ(readSwitchLog(rs()), -1);
    EXPECT_EQ(readSwitchLog(rs()), -1);  // no log at all
    EXPECT_NE(captured_.output().find("ZUQ1130E: Can't open or delete switch file '"), std::string::npos);
}

TEST_F(Switch, ListFileThatNeverGoesAway) {
    kvz::FastClock clock;
    kvz::ScopedClock scoped(clock);
    std::ofstream(rs().switchList) << "#BEGIN /old\n";
    const auto start = clock.monotonicNow();
    EXPECT_EQ(writeSwitchList(rs(), "/d/f1", true), -1);
    EXPECT_EQ(clock.monotonicNow() - start, std::chrono::seconds(43200));
    const std::string out = captured_.output();
    EXPECT_NE(out.find("ZUQ1131E: Maximum time waiting for BRBACKUP expired.\n"), std::string::npos);
    size_t waits = 0;
    for (size_t at = out.find("ZUQ2000I"); at != std::string::npos; at = out.find("ZUQ2000I", at + 1))
        ++waits;
    EXPECT_EQ(waits, 43200u / 60u);
}

}  // namespace
