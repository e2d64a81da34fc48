// Inquire, restore and delete lists: the readers on real files, the inquired list, the choice of
// the copy to restore, restore requests and the copy switch after a loss.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "service/core/para.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Fileinfo;
using kestel::Para;
using kestel::ParaMessage;

namespace {

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}
std::u16string w(const std::string& s) {
    return kvz::widen(s);
}

// The three ids share their first 12 characters and differ in the last four, 1230 < 1300 < 1400,
// which also gives their age order. Tests cut with substr(12) to get just that part, so an id of
// another length would break those checks.
const std::string OLD = "SAP___7A0C151230";
const std::string NEW = "SAP___7A0C151300";
const std::string NEWER = "SAP___7A0C151400";

// Builds an object as an inquiry would report it. The id gets a suffix made of server and copy:
// NEW with copy 2 becomes "SAP___7A0C151300_S1@CL#02". Requests carry the bare id, so matching the
// two depends on the short form that getShortBID returns. The "0" is literal, so the suffix keeps
// two digits only for copies 0 to 9.
std::unique_ptr<Fileinfo> reported(const std::string& name, const std::string& bid, int32_t copy,
                                   int32_t sequence = 1, double size = 10, const std::string& server = "S1") {
    auto r = std::make_unique<Fileinfo>();
    r->setfilename(w(name));
    r->setBID(w(bid + "_" + server + "@CL#0" + std::to_string(copy)));
    r->copy = copy;
    r->sequence = sequence;
    r->size = size;
    r->setServer(w(server));
    return r;
}

class RestoreListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-restore");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "run");
        p_.workdir = w((dir_ / "run").string());
        p_.parameter.bi_function = kestel::FUNCTION_RESTORE;
        // Each message adds one entry to both vectors, so ids_[i] and texts_[i] belong together; a
        // test that clears one and then indexes the other must clear both.
        p_.messageSink = [this](const ParaMessage& m) {
            ids_.push_back(m.id);
            texts_.push_back(n(m.text));
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Each call overwrites the same in.lst, so a list must be read before the next one is written.
    // Binary mode keeps "\r\n" and "\n" exactly as the test spells them, and the temporary stream
    // is closed at the end of its statement, so the text is on disk before the path is returned.
    std::string list(const std::string& text) {
        const fs::path p = dir_ / "in.lst";
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // The requested entries as "bid|name|target".
    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const auto& r : p_.backup_list)
            out.push_back(n(r->getBID()) + "|" + n(r->getfilename()) + "|" + n(r->getTargetname()));
        return out;
    }

    // Puts a request straight into the Para object without a list reader, so the name is stored as
    // given and not joined to the working folder. An empty target means that no other folder was
    // asked for.
    void request(const std::string& bid, const std::string& name, const std::string& target = "") {
        auto r = std::make_unique<Fileinfo>();
        r->setBID(w(bid));
        r->setfilename(w(name));
        r->setTargetname(w(target));
        p_.addFileinfo(std::move(r));
    }

    // The restore list as "name:copy:state".
    std::vector<std::string> restoreStates() const {
        std::vector<std::string> out;
        for (const auto& r : p_.restore_list)
            out.push_back(n(r->getfilename()) + ":" + std::to_string(r->copy) + ":" +
                          std::to_string(r->state));
        return out;
    }

    // One restore request: its objects' names.
    std::vector<std::string> next(int32_t index = -1, int32_t session = 1) {
        // Eight slots are offered, the most one request carries. The filled slots are copied to
        // last_, so a test that wants to change an entry's state must do it in p_.restore_list,
        // not in last_.
        std::vector<Fileinfo> slots(8);
        std::u16string server;
        const int32_t count = p_.getNextRestoreFiles(slots, server, session, index);
        std::vector<std::string> out;
        for (int32_t i = 0; i < count; ++i) out.push_back(n(slots[i].getfilename()));
        last_ = std::vector<Fileinfo>(slots.begin(), slots.begin() + count);
        lastServer_ = n(server);
        return out;
    }

    fs::path dir_;
    Para p_{std::u16string()};
    std::vector<std::string> ids_, texts_;
    std::vector<Fileinfo> last_;
    std::string lastServer_;
};

}  // namespace

TEST_F(RestoreListTest, InquireList) {
    const std::string run = (dir_ / "run").string();
    // The folder sub is created so that "sub/../b" runs through a real directory; the expected
    // name is the shortened one, run + "/b".
    fs::create_directories(dir_ / "run/sub");
    EXPECT_EQ(p_.readrestorefile(
                  w(list(OLD + " /data/a\n\n" + NEW + " sub/../b extra\r\n" + OLD + " /data/a\n#NULL\n"))),
              4)
        << "every line with a backup id counts";
    EXPECT_EQ(requested(), (std::vector<std::string>{OLD + "|/data/a|", NEW + "|" + run + "/b|", "#NULL||"}));
    // The count follows the lines read, not the entries kept: four lines carry an id, but the
    // second "/data/a" of the same backup is dropped, so backup_list holds three while num_objects
    // is 4.
    EXPECT_EQ(p_.num_objects, 4);
    EXPECT_EQ(n(p_.parameter.in_file), (dir_ / "in.lst").string());

    // The vector starts empty and is sized by the call. The prefix is set only after the list was
    // read, which shows that the replacement of "#NULL" takes place when the inquire list is
    // built; the stored request still says "#NULL".
    std::vector<Fileinfo> slots;
    p_.parameter.bidprefix = u"PRE___";
    EXPECT_EQ(p_.getInquireList(slots), 3);
    EXPECT_EQ(n(slots[0].getBID()), OLD);
    EXPECT_EQ(n(slots[1].getfilename()), run + "/b");
    EXPECT_EQ(n(slots[2].getBID()), "PRE___") << "#NULL is sent as the prefix";
}

TEST_F(RestoreListTest, ALibraryObjectNameIsNotJoinedToTheWorkingFolder) {
    // A leading backslash marks a name that is no path and is kept as written, while "rel" becomes
    // a path below the working folder. Both lines pass through the same reader, so the name alone
    // decides.
    EXPECT_EQ(p_.readrestorefile(w(list("#NULL \\QX4.0.inst.NODE0000.1\n#NULL rel\n"))), 2);
    EXPECT_EQ(requested(), (std::vector<std::string>{"#NULL|\\QX4.0.inst.NODE0000.1|",
                                                     "#NULL|" + (dir_ / "run").string() + "/rel|"}));
}

TEST_F(RestoreListTest, RestoreList) {
    const std::string run = (dir_ / "run").string();
    const std::string text = OLD + " \"/data/my file\" \"/target dir\"\n" +  // quoted name and target
                             OLD + " \"/data/q\" /unquoted\n" +              // target not quoted: none
                             OLD + " /data/x /tx\textra\n" +                 // words
                             OLD + "\trel\n" +                               // relative, no target
                             OLD + " /data/x /tx\n" +                        // duplicate
                             OLD + " /data/x /ty\n" +                        // into another folder
                             "   " + NEW + " /data/y \n" +                   // blanks before the id
                             OLD + " /data/z \"/t z\"\n" +                   // unquoted name, quoted target
                             NEW + "\n";                                     // no name
    // Nine lines give eight entries. Two entries are duplicates only if id, name and target all
    // agree: the second "/data/x /tx" goes, "/data/x /ty" stays. This differs from
    // readrestorefile, whose result also counts the duplicates.
    EXPECT_EQ(p_.readrestoretargetfile(w(list(text))), 8) << "only entries kept count";
    EXPECT_EQ(requested(), (std::vector<std::string>{
                               OLD + "|/data/my file|/target dir",
                               OLD + "|/data/q|",
                               OLD + "|/data/x|/tx",
                               OLD + "|" + run + "/rel|",
                               OLD + "|/data/x|/ty",
                               NEW + "|/data/y|",
                               OLD + "|/data/z|/t z",
                               NEW + "||",
                           }));
    EXPECT_EQ(p_.num_objects, 8);
}

// A delete takes the whole backup of each id: a file name after an id is not looked at, and the
// run says so once, naming the first such line; a list of ids alone says nothing.
TEST_F(RestoreListTest, DeleteList) {
    // Three lines carry an id, so the reader returns 3, but two entries remain: once the file name
    // "/d/b" is ignored, the third line is the same as the second. The blank line counts for
    // nothing.
    const std::u16string named = w(list(OLD + "_S1@CL#01 ignored\n" + NEW + "\n" + NEW + " /d/b\n\n"));
    EXPECT_EQ(p_.readdeletefile(named), 3);
    ASSERT_EQ(p_.backup_list.size(), 2u);
    std::vector<Fileinfo> slots;
    EXPECT_EQ(p_.getDeleteList(slots), 2);
    // The list line had the suffix "_S1@CL#01"; what is handed on for the delete is the short id.
    EXPECT_EQ(n(slots[0].getBID()), OLD);
    EXPECT_EQ(n(slots[1].getBID()), NEW);
    ASSERT_EQ(ids_, std::vector<std::string>{"ZUQ1233I"});
    EXPECT_NE(
        texts_[0].find("A delete takes the whole backup of each backup id: the file names after the ids in "
                       "the delete list '" +
                       n(named) + "' (the first in line '" + OLD + "_S1@CL#01 ignored') are not looked at"),
        std::string::npos)
        << texts_[0];
    // The message is informational and must leave the return code at 0, or a delete list with file
    // names would make the run end with a warning or an error.
    EXPECT_EQ(p_.rc, 0);
    ids_.clear();
    // Trailing blanks after an id are not a file name, so this list must not bring the message up
    // again.
    EXPECT_EQ(p_.readdeletefile(w(list(OLD + "\n" + NEW + "  \n"))), 2);
    EXPECT_TRUE(ids_.empty());
}

TEST_F(RestoreListTest, UnreadableListsStopTheJob) {
    const std::u16string missing = w((dir_ / "missing.lst").string());
    // The loop works on pointers to members, so the three readers must keep the same signature; if
    // one changes, the braced list no longer has a single type and the test does not compile.
    for (auto reader : {&Para::readrestorefile, &Para::readrestoretargetfile, &Para::readdeletefile}) {
        ids_.clear();
        texts_.clear();
        // The return code is put back in each pass, since a 2 left by the previous reader would
        // satisfy the check even if this one set nothing.
        p_.rc = 0;
        EXPECT_EQ((p_.*reader)(missing), -1);
        EXPECT_EQ(p_.rc, 2);
        EXPECT_EQ(ids_, std::vector<std::string>{"ZUQ1210E"});
        EXPECT_NE(texts_[0].find("Input file not found or not accessible: '" + n(missing) + "'"),
                  std::string::npos);
    }
}

TEST_F(RestoreListTest, LibraryRestoreAsksForAnyBackup) {
    p_.description = u"SID.full";
    // Turns the description into a single request: a backslash is put before "SID.full" and the id
    // is "#NULL", so whichever backup the inquiry reports can match.
    p_.gendummyrestorefile();
    EXPECT_EQ(requested(), std::vector<std::string>{"#NULL|\\SID.full|"});
    EXPECT_EQ(p_.num_objects, 1);

    p_.addInquiredObject(reported("\\SID.full", NEW, 1));
    ASSERT_EQ(p_.genrestorelist(), 0);
    p_.restore_list[0]->setBID(u"#NULL");  // an entry whose stored id is the placeholder
    p_.parameter.bidprefix = u"PRE___";
    // The placeholder is replaced by the prefix in the slot handed out, as getInquireList does for
    // inquiries.
    EXPECT_EQ(next(), std::vector<std::string>{"\\SID.full"});
    EXPECT_EQ(n(last_[0].getBID()), "PRE___");
}

TEST_F(RestoreListTest, TheInquiredListKeepsTheNewestBackupOfEachName) {
    // Older after newer: dropped at once. Older before newer: removed with all its copies.
    EXPECT_TRUE(p_.addInquiredObject(reported("/a", NEW, 1)));
    EXPECT_TRUE(p_.addInquiredObject(reported("/a", OLD, 1)));
    EXPECT_TRUE(p_.addInquiredObject(reported("/b", OLD, 1)));
    EXPECT_TRUE(p_.addInquiredObject(reported("/b", OLD, 2)));
    EXPECT_TRUE(p_.addInquiredObject(reported("/b", NEW, 2)));
    EXPECT_TRUE(p_.addInquiredObject(reported("/a", NEW, 2)));
    // The result is false only for a true repeat of name, backup and copy. An older backup that
    // gets dropped, such as "/a" of OLD above, still returns true, so the result does not tell
    // whether the object was kept.
    EXPECT_FALSE(p_.addInquiredObject(reported("/a", NEW, 2))) << "reported twice";
    std::vector<std::string> kept;
    for (const auto& e : p_.inquire_list)
        kept.push_back(n(e->getfilename()) + n(e->getShortBID()).substr(12) + ":" + std::to_string(e->copy));
    // Trace for "/b": copies 1 and 2 of 1230 are held until 1300 arrives, then both go and only
    // copy 2 of 1300 is left. "/a" keeps two entries, because copies of the same backup do not
    // replace each other.
    EXPECT_EQ(kept, (std::vector<std::string>{"/a1300:1", "/b1300:2", "/a1300:2"}));
    EXPECT_EQ(p_.min_copy, 1);
    EXPECT_EQ(p_.max_copy, 2);
}

TEST_F(RestoreListTest, EachObjectIsRestoredFromOneCopy) {
    request("#NULL", "/a");        // newest of /a, copies 1 and 2
    request(NEW, "/only2", "/t");  // reported in copy 2 only
    p_.addInquiredObject(reported("/a", OLD, 1, 1, 5));
    p_.addInquiredObject(reported("/a", NEW, 1, 1, 100));
    p_.addInquiredObject(reported("/a", NEW, 2, 2, 100));
    p_.addInquiredObject(reported("/only2", NEW, 2, 3, 7));
    p_.addInquiredObject(reported("/other", NEW, 1, 4, 9));  // not requested
    ASSERT_EQ(p_.genrestorelist(), 0);
    // Copy 1 of "/a" waits (11) and copy 2 is parked (3) as a reserve. "/only2" has no copy 1, so
    // its copy 2 is the active one. "/other" is left out, as no request names it.
    EXPECT_EQ(restoreStates(), (std::vector<std::string>{"/a:1:11", "/a:2:3", "/only2:2:11"}));
    EXPECT_EQ(p_.num_objects, 2);
    // Only active copies count: 100 for "/a" plus 7 for "/only2". The parked copy of "/a" would
    // make it 207.
    EXPECT_EQ(p_.total_bytes, 107);
    EXPECT_EQ(p_.restore_list[0]->number, 1);
    EXPECT_EQ(p_.restore_list[1]->number, 1) << "a parked copy carries its object's number";
    EXPECT_EQ(n(p_.restore_list[2]->getTargetname()), "/t");
}

// Two backups of one file, each named by a request: both are restored, each from one copy, the
// older first; "#NULL" beside them takes the newest only.
TEST_F(RestoreListTest, EveryRequestedBackupOfAFileIsRestored) {
    for (bool olderFirst : {true, false}) {
        SCOPED_TRACE(olderFirst ? "older reported first" : "newer reported first");
        // Both passes share one fixture object, so the lists are emptied by hand, and min_copy is
        // set far above any real copy number so that the reports of this pass can lower it again.
        p_.backup_list.clear();
        p_.inquire_list.clear();
        p_.restore_list.clear();
        p_.min_copy = 1000000;
        request(OLD, "/a", "/t");
        request(NEW, "/a", "/t");
        request("#NULL", "/a", "/u");
        const std::vector<std::pair<std::string, int32_t>> order =
            olderFirst ? std::vector<std::pair<std::string, int32_t>>{{OLD, 1}, {OLD, 2}, {NEW, 1}, {NEW, 2}}
                       : std::vector<std::pair<std::string, int32_t>>{{NEW, 1}, {NEW, 2}, {OLD, 1}, {OLD, 2}};
        for (const auto& [bid, copy] : order) p_.addInquiredObject(reported("/a", bid, copy, copy));
        p_.addInquiredObject(reported("/a", "SAP___7A0C151100", 1));  // older than both, named by none
        // Backup 1230 survives beside the newer 1300 because a request names it, whichever is
        // reported first. The backup ending in 1100 is named by none and is not the newest, so it
        // is dropped, leaving two backups with two copies each.
        EXPECT_EQ(p_.inquire_list.size(), 4u);
        ASSERT_EQ(p_.genrestorelist(), 0);
        std::vector<std::string> got;
        for (const auto& r : p_.restore_list)
            got.push_back(n(r->getShortBID()).substr(12) + ":" + std::to_string(r->copy) + ":" +
                          std::to_string(r->state) + ":" + n(r->getTargetname()));
        // Six entries come from three requests with two copies each. Backup 1300 is wanted twice,
        // by its id for "/t" and through "#NULL" for "/u", so each of its copies appears once per
        // target.
        EXPECT_EQ(got, (std::vector<std::string>{"1230:1:11:/t", "1230:2:3:/t", "1300:1:11:/t",
                                                 "1300:1:11:/u", "1300:2:3:/t", "1300:2:3:/u"}));
        EXPECT_EQ(p_.num_objects, 3);
        EXPECT_EQ(p_.restore_list[1]->number, p_.restore_list[0]->number) << "a copy of the older backup";
        EXPECT_NE(p_.restore_list[4]->number, p_.restore_list[0]->number) << "not a copy of the older backup";
    }
}

TEST_F(RestoreListTest, RequestsCarryUpToEightObjectsOfOneStoredObject) {
    for (int i = 0; i < 11; ++i) {
        const std::string name = "/f" + std::to_string(i);
        request("#NULL", name);
        p_.addInquiredObject(reported(name, NEW, 1, 5));
    }
    request("#NULL", "/g");
    p_.addInquiredObject(reported("/g", NEWER, 1, 5));  // another backup, same sequence
    request("#NULL", "/h");
    p_.addInquiredObject(reported("/h", NEW, 1, 2, 10, "S2"));  // an earlier stored object
    p_.genrestorelist();
    // A request made with index -1 takes its number from stream_index, hence the 40 checked below;
    // an explicit index such as 41 is used as given.
    p_.stream_index = 40;

    // Sequence 2 comes before sequence 5, so "/h" goes out alone and first. The eleven "/f"
    // objects then need two requests, 8 + 3. "/g" shares their sequence 5 but belongs to another
    // backup, so it gets a request of its own.
    EXPECT_EQ(next(), std::vector<std::string>{"/h"});
    EXPECT_EQ(lastServer_, "S2");
    EXPECT_EQ(next().size(), 8u);
    EXPECT_EQ(lastServer_, "S1");
    EXPECT_EQ(last_[0].request_index, 40);
    EXPECT_EQ(next(41).size(), 3u);
    EXPECT_EQ(next(), std::vector<std::string>{"/g"});
    EXPECT_EQ(next(), std::vector<std::string>{});

    const Fileinfo& e = *p_.restore_list[1];
    EXPECT_EQ(e.state, kestel::STATE_IN_RESTORE);
    EXPECT_EQ(e.session, 1);
    EXPECT_EQ(e.sequence, 5) << "the stored-object sequence is kept";
    // Position 0 is "/h", positions 1 to 8 went out under 40 and 9 to 11 under 41, so position 10
    // belongs to the second group of "/f" objects.
    EXPECT_EQ(p_.restore_list[10]->request_index, 41);
    for (const auto& slot : last_) EXPECT_EQ(slot.copy, 1);
}

// An entry retried under request 3 keeps its sequence: it never joins fresh entries of sequence 3.
TEST_F(RestoreListTest, ARetriedEntryIsGroupedByItsSequence) {
    for (const auto& [name, sequence] :
         std::vector<std::pair<std::string, int32_t>>{{"/x", 1}, {"/y", 3}, {"/z", 3}}) {
        request("#NULL", name);
        p_.addInquiredObject(reported(name, NEW, 1, sequence));
    }
    p_.genrestorelist();
    // Index 3 is chosen to equal the sequence of "/y" and "/z". If handing out "/x" stored that
    // number as its sequence, the retry under 4 would bring all three names together.
    EXPECT_EQ(next(3), std::vector<std::string>{"/x"});
    p_.restore_list[0]->state = kestel::STATE_WAITING_RESTORE;  // failed, to be retried
    EXPECT_EQ(next(4), std::vector<std::string>{"/x"});
    EXPECT_EQ(next(5), (std::vector<std::string>{"/y", "/z"}));
}

TEST_F(RestoreListTest, NothingIsHandedOutAfterTheStop) {
    request("#NULL", "/x");
    p_.addInquiredObject(reported("/x", NEW, 1));
    p_.genrestorelist();
    // The stop is set after the list was built, so the entry is ready to go; it must remain
    // waiting and not be marked as handed out.
    p_.stop_sent = 1;
    EXPECT_EQ(next(), std::vector<std::string>{});
    EXPECT_EQ(p_.restore_list[0]->state, kestel::STATE_WAITING_RESTORE);
}

// Copy 1 of a redo log is lost while copy 2 is parked: the restore switches to copy 2 for every
// object that has one; an object already restored from copy 2 stays active.
TEST_F(RestoreListTest, ALostCopySwitchesTheRestoreToTheParkedCopy) {
    for (const char* name : {"/r1", "/r2", "/r3"}) {
        request("#NULL", name);
        p_.addInquiredObject(reported(name, NEW, 1, 1));
        p_.addInquiredObject(reported(name, NEW, 2, 2));
    }
    request("#NULL", "/only2");
    p_.addInquiredObject(reported("/only2", NEW, 2, 2));
    request("#NULL", "/single");
    p_.addInquiredObject(reported("/single", NEW, 1, 1));
    p_.genrestorelist();
    // All copies 1 have sequence 1 and go out in one request. "/only2" is waiting too, but its
    // sequence is 2, so it is left for a later one.
    EXPECT_EQ(next(0), (std::vector<std::string>{"/r1", "/r2", "/r3", "/single"}));
    p_.restore_list[2]->state = kestel::STATE_RESTORED;  // /r3 copy 1 arrived

    Fileinfo& lost = *p_.restore_list[0];
    ASSERT_EQ(n(lost.getfilename()), "/r1");
    // The result is the number of the copy now in use. The switch reaches beyond the lost object:
    // "/r2" was still in restore from copy 1 and is parked as well, with its copy 2 set to
    // waiting. "/r3" has already arrived, so its copy 2 stays parked, and "/single" has no other
    // copy and is left alone.
    EXPECT_EQ(p_.getInactiveRedolog(lost), 2);
    EXPECT_EQ(restoreStates(), (std::vector<std::string>{"/r1:1:3", "/r2:1:3", "/r3:1:13", "/single:1:12",
                                                         "/r1:2:11", "/r2:2:11", "/r3:2:3", "/only2:2:11"}));
    EXPECT_EQ(next(1), (std::vector<std::string>{"/r1", "/r2", "/only2"}));

    // No parked copy: nothing to switch to.
    EXPECT_EQ(p_.getInactiveRedolog(*p_.restore_list[3]), 0);
}

TEST_F(RestoreListTest, ALostCopyWhoseOtherCopyIsOnItsWay) {
    request("#NULL", "/r");
    p_.addInquiredObject(reported("/r", NEW, 1, 1));
    p_.addInquiredObject(reported("/r", NEW, 2, 2));
    p_.genrestorelist();
    p_.restore_list[0]->state = kestel::STATE_PARKED;
    p_.restore_list[1]->state = kestel::STATE_IN_RESTORE;
    // A separate object, not the list entry itself, so the call has to find the matching entries
    // by their contents. It still answers 2, but changes no state: setting copy 2 back to waiting
    // would hand it out a second time.
    Fileinfo lost = *p_.restore_list[0];
    lost.copy = 1;
    // The parked copy is the lost one's own copy and copy 2 is handed out already.
    EXPECT_EQ(p_.getInactiveRedolog(lost), 2);
    EXPECT_EQ(restoreStates(), (std::vector<std::string>{"/r:1:3", "/r:2:12"}));
}

TEST_F(RestoreListTest, VersionToDelete) {
    p_.parameter.akt_version = 5;
    p_.parameter.max_versions = 3;
    // The oldest version still kept is akt_version - max_versions + 1, so 5 - 3 = 2 is the one to
    // delete. When the difference is zero or negative, as with 5 or 7 versions allowed, the result
    // is 0 and no version is due.
    EXPECT_EQ(p_.getDelVersion(), 2);
    p_.parameter.max_versions = 7;
    EXPECT_EQ(p_.getDelVersion(), 0);
    p_.parameter.max_versions = 5;
    EXPECT_EQ(p_.getDelVersion(), 0);
}

TEST_F(RestoreListTest, ObjectListsAreKeptWhileWorkIsUnderWay) {
    request("#NULL", "/x");
    p_.addInquiredObject(reported("/x", NEW, 1));
    p_.genrestorelist();
    p_.clearObjectLists();
    // Waiting entries block the clearing; once the sole entry is restored, the same call empties
    // all three lists.
    EXPECT_EQ(p_.restore_list.size(), 1u) << "an entry waits to be restored";
    p_.restore_list[0]->state = kestel::STATE_RESTORED;
    p_.clearObjectLists();
    EXPECT_TRUE(p_.restore_list.empty());
    EXPECT_TRUE(p_.backup_list.empty());
    EXPECT_TRUE(p_.inquire_list.empty());
}

// Two backups of one file into one folder go out one after the other, never at the same time;
// into another folder at once.
TEST_F(RestoreListTest, OneFileIntoOneFolderIsNeverRestoredTwiceAtOnce) {
    request(OLD, "/a", "/t");
    request(NEW, "/a", "/t");
    request("#NULL", "/a", "/u");
    p_.addInquiredObject(reported("/a", OLD, 0, 1));
    p_.addInquiredObject(reported("/a", NEW, 0, 2));
    p_.min_copy = 0;
    ASSERT_EQ(p_.genrestorelist(), 0);
    EXPECT_EQ(next(-1, 1), std::vector<std::string>{"/a"});
    EXPECT_EQ(n(last_[0].getShortBID()), OLD);
    // Both entries of NEW have sequence 2 and could share a request, but the one for "/t" is
    // passed over while OLD is being written there, so session 2 gets just "/u".
    EXPECT_EQ(next(-1, 2), std::vector<std::string>{"/a"});
    EXPECT_EQ(n(last_[0].getTargetname()), "/u") << "the other folder goes out beside it";
    EXPECT_EQ(next(-1, 3), std::vector<std::string>{}) << "/t is being written";
    // Completing the older restore frees "/t". As the older backup goes first, the newer one is
    // written last and is what remains in the folder.
    p_.restore_list[0]->state = kestel::STATE_RESTORED;
    EXPECT_EQ(next(-1, 1), std::vector<std::string>{"/a"});
    EXPECT_EQ(n(last_[0].getShortBID()), NEW);
    EXPECT_EQ(n(last_[0].getTargetname()), "/t");
}
