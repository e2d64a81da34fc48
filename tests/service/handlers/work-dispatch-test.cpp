// The work that follows Config_OK, by function and interface, through the service's job loop:
// the library peer opens the job, answers the ConfigMessage with Config_OK and checks the
// first requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/password-scramble.h"
#include "service/core/config-file.h"
#include "tests/service/handlers/job-fixture.h"
#include "tests/support/text-count.h"

using kvztest::dialogue;
using kvztest::JobRequest;
using kvztest::LibraryPeer;

namespace {

// Expected texts join this to a message number, as in P + "1215I", so they hold whatever prefix
// the catalogue returns.
const std::string P = okr_message_prefix();

// One row of the table below. The loop writes the profile, lets `arrange` change the files or the
// request, opens the job and compares the dialogue.
struct DispatchCase {
    const char* what;
    std::string profileHead;  // lines before the server
    // Runs after the profile and the configuration file are written and before the job opens, so
    // it may still write input files or change any field of the request.
    std::function<void(kvztest::JobFixture&, JobRequest&)> arrange;
    // May hold two placeholders that the loop fills in: the backup id "B412151200_" and the input
    // file "<in.lst>".
    std::vector<std::string> expected;  // after the ConfigMessage
};

class WorkDispatchTest : public kvztest::JobFixture {
  public:
    // Plays one job with the basic answers, which leave the file backups below at their first
    // requests. The peer is local, so it is gone when the frames are returned.
    std::vector<LibraryPeer::Frame> open(const JobRequest& request, int32_t number = 1) {
        LibraryPeer peer = connect(number);
        LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
        return peer.play(request, answers, 1000);
    }
    // The dialogue after the ConfigMessage.
    static std::vector<std::string> afterConfig(const std::vector<LibraryPeer::Frame>& frames) {
        std::vector<std::string> all = dialogue(frames);
        // A dialogue without a "config" entry comes back whole, so a job that failed before its
        // ConfigMessage shows what it did send instead of an empty list.
        auto config = std::find(all.begin(), all.end(), "config");
        return config == all.end() ? all : std::vector<std::string>(config + 1, all.end());
    }
};

TEST_F(WorkDispatchTest, FirstRequestsByFunctionAndInterface) {
    // An object as the dialogue prints it: f(5, 50) is the path of data/f5 followed by ":50".
    // Objects are numbered from 1 in the order their sizes are given.
    auto f = [this](int n, int size) {
        return path("data/f" + std::to_string(n)) + ":" + std::to_string(size);
    };
    // The id is written for minute 00 and replaced later. `sequence` is the part after "#": for a
    // file backup "070" and the index in at least three digits, so index 1 gives 070001; an
    // archive backup has "075" in its place.
    auto backup = [](int index, const std::string& sequence, const std::string& parts) {
        return "backup " + std::to_string(index) + " SRV1 DEFAULT SAP___B412151200_SRV1@DEFAULT#" + sequence +
               " [" + parts + "]";
    };
    // The order of the rows matters: row n runs at minute n, counted from 0, and a backup's id
    // must be greater than that of the backup before it.
    const DispatchCase cases[] = {
        {"three sessions of two objects",
         "MAX_SESSIONS 3\nMULTIPLEXING 2\n",
         [](kvztest::JobFixture& f, JobRequest&) {
             // Two objects go into a request, the largest first: 50 with 40, 30 with 20, and 10
             // alone in the third session.
             f.objects({10, 20, 30, 40, 50});
         },
         {backup(0, "070000 00000", f(5, 50) + " " + f(4, 40)),
          backup(1, "070001 00000", f(3, 30) + " " + f(2, 20)), backup(2, "070002 00000", f(1, 10))}},
        {"BRARCHIVE: one object a request",
         "MAX_SESSIONS 3\nMULTIPLEXING 2\n",
         [](kvztest::JobFixture& f, JobRequest& r) {
             // The same five objects and MULTIPLEXING 2, but an archive request carries a single
             // object. The three sessions take 50, 40 and 30; the objects of 20 and 10 get no
             // request yet.
             f.objects({10, 20, 30, 40, 50});
             r.caller = u"BRARCHIVE";
             r.backupMode = u"ARCHIVE";
         },
         {backup(0, "075000 1.COPY 00000", f(5, 50)), backup(1, "075001 1.COPY 00000", f(4, 40)),
          backup(2, "075002 1.COPY 00000", f(3, 30))}},
        {"an OLD request: one object a request",
         "MAX_SESSIONS 3\nMULTIPLEXING 2\n",
         [](kvztest::JobFixture& f, JobRequest& r) {
             // OLD has the same effect on the grouping as BRARCHIVE, while the sequence stays that
             // of a file backup (070, no copy number).
             f.objects({10, 20, 30, 40, 50});
             r.request = u"OLD";
         },
         {backup(0, "070000 00000", f(5, 50)), backup(1, "070001 00000", f(4, 40)),
          backup(2, "070002 00000", f(3, 30))}},
        {"two objects: one request",
         "MAX_SESSIONS 3\nMULTIPLEXING 2\n",
         [](kvztest::JobFixture& f, JobRequest&) {
             // Both objects fit into the first request, so the second and third session are not
             // opened although the profile allows them.
             f.objects({10, 20});
         },
         {backup(0, "070000 00000", f(2, 20) + " " + f(1, 10))}},
        {"inquiry",
         "MAX_SESSIONS 1\n",
         [](kvztest::JobFixture& f, JobRequest& r) {
             // The #NULL line names no backup, so its object is asked for with the bare prefix. In
             // the second line the id is cut to 16 characters: SAP___B4121512001234 becomes
             // SAP___B412151200.
             kvztest::writeFile(f.path("in.lst"), "#NULL /data/a\nSAP___B4121512001234 /data/b /target\n");
             r.function = u"inquire";
         },
         {"inquire -1 SRV1 [/data/a|SAP___| /data/b|SAP___B412151200|]"}},
        {"delete",
         "MAX_SESSIONS 1\n",
         [](kvztest::JobFixture& f, JobRequest& r) {
             // Covers a line with a file name after the id, a repeated id, an empty line and one
             // of blanks. Two ids remain, in the order they first appear, and the file name causes
             // a single message 343.
             kvztest::writeFile(f.path("in.lst"),
                                "SAP___B412151200 one\nSAP___B412151200\n\n   \nSAP___B412151111\n");
             r.function = u"delete";
         },
         {"log 343 " + P +
              "1233I: A delete takes the whole backup of each backup id: the file names after the ids in the "
              "delete list '<in.lst>' (the first in line 'SAP___B412151200 one') are not looked at, and "
              "every "
              "file of those backups is deleted.\\n",
          "delete SRV1 [SAP___B412151200 SAP___B412151111]"}},
        {"delete without its list",
         "MAX_SESSIONS 1\n",
         [](kvztest::JobFixture&, JobRequest& r) {
             r.function = u"delete";
             // Points the request at a file that does not exist. The job reports it and stops with
             // 2 without sending a delete request.
             r.inFile += u".missing";
         },
         {"errorp 2 " + P + "1210E: Input file not found or not accessible: '" + path("in.lst.missing") +
              "'.\\n",
          "stop 2"}},
        {"unknown function",
         "MAX_SESSIONS 1\n",
         [](kvztest::JobFixture&, JobRequest& r) { r.function = u"frob"; },
         {"errorp 2 unknown function", "stop 2"}},
        {"unknown interface",
         "MAX_SESSIONS 1\n",
         [](kvztest::JobFixture& f, JobRequest& r) {
             // The backup function is known here, and its interface is not: the job still writes
             // the transmission rate before its stop, which the unknown function above does not.
             f.objects({10});
             r.db = u"ODBC";
         },
         {"errorp 2 unknown interface",
          "log 161 " + P + "1215I: Average transmission rate was 0.000 GB/h (0.000 MB/sec).\\n", "stop 2"}},
    };
    // The cases back up the same files, each a minute after the one before. Every file backup
    // takes an id of its own from the program's one record, which earlier tests have used too:
    // the id is the case's minute's or a later one, and greater than the case's before.
    int minute = 0;
    // Empty at first, so the first id found is greater. Rows without a backup request leave it as
    // it is.
    std::string previous;
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeProfile(kvztest::serverProfile(c.profileHead));
        // Written anew for each row, so a row does not depend on what the job before it left in
        // the file.
        writeConfigFile({{"SRV1", kvztest::TempStore::kPassword}});
        JobRequest request = job();
        c.arrange(*this, request);
        // Must come before the job opens, since the id is made from the clock at that time.
        clock_.setWall(kvztest::jobTime() + std::chrono::minutes(minute));
        const auto frames = open(request);
        const std::vector<std::string> got = afterConfig(frames);
        // The id the clock alone would give: minute 3 makes B412151203. It is a lower bound,
        // because ids handed out earlier can push the real one to a later minute.
        const std::string clockId = "B4121512" + std::string(minute < 10 ? "0" : "") + std::to_string(minute);
        std::string id = clockId;
        // Takes the id from the first backup request; the job's other requests carry the same one.
        // The check for "backup " passes over the inquire and delete lines, whose ids come from
        // the input file. Without a backup request, `id` stays the clock's.
        for (const std::string& line : got) {
            const size_t at = line.find("SAP___B4");
            if (line.starts_with("backup ") && at != std::string::npos) {
                // Skips the six characters of "SAP___" and takes the ten of the stamp, such as
                // B412151203.
                id = line.substr(at + 6, 10);
                EXPECT_GE(id, clockId);
                EXPECT_GT(id, previous);
                previous = id;
                break;
            }
        }
        std::vector<std::string> expected = c.expected;
        for (std::string& line : expected) {
            if (const size_t at = line.find("<in.lst>"); at != std::string::npos)
                line.replace(at, 8, path("in.lst"));
            // The underscore in the search limits this to ids followed by a server name; the ids
            // of the inquiry and delete rows, followed by other characters, stay. The search goes
            // on 11 characters later, past the replacement: at minute 0 the new text can equal the
            // old one and would be found again without end.
            for (size_t at = line.find("B412151200_"); at != std::string::npos;
                 at = line.find("B412151200_", at + 11))
                line.replace(at, 11, id + "_");
        }
        EXPECT_EQ(got, expected);
        ++minute;
    }
}

// A database backup through the vendor interface: one request of one object named by the job
// description, under the job's own index range; its performance record counts sessions from 1.
TEST_F(WorkDispatchTest, BlapiBackupIsOneRequestInTheJobsIndexRange) {
    JobRequest request = job();
    request.db = u"BLAPI";
    // With no input file, the request's one object is the job description, with size 0.
    request.inFile.clear();
    const auto frames = open(request, 2);
    // The index starts at 20000 on this connection, and the sequence carries it in full after
    // "070": 07020000.
    EXPECT_EQ(afterConfig(frames), (std::vector<std::string>{"backup 20000 SRV1 DEFAULT "
                                                             "SAP___B412151200_SRV1@DEFAULT#07020000 00000 "
                                                             "[job description:0]"}));
    // The session number in the record is 1 even though the request's index is 20000.
    EXPECT_TRUE(norvista_.waitForText(0, "agentinfo\n1.2\n1\nstart\n")) << norvista_.received(0);
}

// The library goes away after Config_OK: the job ends with one "fin" record and leaves the
// configuration file as it was; the service serves the next job.
TEST_F(WorkDispatchTest, ALostConnectionEndsTheJobQuietly) {
    writeConfigFile({{"SRV1", kvztest::TempStore::kPassword}, {"OLD", "kept"}});
    // The whole file is compared byte for byte at the end, so a rewrite that changed either record
    // would show.
    const std::string configBefore = kvztest::readFile(path("initSID.zuq"));
    objects({10, 20, 30});
    {
        LibraryPeer peer = connect(1);
        // Just the ConfigMessage has an answer, so the three backup requests are still open when
        // the peer closes. The count makes sure of that: without open requests the test would show
        // the end of an idle job.
        const auto frames =
            peer.play(job(), {{ConfigMessage::kType, LibraryPeer::reply<Config_OK_Message>()}}, 1000);
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [](const auto& f) { return f.type == BackupMessage::kType; }),
                  3);
        peer.close();
    }
    // The records are complete once this connection has closed; counting earlier could miss a
    // second "fin".
    ASSERT_TRUE(norvista_.waitClosed(0));
    const std::string records = norvista_.received(0);
    size_t fins = 0;
    for (size_t at = records.find("fin\n1.0\n"); at != std::string::npos;
         at = records.find("fin\n1.0\n", at + 1))
        ++fins;
    EXPECT_EQ(fins, 1u) << records;
    EXPECT_EQ(kvztest::readFile(path("initSID.zuq")), configBefore);

    LibraryPeer next = connect(2);
    // A version job needs no answers at all. Its full dialogue is compared, not just the part
    // after the ConfigMessage, so nothing may follow "config".
    const auto frames = next.play(job(u"version"), {}, 1000);
    EXPECT_EQ(dialogue(frames), std::vector<std::string>{"config"});
}

// Whole jobs with the library's replies: the configuration file keeps what the job learnt.
TEST_F(WorkDispatchTest, WholeJobsWithTheirReplies) {
    // Five objects at two a request make three requests, one for each session allowed.
    writeProfile(kvztest::serverProfile("MAX_SESSIONS 3\nMULTIPLEXING 2\nTRACE 50\n"));
    objects({10, 20, 30, 40, 50});
    LibraryPeer::Answers answers = LibraryPeer::basicAnswers();
    // With its backup requests answered, the job runs on to its StopMessage, unlike the file
    // backups of the first test.
    answers[BackupMessage::kType] = LibraryPeer::replyIndex<BackupMessage, Backup_OK_Message>();
    {
        LibraryPeer peer = connect(1);
        JobRequest request = job();
        request.traceFile = wpath("backup-trace.txt");
        const std::vector<std::string> seen = afterConfig(peer.play(request, answers, 10000));
        // An assertion, because the lines below index the five entries directly.
        ASSERT_EQ(seen.size(), 5u);
        // rfind with position 0 matches at the start of the text alone. Ids and object lists are
        // left to the first test.
        EXPECT_EQ(seen[0].rfind("backup 0 ", 0), 0u);
        EXPECT_EQ(seen[1].rfind("backup 1 ", 0), 0u);
        EXPECT_EQ(seen[2].rfind("backup 2 ", 0), 0u);
        EXPECT_EQ(seen[3],
                  "log 161 " + P + "1215I: Average transmission rate was 0.000 GB/h (0.000 MB/sec).\\n");
        EXPECT_EQ(seen[4], "stop 0");
        EXPECT_TRUE(peer.closedByService());
    }
    // Added for the second job. The reply repeats the server name from the request, so the new
    // password is filed under the server that was asked.
    answers[PasswordMessage::kType] = [](LibraryPeer& peer, const LibraryPeer::Frame& frame) {
        Password_OK_Message ok;
        ok.setServer(LibraryPeer::decode<PasswordMessage>(frame).getServer());
        ok.setPassword(u"n3w-Secret");
        peer.send(ok);
    };
    {
        LibraryPeer peer = connect(2);
        EXPECT_EQ(afterConfig(peer.play(job(u"password"), answers, 10000)),
                  (std::vector<std::string>{"password SRV1 NODE1", "stop 0"}));
        EXPECT_TRUE(peer.closedByService());
    }
    control_.reset();
    const std::string trace = kvztest::readFile(path("backup-trace.txt"));
    EXPECT_EQ(kvztest::occurrences(trace, "==============================BackupMessage"), 3u);
    EXPECT_EQ(kvztest::occurrences(trace, "==============================Backup_OK_Message"), 3u);
    // Two jobs have stopped by now and the trace shows one Stop_OK: the second job wrote nothing
    // into the first one's trace file.
    EXPECT_EQ(kvztest::occurrences(trace, "==============================Stop_OK_Message"), 1u);
    EXPECT_EQ(trace.find(kvztest::TempStore::kPassword), std::string::npos);
    const kestel::ZuqDecoded decoded = kestel::decodeZuq(kvztest::readFile(path("initSID.zuq")));
    // A single record, checked before it is indexed. It holds the password scrambled; scrambling
    // it again with the default key gives the plain text back.
    ASSERT_EQ(decoded.contents.records.size(), 1u);
    EXPECT_EQ(kvz::scramblePassword(decoded.contents.records[0].password, kvz::kDefaultScrambleKey),
              "n3w-Secret");
}

// Backup sessions that find no server, no class or no object: nothing stays in work.
struct SessionCase {
    const char* what;
    int32_t maxSessions;
    int32_t serverSessions;  // -1: no server at all
    // False takes the first class of the first server away, so such a row needs a server:
    // serverSessions must be 0 or more.
    bool classAvailable;
    int objects;
    std::vector<std::string> expected;
    int32_t inWork;   // objects in state 6 afterwards
    int32_t waiting;  // objects waiting (state 5) afterwards
};

// These tests deliver the Config_OK to the job themselves and read what it sent from sent(), where
// the tests above talk to the service through a peer.
class SessionOpeningTest : public kvztest::DirectJob {};

TEST_F(SessionOpeningTest, NoServerClassOrObject) {
    // Sent at the end of a backup even when nothing was saved; the rates are then zero.
    const std::string summary =
        "log 161 " + P + "1215I: Average transmission rate was 0.000 GB/h (0.000 MB/sec).\\n";
    auto lost = [](int n) { return "log 150 /data/o" + std::to_string(n); };
    // One digit of index after "07000", enough for indexes 0 to 9. The object's size is the 10
    // given to waitingObjects below.
    auto request = [](int index, int object) {
        return "backup " + std::to_string(index) + " SRV1 DEFAULT SAP___B412151200_SRV1@DEFAULT#07000" +
               std::to_string(index) + " 00000 [/data/o" + std::to_string(object) + ":10]";
    };
    // Objects that find no session are each reported lost and the job stops with 2. Having no
    // objects is no failure: the job stops with 0.
    const SessionCase cases[] = {
        {"no server", 3, -1, true, 2, {lost(1), lost(2), summary, "stop 2"}, 0, 0},
        {"no free session", 3, 0, true, 2, {lost(1), lost(2), summary, "stop 2"}, 0, 0},
        {"no class left", 3, 2, false, 2, {lost(1), lost(2), summary, "stop 2"}, 0, 0},
        {"no object", 3, 3, true, 0, {summary, "stop 0"}, 0, 0},
        {"no session", 0, 3, true, 2, {lost(1), lost(2), summary, "stop 2"}, 0, 0},
        // A later session without a server: the sessions opened go on, the rest waits for them.
        {"one server session for three", 3, 1, true, 3, {request(0, 1)}, 1, 2},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one job, so what a row leaves behind is cleared here. A stop_sent still
        // set would keep the next Config_OK from starting anything, and an rc of 2 could reach the
        // "no object" row, which expects "stop 0".
        para_->parameter.servers.clear();
        para_->backup_list.clear();
        para_->stop_sent = 0;
        para_->rc = 0;
        para_->sessions = 0;
        para_->total_bytes = 0;
        para_->stream_index = 0;
        para_->parameter.max_sessions = c.maxSessions;
        // A count of -1 leaves the server list empty; 0 adds a server that has no session free.
        // Both end in lost objects, by different ways.
        if (c.serverSessions >= 0) server(u"SRV1", c.serverSessions, {u"DEFAULT"});
        if (!c.classAvailable) para_->parameter.servers[0]->backup_classes[0]->available = 0;
        waitingObjects(c.objects, 10);
        // The result is 0 even where no session could be opened: the failure is told by the
        // messages sent and by the stop's code.
        ASSERT_EQ(deliver(Config_OK_Message()), 0);
        EXPECT_EQ(sent(), c.expected);
        EXPECT_EQ(countInState(kestel::STATE_IN_BACKUP), c.inWork);
        EXPECT_EQ(countInState(kestel::STATE_WAITING_BACKUP), c.waiting);
        // Sessions and objects in work agree because a request carries one object here; with
        // several objects a request they would differ.
        EXPECT_EQ(para_->getsessions(), c.inWork);
    }
}

// Once the job's StopMessage has gone out, a Config_OK starts nothing.
TEST_F(SessionOpeningTest, NothingAfterTheStop) {
    // A server with free sessions and two waiting objects: without the stop, this Config_OK would
    // send requests.
    server(u"SRV1", 3);
    waitingObjects(2);
    para_->sendStop(0);
    // Reading takes the StopMessage out, so the last check sees just what the Config_OK added.
    sent();
    ASSERT_EQ(deliver(Config_OK_Message()), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

}  // namespace
