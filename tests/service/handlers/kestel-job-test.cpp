// Whole jobs against the real service program kestel -console, played by the library peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "service/core/config-file.h"
#include "tests/service/handlers/job-fixture.h"
#include "tests/support/kestel-process.h"

using kvztest::dialogue;
using kvztest::JobRequest;
using kvztest::KestelProcess;
using kvztest::LibraryPeer;

namespace {

// The text after the message prefix, which the program's catalog decides.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The service's profile (its lines and `extraLines`), its configuration file with the node's
// password, and a backup of one file; returns the job's InitMessage fields and the file's bytes.
JobRequest backupOfOneFile(const KestelProcess& kestel, std::string& bytes,
                           const std::string& extraLines = "") {
    kvztest::writeFile(kestel.profile(),
                       "MAX_SESSIONS 1\nCONFIG_FILE " + kestel.file("initQX4.bki") +
                           "\nSERVER SRV1\n VORNNODE NODE1\n SESSIONS 1\n BRBACKUPMGTCLASS SAPMC\n"
                           " BRARCHIVEMGTCLASS SAPMC\n" +
                           extraLines);
    kestel::ZuqContents contents;
    contents.records.push_back(
        {KestelProcess::kServer, kvz::scramblePassword(KestelProcess::kPassword, kvz::kDefaultScrambleKey)});
    EXPECT_TRUE(kestel::encodeZuq(contents, bytes));
    kvztest::writeFile(kestel.file("initQX4.bki"), bytes);
    kvztest::writeFile(kestel.file("data/a"), "12345");
    kvztest::writeFile(kestel.file("in.lst"), kestel.file("data/a") + "\n");
    JobRequest request;
    request.sid = u"QX4";
    request.profile = kvz::widen(kestel.profile());
    request.inFile = kvz::widen(kestel.file("in.lst"));
    request.workingDir = kvz::widen(kestel.folder());
    request.vlqiConfig =
        kvz::widen((std::filesystem::path(kestel.store().optionFile()).parent_path() / "dsm.opt").string());
    request.runKey = 4242;
    return request;
}

// The library's answer to a BackupMessage: it gives the backup up with an ErrorMessage.
LibraryPeer::Answers givingUp() {
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    answers[BackupMessage::kType] = [](LibraryPeer& peer, const LibraryPeer::Frame&) {
        ErrorMessage error;
        error.setText(u"the database went away");
        peer.send(error);
    };
    return answers;
}

// A backup that the library gives up with an ErrorMessage, then a library of another version on
// a second connection; the performance receiver (port 1) is not there.
TEST(KestelJob, ABackupEndsOnTheLibrarysErrorAndTheServiceGoesOn) {
    if (!std::filesystem::exists(KestelProcess::kestel())) GTEST_SKIP() << "kestel not built";
    KestelProcess kestel;
    std::string bytes;
    JobRequest request = backupOfOneFile(kestel, bytes);
    kestel.start();
    const LibraryPeer::Answers answers = givingUp();
    LibraryPeer peer = LibraryPeer::connect(kestel.port());
    const std::vector<std::string> frames = dialogue(peer.play(request, answers, 20000));
    ASSERT_EQ(frames.size(), 6u) << kestel.output();
    EXPECT_EQ(frames[0], "config");
    EXPECT_TRUE(frames[1].rfind("log 170 ", 0) == 0 &&
                endsWith(frames[1], "1224W: Unable to initialize connection to Norvista.\\n"))
        << frames[1];
    EXPECT_EQ(frames[2].rfind("backup 0 SRV1 SAPMC SAP___", 0), 0u) << frames[2];
    EXPECT_EQ(frames[3], "log 150 " + kestel.file("data/a"));
    EXPECT_TRUE(frames[4].rfind("log 161 ", 0) == 0 &&
                frames[4].find("1215I: Average transmission rate was ") != std::string::npos)
        << frames[4];
    EXPECT_EQ(frames[5], "stop 2");
    EXPECT_TRUE(peer.closedByService());
    EXPECT_EQ(kvztest::readFile(kestel.file("initQX4.bki")), bytes);  // a failed job keeps the file

    request.version = u"3205";
    LibraryPeer older = LibraryPeer::connect(kestel.port());
    const std::vector<std::string> refused = dialogue(older.play(request, answers, 20000));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(refused[0].rfind("errorp 2 ", 0) == 0 &&
                endsWith(refused[0], "1222E: Version missmatch error. Please check setup (3206:3205).\\n"))
        << refused[0];
    EXPECT_EQ(refused[1], "stop 2");
    EXPECT_TRUE(older.closedByService());
    EXPECT_EQ(kestel.stop(), 0);
}

// The trace file of a traced job opens with the version that the storage API reports, not zeros.
TEST(KestelJob, TheTraceFileHeaderNamesTheStorageApisVersion) {
    if (!std::filesystem::exists(KestelProcess::kestel())) GTEST_SKIP() << "kestel not built";
    KestelProcess kestel;
    std::string bytes;
    JobRequest request = backupOfOneFile(kestel, bytes, "TRACE 70\n");
    request.traceFile = kvz::widen(kestel.file("trace.txt"));
    kestel.start();
    LibraryPeer peer = LibraryPeer::connect(kestel.port());
    const std::vector<std::string> frames = dialogue(peer.play(request, givingUp(), 20000));
    ASSERT_FALSE(frames.empty()) << kestel.output();
    EXPECT_EQ(frames.back(), "stop 2");
    EXPECT_TRUE(peer.closedByService());

    vlqApiVersionEx api{};
    ASSERT_EQ(vlqQueryApiVersionEx(&api), 0);
    ASSERT_NE(api.version, 0);
    const std::string expected =
        kvz::format("  VRQ Library Version: %d.%d.%d.%d", api.version, api.release, api.level, api.subLevel);
    const std::string trace = kvztest::readFile(kestel.file("trace.txt"));
    EXPECT_NE(trace.find("\n" + expected + "\n  Program Library Version: 4.2.1.0\n"), std::string::npos)
        << trace;
}

}  // namespace
