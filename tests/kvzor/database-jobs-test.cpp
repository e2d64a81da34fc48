// The database requests' handlers over a real loopback connection, with a temporary registry naming
// the bridge library and the real bridge over the simulated database's injected faults.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "framework/msg/message-dispatcher.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"
#include "service/handlers/appserver-handlers.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace {

using namespace kestel;

// Holds both ends of one connection, so a test plays the client and the service in turn on a
// single thread, with the real handlers in between.
class DatabaseJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which the client then reads from the
        // listener. Connecting before accept works because the system completes the connection
        // while it waits in the listener's queue.
        auto listener = kvz::os::Socket::listen("127.0.0.1", 0);
        client_ = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        server_ = listener.accept();
        dispatcher_.registerHandler(std::make_unique<KVZOR_BackupDBMessageHandler>());
        dispatcher_.registerHandler(std::make_unique<KVZOR_RestoreDBMessageHandler>());
        ::setenv("QX4_HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KVZ_REGISTRY");
        ::unsetenv("QX4_FAULTS");
    }
    void useLibrary(const std::string& file) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a handler can read it. A later call overwrites it, which lets one test
        // switch libraries between requests.
        std::ofstream(dir_.file("registry.reg"))
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
            << "\"kvzorlibrary\"=\"" << kvztest::Store::binDir() << "/../lib/" << file << "\"\n";
        ::setenv("KVZ_REGISTRY", dir_.file("registry.reg").c_str(), 1);
    }
    template <class Answer>
    Answer ask(OKR_Message& request) {
        // Nobody reads while this thread writes, so a request has to fit into the sockets'
        // buffers; the same holds for the handler's answer.
        request.sendToSocket(client_.fd());
        OKR_MessageBlock block(u"message");
        block.readFromSocket(server_.fd());
        // The dispatcher returns 0 for refused and failed jobs as well; their outcome is only in
        // the answer's own code.
        EXPECT_EQ(dispatcher_.dispatchBlock(block, server_.fd()), 0);
        OKR_MessageBlock reply(u"message");
        reply.readFromSocket(client_.fd());
        Answer answer;
        answer.setReceivedText(reply.getText());
        // The getters give the answer's values only after decode has taken them from the received
        // text.
        answer.decode();
        return answer;
    }
    // The default is the check value that the handlers accept, so only a test of the refusal
    // passes another one.
    KVZOR_BackupResultMessage backup(int32_t check = 13041310) {
        KVZOR_BackupDBMessage request;
        request.setAlias(u"SAMPLE");
        request.setUser(u"dbuser");
        request.setPassword(u"pw");
        request.setCheck(check);
        return ask<KVZOR_BackupResultMessage>(request);
    }
    // Password, stop time and roll forward are left at the message's defaults.
    KVZOR_RestoreResultMessage restore(int32_t check = 13041310) {
        KVZOR_RestoreDBMessage request;
        request.setCheck(check);
        request.setAlias(u"SAMPLE");
        request.setInstance(u"inst1");
        request.setUser(u"dbuser");
        request.setTimestamp(u"20020221134501");
        return ask<KVZOR_RestoreResultMessage>(request);
    }

    kvztest::TempDir dir_;
    kvz::os::Socket client_, server_;
    OKR_MessageDispatcher dispatcher_;
};

TEST_F(DatabaseJobs, AWrongCheckValueRunsNothing) {
    useLibrary("libkvzor.so");
    ::setenv("QX4_FAULTS", ("log=" + dir_.file("calls.log")).c_str(), 1);
    const auto b = backup(4711);
    EXPECT_EQ(b.getRc(), 2);
    EXPECT_EQ(b.getText(), u"check value does not match");
    EXPECT_EQ(b.getFlag(), 0);
    const auto r = restore(4711);
    EXPECT_EQ(r.getRc(), 2);
    // The simulated database would create this file with its first logged call. Checking it after
    // both requests covers the backup and the restore at once.
    EXPECT_FALSE(std::ifstream(dir_.file("calls.log")).good());
}

TEST_F(DatabaseJobs, LoadingFailuresReachTheClient) {
    struct Case {
        std::string library;
        int32_t code;
        std::u16string prefix;
    };
    // The first library can't be loaded at all; the second loads but lacks the restore function.
    // Even so, the backup must be refused with 127 too.
    for (const Case& c : {Case{"libnone.so", 126, u"while loading library: "},
                          Case{"libkvzor_backup_only.so", 127, u"while loading func pointer: "}}) {
        useLibrary(c.library);
        const auto b = backup();
        EXPECT_EQ(b.getRc(), c.code) << c.library;
        EXPECT_EQ(b.getText().rfind(c.prefix, 0), 0u) << kvz::toMultibyte(b.getText());
        EXPECT_TRUE(b.getBackupKey().empty());
        EXPECT_TRUE(b.getInstance().empty());
        const auto r = restore();
        EXPECT_EQ(r.getRc(), c.code);
    }
    // A bridge that fails without a code or a text.
    useLibrary("libkvzor_returns_one.so");
    // With nothing to pass on, the restore's answer is filled in as -1 with a general text,
    // whereas the backup below answers 1. The two handlers differ here, so one can't stand for the
    // other.
    const auto r = restore();
    EXPECT_EQ(r.getRc(), -1);
    EXPECT_EQ(r.getText(), u"internal error");
    const auto b = backup();
    EXPECT_EQ(b.getRc(), 1);
}

TEST_F(DatabaseJobs, ABackupAnswersItsStampsAndARestoreItsCode) {
    useLibrary("libkvzor.so");
    ::setenv("QX4_FAULTS", "sqlubkp=stamp;sqlurestore=0", 1);
    const auto b = backup();
    EXPECT_EQ(b.getRc(), 0) << kvz::toMultibyte(b.getText());
    EXPECT_EQ(b.getBackupKey(), u"20020221134501");
    // The end time isn't injected, so only its length is known: four digits for the year and two
    // each for month, day, hour, minute and second.
    EXPECT_EQ(b.getEndTime().size(), 14u);
    EXPECT_EQ(b.getFlag(), 0);
    const auto r = restore();
    EXPECT_EQ(r.getRc(), 0) << kvz::toMultibyte(r.getText());
    ::setenv("QX4_FAULTS", "sqlurestore=-2036", 1);
    // The new faults apply to the next request over the same connection and handlers. The negative
    // code must reach the client unchanged, with the database's own message.
    const auto failed = restore();
    EXPECT_EQ(failed.getRc(), -2036);
    EXPECT_EQ(failed.getText().rfind(u"SQL2036N", 0), 0u) << kvz::toMultibyte(failed.getText());
}

}  // namespace
