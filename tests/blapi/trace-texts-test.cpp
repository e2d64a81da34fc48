// The operations' trace texts at ZOLT_DEBUG=100, in a child process of its own (the level is read
// by okrinit and stays with the process's log context): a backup, a restore read to its end and a
// removal, then each text is looked up in the trace file. (The run's controller lowers the level to
// 80 while it runs, so the operations' value lines of level 100 are not among them.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/okr-host.h"
#include "tests/support/program-run.h"

namespace {

std::string selfPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(TraceTexts, Child) {
    const char* log = std::getenv("KVZ_TRACE_TEXTS_LOG");
    if (!log) GTEST_SKIP() << "runs as the child of TraceTexts.EachOperationTracesItsSteps";
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    std::string logPath = log;
    ASSERT_EQ(x.initOn(logPath), 0);
    char sid[4] = "QX4";
    bkObj objs[] = {{16, sid}, {5, sid}, {7, sid}, {1, nullptr}};
    Return err{};
    const int w = x.open(&err, "traced", 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW");
    ASSERT_GE(w, 0) << err.rc << " " << err.desc;
    std::vector<char> data(70000, 'd');
    ASSERT_EQ(x.write(&err, w, data.data(), 70000), 0) << err.desc;
    ASSERT_EQ(x.close(&err, w), 0) << err.desc;
    const int r = x.open(&err, "traced", 1, 0, 0, objs, "BRRESTORE", "FULL", "NEW");
    ASSERT_GE(r, 0) << err.rc << " " << err.desc;
    std::vector<char> buffer(50000);
    int got = 0;
    while (x.read(&err, r, buffer.data(), 50000, &got) == 0) {
    }
    EXPECT_EQ(err.rc, 7061);
    ASSERT_EQ(x.close(&err, r), 0) << err.desc;
    EXPECT_EQ(x.remove(&err, "traced", objs), 0);
    // A block size the caller gives becomes the head task's.
    const int sized = x.open(&err, "sized", 2, 0, 65536, objs, "BRBACKUP", "FULL", "NEW");
    ASSERT_GE(sized, 0) << err.rc << " " << err.desc;
    ASSERT_EQ(x.close(&err, sized), 0) << err.desc;
}

TEST(TraceTexts, EachOperationTracesItsSteps) {
    kvztest::OkrService service;
    const std::string log = service.kestel().file("traced.log");
    std::vector<std::string> env = service.kestel().clientEnvironment();
    env.push_back("KVZ_TRACE_TEXTS_LOG=" + log);
    env.push_back("ZOLT_DEBUG=100");
    const kvztest::ProgramResult child =
        kvztest::runProgram(selfPath(), {"--gtest_filter=TraceTexts.Child"}, env, service.kestel().folder());
    ASSERT_EQ(child.code, 0) << child.out << child.err;
    ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    const std::string trace = kvztest::readFile(log + ".blapi");
    struct Row {
        const char* where;  // the function the line names
        const char* text;
    };
    const Row rows[] = {
        {"BLAPI::open", "Backup file name opened : traced"},
        {"BLAPI::open", "  data base      : QX4"},
        {"BLAPI::open", "  domain         : QX4"},
        {"BLAPI::open", "  unknown thing."},
        {"BLAPI::open", "    for write"},
        {"BLAPI::open", "    for read"},
        {"BLAPI::open", "initializing CONTROL"},
        {"BLAPI::open", "Resync blocksize from 0 to "},
        {"BLAPI::open", "tpblksiz = 0"},
        {"SessionHandler::insert", "SessionHandler::insert: numSessions [1]"},
        {"SessionHandler::insert", "SessionHandler::insert: new Session with key :0"},
        {"SessionHandler::insert", "new Session inserted"},
        {"BLAPI::write", "Session[0]"},
        {"SessionData", "Put block [length="},
        {"SessionData", "Put last data block [length="},
        {"SessionData", "Preparing last progress message..."},
        {"SessionData", "last progress message sent."},
        {"BLAPI::close", "All blocks sent: "},
        {"BLAPI::close", "sending last progress message ****"},
        {"BLAPI::close", "Sending empty/last block to: "},
        {"BLAPI::close", "Wait for control."},
        {"BLAPI::close", "Number of blocks handled: "},
        {"BLAPI::close", "Finishing. DONE message already sent."},
        {"BLAPI::close", "return 0"},
        {"BLAPI::read", "read from session 0"},
        {"BLAPI::read", "Got memory block [length="},
        {"BLAPI::read", "EOF reached."},
        {"BLAPI::read", "return -1"},
        {"IO_get::handle(mb)", "got a block"},
        {"IO_get::handle(mb)", "MB_USER"},
        {"IO_get::handle(mb)", "MB_DATA"},
        {"IO_get::handle(mb)", "END_OPERATION"},
        {"BLAPI::remove", "Backup file to remove: traced"},
    };
    for (const Row& row : rows)
        EXPECT_NE(trace.find(std::string(row.where) + ": " + row.text), std::string::npos)
            << row.where << ": " << row.text;
    // The open that proposed 65536: the head task's size traced right behind the proposal.
    const size_t proposed = trace.find("BLAPI::open: tpblksiz = 65536\r\n");
    ASSERT_NE(proposed, std::string::npos);
    const size_t head = trace.find("BLAPI::open: pIO->block_size() = ", proposed);
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(trace.substr(head, trace.find('\r', head) - head), "BLAPI::open: pIO->block_size() = 65536");
    if (HasFailure()) ADD_FAILURE() << trace.substr(0, 20000);
}

}  // namespace
