// The backup dialogue after the first requests: Backup_OK and Backup_Err on a job set up as its
// opening leaves it, the library's end a scripted peer.
#include "service/handlers/backup-reply-handlers.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "framework/text/format.h"
#include "tests/service/handlers/reply-dialogue-fixture.h"
#include "tests/support/wait.h"

using kestel::Fileinfo;
using kvztest::LibraryPeer;
using replytest::P;

namespace {

// Stands in for the opening of a backup. backupJob makes the files and the job, firstRequest marks
// objects as being on their way without sending anything, and the replies given afterwards set the
// handlers going. What the handlers send is read at the peer.
class BackupDialogueTest : public replytest::JobTest {
  protected:
    // A backup job of these files (name, bytes, disk group), with the profile's head lines.
    void backupJob(const std::string& head, const std::vector<std::tuple<std::string, size_t, int>>& files,
                   const std::vector<replytest::ServerSpec>& servers = {{"SRV1"}}) {
        std::vector<std::string> list;
        std::ofstream sort(dir_ / "sort.lst");
        for (const auto& [name, bytes, disk] : files) {
            list.push_back(dataFile(name, bytes));
            sort << list.back() << " " << disk << "\n";
        }
        // Closed before the job is opened, so that the disk groups are on disk when the file is
        // read.
        sort.close();
        std::vector<std::pair<std::string, std::string>> passwords;
        for (const auto& s : servers) passwords.push_back({s.name, kvztest::TempStore::kPassword});
        // The counter must be written before the job opens: the job's version is this value plus
        // one.
        configFile(version_, passwords);
        open(replytest::Caller{},
             profile("SORT_FILE " + (dir_ / "sort.lst").string() + "\n" + head, servers));
        // The return value is the number of objects taken, so a file that was not accepted is
        // noticed here.
        ASSERT_EQ(para_->readbackupfile(inputList(list)), static_cast<int32_t>(files.size()));
    }

    // The first request of a session as the opening sends it; its index. The objects' names go
    // to `names`.
    int32_t firstRequest(int32_t session, std::vector<std::u16string>* names = nullptr) {
        kestel::Para& p = *para_;
        // One slot for each object a request may carry, which MULTIPLEXING sets. Only the first n
        // are filled.
        std::vector<Fileinfo> slots(static_cast<size_t>(p.getMultiplexedFiles()));
        const int32_t n = p.getNextFiles(std::span<Fileinfo>(slots), u"", u"", session, -1);
        EXPECT_GT(n, 0);
        std::u16string server, mgmtclass;
        // The copy number of the first object picks server and class, and the pair is then
        // assigned to all n objects of the request.
        EXPECT_TRUE(p.getServerAndMgmtclass(server, mgmtclass, slots[0].copy));
        p.assignServerAndMgmtclass(std::span<const Fileinfo>(slots), n, session, server, mgmtclass);
        for (int32_t i = 0; i < n && names != nullptr; ++i)
            names->push_back(slots[static_cast<size_t>(i)].getfilename());
        // The session counts as busy from here on, as if the request had gone out. The index is
        // returned before it moves on, so the first call gives 0 and the second 1.
        ++p.sessions;
        return p.stream_index++;
    }

    // Compares full paths. -1 stands for an object that is not in the list.
    int32_t state(const std::string& name) const {
        for (const auto& r : para_->backup_list)
            if (kvz::narrow(r->getfilename()) == (dir_ / name).string()) return r->state;
        return -1;
    }

    static std::vector<std::u16string> partNames(const BackupMessage& m) {
        std::vector<std::u16string> names;
        for (const ZOLT_FilePart& part : m.getParts()) names.push_back(part.getFilename());
        return names;
    }

    // The sequence part of a description with this index: the start's seconds, the kind (0),
    // the index, the version.
    std::u16string description(int32_t index) const {
        std::tm start{};
        localtime_r(&para_->start_time, &start);
        // With a start at second 7, index 2 and version 1 this gives "#070002 00001".
        return kvz::wformat(u"#%02d0%03d %05d", start.tm_sec, index, para_->parameter.akt_version);
    }

    int32_t version_ = 0;
};

// Two sessions with two objects each take four files, so exactly one request, for the 100 bytes of
// f5, is left to follow.
const std::vector<std::tuple<std::string, size_t, int>> kFiveFiles = {
    {"f1", 500, 1}, {"f2", 400, 2}, {"f3", 300, 1}, {"f4", 200, 2}, {"f5", 100, 1}};

TEST_F(BackupDialogueTest, EachBackupOkKeepsItsSessionBusyUntilTheLastEndsTheJob) {
    // Replies in either order: the first answered session gets the fifth file.
    const std::vector<std::vector<int32_t>> orders = {{0, 1, 2}, {1, 0, 2}};
    for (const std::vector<int32_t>& order : orders) {
        SCOPED_TRACE(order[0]);
        // Compares addresses, so the job is set up anew for the second order only; the fixture is
        // fresh for the first.
        if (&order != &*orders.begin()) fresh();
        backupJob("MAX_SESSIONS 2\nMULTIPLEXING 2\n", kFiveFiles);
        std::vector<std::u16string> names;
        ASSERT_EQ(firstRequest(1, &names), 0);
        ASSERT_EQ(firstRequest(2, &names), 1);
        // Request 0 belongs to session 1 and request 1 to session 2.
        const int32_t firstSession = order[0] + 1;

        replyIdx<Backup_OK_Message>(order[0]);
        const BackupMessage next = peer_->expect<BackupMessage>();
        EXPECT_EQ(next.getIdx(), 2);
        EXPECT_EQ(next.getServer(), u"SRV1");
        EXPECT_EQ(next.getNode(), u"NODE1");
        EXPECT_EQ(next.getPassword(), kvztest::TempStore::kPassword16);
        EXPECT_EQ(next.getMgmtClass(), u"DEFAULT");
        EXPECT_EQ(next.getDescription(), para_->parameter.bid + u"_SRV1@DEFAULT" + description(2));
        ASSERT_EQ(next.getPartCount(), 1);
        EXPECT_EQ(next.getParts()[0].getIndex(), 0);
        EXPECT_EQ(next.getParts()[0].getSize(), 100);
        for (const std::u16string& n : partNames(next)) names.push_back(n);
        // The three requests together carry five different names, so no object went out twice.
        EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()).size(), 5u);
        EXPECT_EQ(para_->stream_index, 3);
        // The answered session took the next request at once, so the number of busy sessions does
        // not fall.
        EXPECT_EQ(para_->getsessions(), 2);
        for (const auto& r : para_->backup_list) {
            if (r->request_index == 2) {
                EXPECT_EQ(r->session, firstSession);
            }
        }

        // The same reply again changes nothing.
        replyIdx<Backup_OK_Message>(order[0]);
        // The objects of this request are already saved. If the reply were counted again, a
        // session would be ended twice and the job could stop too early.
        EXPECT_TRUE(frames().empty());
        EXPECT_EQ(para_->getsessions(), 2);

        // Nothing is left to hand out, so this session ends. The job waits, because request 2 is
        // still out.
        replyIdx<Backup_OK_Message>(order[1]);  // the other session ends, the job goes on
        EXPECT_TRUE(frames().empty());
        replyIdx<Backup_OK_Message>(order[2]);
        EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 0"}));
        EXPECT_EQ(para_->countFilesInState(kestel::STATE_SAVED), 5);
        EXPECT_EQ(para_->rc, 0);

        const std::string records = norvista();
        EXPECT_NE(records.find("dyn\n1.0\n"), std::string::npos);
        EXPECT_NE(records.find("agentinfo\n1.2\n" + std::to_string(firstSession) + "\nstart\n"),
                  std::string::npos);
        // The sessions are 1 and 2, so 3 minus one of them is the other. That one stops first, and
        // the records must end with the stop of the session that carried the fifth file.
        EXPECT_NE(records.find("agentinfo\n1.0\n" + std::to_string(3 - firstSession) + "\nstop\n\n"),
                  std::string::npos);
        EXPECT_TRUE(records.ends_with("agentinfo\n1.0\n" + std::to_string(firstSession) + "\nstop\n\n"))
            << records;
        EXPECT_NE(trace().find("Backup_OK for request " + std::to_string(order[0]) +
                               ", which no object in work carries: ignored"),
                  std::string::npos);
    }
}

TEST_F(BackupDialogueTest, AFailedRequestGoesOutAgainUnderItsIndexUntilTheObjectIsLost) {
    backupJob("MAX_SESSIONS 1\nMULTIPLEXING 1\nEXITONERROR 5\n", {{"only", 10, 1}});
    const std::string name = (dir_ / "only").string();
    ASSERT_EQ(firstRequest(1), 0);
    // The first sending counts as attempt 1, so the warnings count from 2. After attempt 4 the
    // next error gives the object up.
    for (int retry = 2; retry <= 4; ++retry) {
        SCOPED_TRACE(retry);
        replyIdx<Backup_Err_Message>(0);
        const std::vector<LibraryPeer::Frame> got = peer_->all(100);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(kvztest::describeFrame(got[0]), "log 154 " + P + "1208W: The object '" + name +
                                                      "' will be retried [" + std::to_string(retry) +
                                                      "].\\n");
        const BackupMessage again = LibraryPeer::decode<BackupMessage>(got[1]);
        // A retry keeps index 0 and with it the description, and stream_index stays at 1. Only new
        // requests use up an index.
        EXPECT_EQ(again.getIdx(), 0);
        EXPECT_EQ(again.getDescription(), para_->parameter.bid + u"_SRV1@DEFAULT" + description(0));
        EXPECT_EQ(partNames(again), std::vector<std::u16string>{kvz::widen(name)});
        EXPECT_EQ(para_->stream_index, 1);
        // The retry warning alone raises the return code to 1.
        EXPECT_EQ(para_->rc, 1);
    }
    replyIdx<Backup_Err_Message>(0);
    // The fourth error loses the object. Nothing else is out or waiting, so the job ends in the
    // same step, now with 2.
    EXPECT_EQ(frames(),
              (std::vector<std::string>{"log 146 " + P + "1200E: Cannot read/write file: " + name + ".\\n",
                                        "log 150 " + name, "summary", "stop 2"}));  // named once
    EXPECT_EQ(state("only"), kestel::STATE_LOST);
}

TEST_F(BackupDialogueTest, PastTheErrorLimitTheJobStopsAtOnceAndNothingFollows) {
    // Without retries each error loses its object at once, and the limit of 0 lets one lost object
    // pass but not the second.
    backupJob("MAX_SESSIONS 2\nMULTIPLEXING 1\nFILE_RETRIES 0\nEXITONERROR 0\n",
              {{"a", 30, 1}, {"b", 20, 2}, {"c", 10, 1}});
    ASSERT_EQ(firstRequest(1), 0);
    ASSERT_EQ(firstRequest(2), 1);
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(), c = (dir_ / "c").string();

    replyIdx<Backup_Err_Message>(0);  // the first lost object: within the limit, c goes out
    std::vector<std::string> got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "log 146 " + P + "1200E: Cannot read/write file: " + a + ".\\n");
    EXPECT_EQ(got[1], "log 150 " + a);
    // c goes out under index 0, the index of the request that failed, not under a new one.
    EXPECT_EQ(got[2].rfind("backup 0 SRV1 DEFAULT ", 0), 0u) << got[2];

    replyIdx<Backup_Err_Message>(1);  // the second: the job stops here
    got = frames();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "stop 2");
    // The stop comes last and no request may go out beside it, or the library would work for a job
    // that has ended.
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(), [](const std::string& f) { return f.starts_with("backup"); }),
        0);
    EXPECT_TRUE(para_->stop_sent);

    // The stop gave up c, which was still out: its late reply changes nothing.
    EXPECT_EQ(state("c"), kestel::STATE_LOST);
    replyIdx<Backup_OK_Message>(0);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(state("c"), kestel::STATE_LOST);
}

TEST_F(BackupDialogueTest, AnObjectPutBackAndNotRetakenIsNotSavedByTheRetrysReply) {
    backupJob("MAX_SESSIONS 1\nMULTIPLEXING 1\n", {{"x", 20, 1}, {"y", 10, 2}});
    ASSERT_EQ(firstRequest(1), 0);
    ASSERT_EQ(state("x"), kestel::STATE_IN_BACKUP);
    // Another reader holds x's disk, so the retry under index 0 takes y instead.
    const int32_t disk = para_->backup_list.front()->disks.at(0);
    para_->addDiskReader(disk);

    replyIdx<Backup_Err_Message>(0);
    std::vector<LibraryPeer::Frame> got = peer_->all(100);
    // The two frames are the retry warning and the request that now carries y.
    ASSERT_EQ(got.size(), 2u);
    const BackupMessage retry = LibraryPeer::decode<BackupMessage>(got[1]);
    EXPECT_EQ(retry.getIdx(), 0);
    EXPECT_EQ(partNames(retry), std::vector<std::u16string>{kvz::widen((dir_ / "y").string())});
    // x no longer belongs to index 0. Otherwise the reply to y's request would mark x as saved
    // although it was never stored.
    EXPECT_EQ(state("x"), kestel::STATE_WAITING_BACKUP);

    replyIdx<Backup_OK_Message>(0);
    EXPECT_EQ(state("y"), kestel::STATE_SAVED);
    EXPECT_EQ(state("x"), kestel::STATE_IN_BACKUP);  // waited, then went out anew
    const BackupMessage later = peer_->expect<BackupMessage>();
    // x goes out as a new request, so it gets a new index this time.
    EXPECT_EQ(later.getIdx(), 1);
    EXPECT_EQ(partNames(later), std::vector<std::u16string>{kvz::widen((dir_ / "x").string())});
    para_->removeDiskReader(disk);
    replyIdx<Backup_OK_Message>(1);
    // The return code is 1 because of the retry warning; both objects are saved in the end.
    EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 1"}));
}

TEST_F(BackupDialogueTest, ObjectsWithoutServerAndClassWaitAndTheJobEndsWithThem) {
    backupJob("MAX_SESSIONS 1\nMULTIPLEXING 1\n", {{"x", 20, 1}, {"y", 10, 2}});
    ASSERT_EQ(firstRequest(1), 0);
    // The server drops out and the request's class is unknown: no pair for the next request.
    para_->parameter.servers[0]->ok = 0;
    // The class is cleared on x, the object in work, so it cannot be taken over for y either.
    para_->backup_list.front()->setMgmtclass(u"");

    replyIdx<Backup_OK_Message>(0);
    // y is named as not saved and the job stops with 2. Waiting on would never end, since no
    // session is left whose reply could move the job on.
    EXPECT_EQ(frames(), (std::vector<std::string>{"log 150 " + (dir_ / "y").string(), "summary", "stop 2"}));
    EXPECT_EQ(state("x"), kestel::STATE_SAVED);
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_IN_BACKUP), 0);
}

TEST_F(BackupDialogueTest, OldVersionsAreDeletedAfterTheLastReplyOnlyWhenEverythingWasSaved) {
    struct Case {
        const char* what;
        int32_t counter;  // the configuration file's version counter; the job's is one more
        const char* lastReply;
        bool rcTwo;
        bool deletes;
    };
    // The job's version minus MAX_VERSIONS gives the newest version to delete: 12 - 10 = 2
    // deletes, 10 - 10 = 0 does not. The other three cases have version 12 as well and are held
    // back by the return code or a lost object.
    const std::vector<Case> cases = {
        {"version 12, keep 10", 11, "ok", false, true},
        {"version 10, keep 10", 9, "ok", false, false},
        {"return code 2", 11, "ok", true, false},
        {"a lost object, the last reply a Backup_OK", 11, "lost-then-ok", false, false},
        {"a lost object through the last reply", 11, "ok-then-lost", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front()) fresh();
        version_ = c.counter;
        backupJob(
            "MAX_SESSIONS 2\nMULTIPLEXING 1\nFILE_RETRIES 0\nEXITONERROR 5\nMAX_VERSIONS 10\n"
            "BACKUPIDPREFIX KVZ___\n",
            {{"a", 20, 1}, {"b", 10, 2}}, {{"SRV1", 1}, {"SRV2", 1}});
        ASSERT_EQ(para_->parameter.akt_version, c.counter + 1);
        ASSERT_EQ(firstRequest(1), 0);
        ASSERT_EQ(firstRequest(2), 1);
        // Set by hand before the replies, as if something earlier in the job had failed although
        // all objects are saved.
        if (c.rcTwo) para_->rc = 2;
        const std::string last = c.lastReply;
        if (last == "lost-then-ok") {
            replyIdx<Backup_Err_Message>(0);
            replyIdx<Backup_OK_Message>(1);
        } else if (last == "ok-then-lost") {
            replyIdx<Backup_OK_Message>(0);
            replyIdx<Backup_Err_Message>(1);
        } else {
            replyIdx<Backup_OK_Message>(0);
            replyIdx<Backup_OK_Message>(1);
        }
        const std::vector<LibraryPeer::Frame> got = peer_->all(100);
        ASSERT_FALSE(got.empty());
        if (!c.deletes) {
            // The conditional takes the whole comparison before it: 2 for a return code set
            // beforehand or for a lost object, otherwise 0.
            EXPECT_EQ(kvztest::describeFrame(got.back()), c.rcTwo || last != "ok" ? "stop 2" : "stop 0");
            for (const auto& f : got) EXPECT_NE(f.type, DeleteMessage::kType);
            continue;
        }
        // The delete request is the single frame: summary and stop have to wait until the
        // deletions are answered.
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(kvztest::describeFrames(got));
        const DeleteMessage first = LibraryPeer::decode<DeleteMessage>(got[0]);
        // No parts are listed; the request names the old backups by version and prefix.
        EXPECT_EQ(first.getPartCount(), 0);
        EXPECT_EQ(first.getIdx(), 0);
        EXPECT_EQ(first.getVersion(), 2);
        EXPECT_EQ(first.getBackupIdPrefix(), u"KVZ___");
        EXPECT_EQ(first.getServer(), u"SRV1");
        EXPECT_EQ(first.getNode(), u"NODE1");
        EXPECT_FALSE(para_->stop_sent);
        // The last backup reply came from session 2. Its stop record is held back, because the
        // session goes on with the deletions.
        EXPECT_EQ(norvista().find("agentinfo\n1.0\n2\nstop"), std::string::npos);

        // The delete replies walk the other server, then stop.
        replyIdx<Delete_OK_Message>(0);
        const std::vector<LibraryPeer::Frame> walk = peer_->all(100);
        ASSERT_EQ(walk.size(), 1u) << ::testing::PrintToString(kvztest::describeFrames(walk));
        const DeleteMessage second = LibraryPeer::decode<DeleteMessage>(walk[0]);
        EXPECT_EQ(second.getServer(), u"SRV2");
        EXPECT_EQ(second.getVersion(), 2);
        EXPECT_EQ(second.getBackupIdPrefix(), u"KVZ___");
        replyIdx<Delete_OK_Message>(0);
        EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 0"}));
    }
}

}  // namespace

namespace {

TEST_F(BackupDialogueTest, ABackupGoesOnWhenNorvistaIsGoneWithOneWarning) {
    backupJob("MAX_SESSIONS 1\nMULTIPLEXING 1\n", {{"a", 30, 1}, {"b", 20, 2}, {"c", 10, 1}});
    ASSERT_EQ(firstRequest(1), 0);
    recorder_.resetAll();
    // A send before the reset has arrived could still succeed, and the warning would come one
    // reply later than expected.
    ASSERT_TRUE(para_->perf_socket.waitReadable(kvztest::hangGuardMs()));  // the reset has arrived

    replyIdx<Backup_OK_Message>(0);
    const std::vector<std::string> warned = frames();
    // The warning comes once, ahead of the next request. The following replies bring no second
    // one, though the connection stays gone.
    ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(warned);
    EXPECT_EQ(warned[0],
              "log 169 " + P + "1223W: Problem during send of performance data to Norvista occurred.\\n");
    EXPECT_TRUE(warned[1].starts_with("backup 1 ")) << warned[1];
    replyIdx<Backup_OK_Message>(1);
    EXPECT_TRUE(frames()[0].starts_with("backup 2 "));
    replyIdx<Backup_OK_Message>(2);
    // The lost connection costs no object; it only raises the final return code to 1.
    EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 1"}));
}

TEST_F(BackupDialogueTest, ALibraryInterfaceJobReportsItsSessionCountedFromOne) {
    configFile(0, {{"SRV1", kvztest::TempStore::kPassword}});
    replytest::Caller caller;
    caller.db = u"BLAPI";
    open(caller, profile("MAX_SESSIONS 1\n", {{"SRV1"}}));
    para_->description = u"library object";
    // There is no file list here: a made-up object takes its place so that the job has something
    // to send.
    para_->gendummybackupfile();
    // The session is numbered 0 in this job, and the stop record below must name it as 1.
    ASSERT_EQ(firstRequest(0), 0);
    replyIdx<Backup_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 0"}));
    EXPECT_TRUE(norvista().ends_with("agentinfo\n1.0\n1\nstop\n\n")) << norvista();
}

}  // namespace
