// Whole jobs through the service's job loop, message by message: the scripted library peer
// opens the job with its InitMessage and answers every request from a table, the store of the
// embedded server checks the servers and the recorder stands in for Norvista.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "service/core/config-file.h"
#include "service/core/para.h"
#include "service/core/vornserver.h"
#include "tests/service/handlers/job-fixture.h"
#include "tests/support/wait.h"

using kvztest::LibraryPeer;
using Frame = LibraryPeer::Frame;

namespace {

// The tests check a job by the ordered frames its peer received. A test writes the profile and
// input lists, connects a peer, fills the answer table by message type and lets play() carry the
// job to its end; lines() then turns the frames into text that can be compared. Files the job has
// written are read after control_.reset(), which joins the job's thread. Tests with several cases
// call TearDown() and SetUp() between them, because a second job needs a fresh fixture.
const std::string P = okr_message_prefix();

// Helpers shared by the tests: frame text and counting, input files, and a backup answer that
// fails a chosen number of times.
class WholeJobTest : public kvztest::JobFixture {
  protected:
    // The frames of a job as text lines, the rates of the summary left out.
    static std::vector<std::string> lines(const std::vector<Frame>& frames) {
        std::vector<std::string> out = kvztest::describeFrames(frames);
        // The rates depend on how long the job ran, so the line is matched up to the point where
        // the numbers begin and replaced by one fixed word. That lets the tests compare a job's
        // ending exactly.
        for (std::string& f : out) {
            if (f.starts_with("log 161 " + P + "1215I: Average transmission rate was ")) f = "summary";
        }
        return out;
    }
    // Counts by prefix, so the end of the prefix matters: "backup 1 " with its last space does not
    // match a request with index 10.
    static size_t count(const std::vector<std::string>& got, const std::string& prefix) {
        return static_cast<size_t>(std::count_if(
            got.begin(), got.end(), [&](const std::string& f) { return f.starts_with(prefix); }));
    }

    // Five objects f1 (50 bytes) .. f5 (10 bytes) on two disks.
    void fiveObjectsOnTwoDisks() {
        objects({50, 40, 30, 20, 10});
        std::string sort;
        // The number after the path is i % 2: f1, f3 and f5 (90 bytes together) are on disk 1, f2
        // and f4 (60 bytes) on disk 0.
        for (int i = 1; i <= 5; ++i)
            sort += path("data/f" + std::to_string(i)) + " " + std::to_string(i % 2) + "\n";
        kvztest::writeFile(path("sort.lst"), sort);
    }

    // The configuration file with a version counter.
    void configFileVersion(int32_t version) {
        kestel::ZuqContents contents;
        contents.version = version;
        // The record carries the scrambled form of the password the embedded store accepts, so the
        // job can still log on with this file in place of the fixture's.
        contents.records.push_back(
            {"SRV1", kvz::scramblePassword(kvztest::TempStore::kPassword, kvz::kDefaultScrambleKey)});
        std::string bytes;
        ASSERT_TRUE(kestel::encodeZuq(contents, bytes));
        kvztest::writeFile(path("initSID.zuq"), bytes);
    }
    std::string fileBytes(const std::string& name) const {
        // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an
        // empty string, not an error.
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A Backup_OK for every request; a Backup_Err for the first `failures` of them.
    static LibraryPeer::Answer backupReplies(std::shared_ptr<int> failures) {
        // The count sits behind a shared pointer so that copies of the answer use up the same
        // failures. It counts requests, not objects: with one failure, the first request gets
        // Backup_Err and its repetition gets Backup_OK. Either way a request gets exactly one
        // reply, carrying its own index.
        return [failures](LibraryPeer& peer, const Frame& frame) {
            const int32_t index = LibraryPeer::decode<BackupMessage>(frame).getIdx();
            if (*failures > 0) {
                --*failures;
                Backup_Err_Message err;
                err.setIdx(index);
                peer.send(err);
                return;
            }
            Backup_OK_Message ok;
            ok.setIdx(index);
            peer.send(ok);
        };
    }
};

// With two sessions and two objects per request, five objects make three requests. The peer holds
// back its replies until requests 0 and 1 are both there, so the job gets on only if it sends the
// second without waiting for the first reply. The two rounds differ in the order of these replies.
TEST_F(WholeJobTest, ABackupKeepsBothSessionsBusyInEitherReplyOrder) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        if (reversed) {
            TearDown();
            SetUp();
        }
        writeProfile(kvztest::serverProfile(
            "MAX_SESSIONS 2\nMULTIPLEXING 2\nSORT_FILE " + path("sort.lst") + "\n", 2));
        fiveObjectsOnTwoDisks();
        LibraryPeer peer = connect();
        LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
        auto pending = std::make_shared<std::vector<int32_t>>();
        answers[BackupMessage::kType] = [pending, reversed](LibraryPeer& p, const Frame& frame) {
            const int32_t index = LibraryPeer::decode<BackupMessage>(frame).getIdx();
            // The first two requests are answered together, in the order of the row.
            if (index < 2) {
                pending->push_back(index);
                // No reply goes out for the first request alone; it stays in the list until its
                // partner arrives.
                if (pending->size() < 2) return;
            } else {
                pending->push_back(index);
            }
            // For requests 0 and 1 the reversed round replies 1, then 0. Request 2 is alone in the
            // list, so turning it round changes nothing.
            if (reversed) std::reverse(pending->begin(), pending->end());
            for (int32_t i : *pending) {
                Backup_OK_Message ok;
                ok.setIdx(i);
                p.send(ok);
            }
            // Without this, the reply to request 2 would send the indexes 0 and 1 a second time.
            pending->clear();
        };
        const std::vector<std::string> got = lines(peer.play(job(), answers));
        // One config frame, three requests, the summary and the stop make six. Stopping here on
        // fewer also keeps the index size() - 3 below from wrapping round.
        ASSERT_GE(got.size(), 6u) << ::testing::PrintToString(got);
        EXPECT_EQ(count(got, "config"), 1u);
        EXPECT_EQ(count(got, "backup "), 3u) << ::testing::PrintToString(got);
        // Summary and stop are the last two frames, so the third request is right before them. It
        // holds f5 alone, the object left over after two requests of two.
        const std::string third = got[got.size() - 3];
        EXPECT_TRUE(third.starts_with("backup 2 SRV1 DEFAULT ")) << third;
        EXPECT_TRUE(third.ends_with(" [" + path("data/f5") + ":10]")) << third;
        EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
                  (std::vector<std::string>{"summary", "stop 0"}));
        EXPECT_TRUE(peer.closedByService());

        // The stop record is the job's last; its connection may still be on its way to the recorder.
        size_t last = 0;
        ASSERT_TRUE(kvztest::waitUntil([&] {
            for (size_t i = 0; i < norvista_.connections(); ++i)
                if (norvista_.received(i).find("stop\n\n") != std::string::npos) {
                    last = i;
                    return true;
                }
            return false;
        }));
        const std::string records = norvista_.received(last);
        EXPECT_NE(records.find("dyn\n1.0\n"), std::string::npos);
        EXPECT_NE(records.find("agentinfo\n1.2\n"), std::string::npos);
        EXPECT_NE(records.find("stop\n\n"), std::string::npos);
    }
}

// A failed object is requested again until its fourth failure. One failure gives two requests, the
// warning [2] and the end code 1. Four failures give four requests, the warnings [2], [3] and [4],
// and then the object is reported lost and the job ends with 2.
TEST_F(WholeJobTest, FailedObjectsAreRetriedAndAreLostAtTheFourthFailure) {
    struct Case {
        const char* what;
        int failures;
        std::vector<std::string> ending;
    };
    // "%f" stands for the object's path, which depends on the fixture's directory and is filled in
    // once the case has been set up.
    const std::vector<Case> cases = {
        {"one failure", 1, {"summary", "stop 1"}},
        {"four failures", 4, {"log 150 %f", "summary", "stop 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp() for the first case; later cases need their own.
        if (&c != &cases.front()) {
            TearDown();
            SetUp();
        }
        writeProfile(kvztest::serverProfile("MAX_SESSIONS 1\n", 1));
        objects({10});
        const std::string f1 = path("data/f1");
        LibraryPeer peer = connect();
        LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
        answers[BackupMessage::kType] = backupReplies(std::make_shared<int>(c.failures));
        const std::vector<std::string> got = lines(peer.play(job(), answers));
        // Each failure: the retry warning and the same request again, under index 0.
        for (int retry = 2; retry <= std::min(c.failures + 1, 4); ++retry) {
            EXPECT_EQ(std::count(got.begin(), got.end(),
                                 "log 154 " + P + "1208W: The object '" + f1 + "' will be retried [" +
                                     std::to_string(retry) + "].\\n"),
                      1);
        }
        // The limit of 4 matters for the second case: 4 + 1 would be five requests, but no retry
        // follows the fourth failure.
        EXPECT_EQ(count(got, "backup 0 SRV1 "), static_cast<size_t>(std::min(c.failures + 1, 4)))
            << ::testing::PrintToString(got);
        // A retry keeps index 0 and does not take the next one.
        EXPECT_EQ(count(got, "backup 1 "), 0u);
        std::vector<std::string> ending = c.ending;
        for (std::string& e : ending) {
            if (e == "log 150 %f") e = "log 150 " + f1;
        }
        ASSERT_GE(got.size(), ending.size());
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(ending.size()), got.end()), ending);
        // The read/write error is logged once for the lost object, not once per failure.
        if (c.failures == 4) {
            EXPECT_EQ(count(got, "log 146 " + P + "1200E: Cannot read/write file: " + f1), 1u);
        }
    }
}

// The stored counter 11 becomes 12 with this job. Twelve less the ten versions to keep gives 2,
// the version the delete request must carry.
TEST_F(WholeJobTest, OldVersionsArePrunedBeforeTheStopAndTheCounterIsKept) {
    writeProfile(kvztest::serverProfile("MAX_SESSIONS 1\nMAX_VERSIONS 10\nBACKUPIDPREFIX KVZ___\n", 1));
    configFileVersion(11);
    objects({10, 20});
    LibraryPeer peer = connect();
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    answers[BackupMessage::kType] = LibraryPeer::replyIndex<BackupMessage, Backup_OK_Message>();
    DeleteMessage seen;
    // The request is kept whole, because its text line does not show the version or the prefix
    // that are checked below.
    answers[DeleteMessage::kType] = [&seen](LibraryPeer& p, const Frame& frame) {
        seen = LibraryPeer::decode<DeleteMessage>(frame);
        Delete_OK_Message ok;
        p.send(ok);
    };
    const std::vector<std::string> got = lines(peer.play(job(), answers));
    ASSERT_GE(got.size(), 4u);
    // The empty brackets mean that the request lists no backup ids: old backups are chosen by
    // version and prefix. It comes after the backups and before the summary.
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              (std::vector<std::string>{"delete SRV1 []", "summary", "stop 0"}));
    EXPECT_EQ(seen.getVersion(), 2);
    EXPECT_EQ(seen.getBackupIdPrefix(), u"KVZ___");
    EXPECT_EQ(seen.getNode(), u"NODE1");
    // Stop_OK kept the job's version counter.
    control_.reset();
    // The file is read after the job's thread has been joined, so the job can no longer be writing
    // it.
    const kestel::ZuqDecoded decoded = kestel::decodeZuq(fileBytes("initSID.zuq"));
    EXPECT_EQ(decoded.contents.version, 12);
}

// The list names ten objects without a backup id (#NULL), so the job must first inquire for them.
// It then restores them in two requests, of 8 and 2 parts.
TEST_F(WholeJobTest, ARestoreFindsItsObjectsAndRestoresThemInRequestsOfEight) {
    writeProfile(kvztest::serverProfile("MAX_SESSIONS 2\n", 2));
    std::string list;
    for (int i = 0; i < 10; ++i) list += "#NULL /data/f" + std::to_string(i) + " /target\n";
    kvztest::writeFile(path("in.lst"), list);
    LibraryPeer peer = connect();
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    answers[InquireMessage::kType] = [](LibraryPeer& p, const Frame& frame) {
        const InquireMessage m = LibraryPeer::decode<InquireMessage>(frame);
        // One InquiredMessage goes back for each part asked for, and a single Inquire_OK ends the
        // answer, however many parts there were.
        for (const ZOLT_FilePart& part : m.getParts()) {
            InquiredMessage found;
            found.setServer(m.getServer());
            // The same id is reported for all objects, so the split into two requests comes from
            // the limit of eight and not from differing backups.
            found.setBackupId(u"SAP___B412020000_SRV1@DEFAULT#000007 00001");
            found.setFilename(part.getFilename());
            found.setSize(10);
            p.send(found);
        }
        Inquire_OK_Message ok;
        p.send(ok);
    };
    std::vector<int32_t> partCounts, indexes;
    answers[RestoreMessage::kType] = [&](LibraryPeer& p, const Frame& frame) {
        const RestoreMessage m = LibraryPeer::decode<RestoreMessage>(frame);
        partCounts.push_back(m.getPartCount());
        indexes.push_back(m.getIdx());
        Restore_OK_Message ok;
        ok.setIdx(m.getIdx());
        p.send(ok);
    };
    kvztest::JobRequest request = job(u"restore");
    request.caller = u"BRRESTORE";
    const std::vector<std::string> got = lines(peer.play(request, answers));
    EXPECT_EQ(partCounts, (std::vector<int32_t>{8, 2}));
    EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(count(got, "restore-end "), 2u);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
              (std::vector<std::string>{"summary", "stop 0"}))
        << ::testing::PrintToString(got);
    // The recorder gets its data over its own connection, so the text is waited for instead of
    // looked up at once.
    EXPECT_TRUE(norvista_.waitForText(0, "stat\n")) << norvista_.received(0);
}

// The peer closes its connection on a backup request and replies nothing, so the job ends without
// a Stop_OK. It must still end cleanly towards the recorder and leave the configuration file as it
// was.
TEST_F(WholeJobTest, AConnectionThatClosesWithRequestsOutEndsTheJob) {
    writeProfile(kvztest::serverProfile("MAX_SESSIONS 2\n", 2));
    objects({10, 20, 30});
    // Taken before the job starts, to be compared byte for byte after its end.
    const std::string before = fileBytes("initSID.zuq");
    LibraryPeer peer = connect();
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    answers[BackupMessage::kType] = [](LibraryPeer& p, const Frame&) { p.close(); };
    peer.play(job(), answers, 1000);
    control_.reset();  // the job has ended: its thread is joined
    EXPECT_EQ(fileBytes("initSID.zuq"), before);
    ASSERT_TRUE(norvista_.waitClosed(0));  // the job's end closed its performance connection
    // Read after the connection has closed, so a second "fin" sent late in the job's end would be
    // counted too.
    const std::string records = norvista_.received(0);
    size_t fins = 0;
    for (size_t at = records.find("fin\n1.0\n"); at != std::string::npos;
         at = records.find("fin\n1.0\n", at + 1))
        ++fins;
    EXPECT_EQ(fins, 1u) << records;
}

}  // namespace

namespace {

// A profile of two servers: SRV1 and the unnamed block's, each of one session.
std::string twoServerProfile(const std::string& head) {
    // The second block gives no server name; the jobs below address it as DEFAULT_VORN_SERVER. Its
    // node is written in lower case here and reaches the peer as NODE2.
    return kvztest::serverProfile(head, 1) +
           "SERVER\n   VORNNODE node2\n   SESSIONS 1\n   BRBACKUPMGTCLASS default\n   BRARCHIVEMGTCLASS "
           "default\n";
}

// In the second round the unnamed server answers with an error. The job still ends with 0, stores
// the new password of SRV1 and keeps the old one of the other server.
TEST_F(WholeJobTest, APasswordJobAsksBothServersAndKeepsTheirPasswords) {
    for (bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails);
        if (secondFails) {
            TearDown();
            SetUp();
        }
        writeProfile(twoServerProfile("MAX_SESSIONS 2\nTRACE 70\nTRACEFILE " + path("trace.txt") + "\n"));
        // The old passwords differ from the new ones, so the check at the end can tell a kept
        // password from a replaced one.
        writeConfigFile({{"SRV1", "old-A"}, {"DEFAULT_VORN_SERVER", "old-B"}});
        LibraryPeer peer = connect();
        LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
        answers[PasswordMessage::kType] = [secondFails](LibraryPeer& p, const Frame& frame) {
            const PasswordMessage m = LibraryPeer::decode<PasswordMessage>(frame);
            if (m.getServer() != u"SRV1" && secondFails) {
                Password_Err_Message err;
                p.send(err);
                return;
            }
            Password_OK_Message ok;
            ok.setVornserver(m.getServer());
            ok.setPassword(m.getServer() == u"SRV1" ? u"new-A" : u"new-B");
            p.send(ok);
        };
        const std::vector<std::string> got = lines(peer.play(job(u"password"), answers));
        EXPECT_EQ(count(got, "password "), 2u) << ::testing::PrintToString(got);
        EXPECT_EQ(count(got, "password SRV1 NODE1"), 1u);
        EXPECT_EQ(count(got, "password DEFAULT_VORN_SERVER NODE2"), 1u);
        EXPECT_EQ(got.back(), "stop 0");
        control_.reset();

        // A separate Para loads the file the way a later job would. It needs both servers in its
        // list before loading, since the passwords are asked for by server name.
        kestel::Para reader{std::u16string()};
        reader.parameter.configfile = wpath("initSID.zuq");
        for (const char* name : {"SRV1", "DEFAULT_VORN_SERVER"})
            reader.parameter.servers.push_back(std::make_unique<kestel::Vornserver>(std::string_view(name)));
        ASSERT_EQ(reader.loadzuqfile(), 0);
        EXPECT_EQ(reader.getVornPassword(u"SRV1"), u"new-A");
        EXPECT_EQ(reader.getVornPassword(u"DEFAULT_VORN_SERVER"), secondFails ? u"old-B" : u"new-B");

        const std::string trace = fileBytes("trace.txt");
        // The asterisks prove that masked text did reach the trace. Without this check the two
        // below would also pass on an empty trace.
        EXPECT_NE(trace.find("********"), std::string::npos);
        EXPECT_EQ(trace.find("new-A"), std::string::npos);
        EXPECT_EQ(trace.find("new-B"), std::string::npos);
    }
}

}  // namespace

namespace {

// Both servers get the same list of ids. The error from SRV1 neither keeps the job from asking the
// second server nor changes the end code 0.
TEST_F(WholeJobTest, ADeleteJobWalksBothServersAndGoesOnAfterAnError) {
    const std::filesystem::path storeDir = std::filesystem::path(store_.option_file()).parent_path();
    // The second server name needs its own option file beside the first. It points to the same
    // store directory, so both names lead to one store, where NODE2 is added as the second node.
    kvztest::writeFile((storeDir / "DEFAULT_VORN_SERVER.opt").string(),
                       "SERVERNAME DEFAULT_VORN_SERVER\nSTOREDIR " + store_.store_dir() + "\n");
    store_.add_node("NODE2", kvztest::TempStore::kPassword);
    writeProfile(twoServerProfile("MAX_SESSIONS 2\n"));
    writeConfigFile(
        {{"SRV1", kvztest::TempStore::kPassword}, {"DEFAULT_VORN_SERVER", kvztest::TempStore::kPassword}});
    // The list repeats one id and has an extra word after another. The requests expected below
    // carry two ids: the repeated one goes out once, and the extra word is dropped.
    kvztest::writeFile(path("in.lst"), "SAP___B412010000\nSAP___B412020000 x\nSAP___B412010000\n");
    LibraryPeer peer = connect();
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    answers[DeleteMessage::kType] = [](LibraryPeer& p, const Frame& frame) {
        if (LibraryPeer::decode<DeleteMessage>(frame).getServer() == u"SRV1") {
            Delete_Err_Message err;
            err.setText(u"cannot delete");
            p.send(err);
        } else {
            // The successful answer comes in two steps, a DeletedMessage and then the Delete_OK
            // that ends it; the error for SRV1 ends its request by itself.
            DeletedMessage deleted;
            p.send(deleted);
            Delete_OK_Message ok;
            p.send(ok);
        }
    };
    const std::vector<std::string> got = lines(peer.play(job(u"delete"), answers));
    EXPECT_EQ(count(got, "delete SRV1 [SAP___B412010000 SAP___B412020000]"), 1u)
        << ::testing::PrintToString(got);
    EXPECT_EQ(count(got, "delete DEFAULT_VORN_SERVER [SAP___B412010000 SAP___B412020000]"), 1u);
    EXPECT_EQ(got.back(), "stop 0");
}

}  // namespace
