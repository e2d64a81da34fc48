// The listing of a backint inquiry from the run's lists, line by line (UTC, C locale).
#include "storage/run/result-listing.h"

#include <gtest/gtest.h>

#include "framework/text/wide.h"
#include "tests/support/scoped-utc.h"

namespace {

// Checks what printFiles writes by filling the run's two lists by hand and comparing the captured
// lines. The fixture points a RunContext at its own lists: request() adds what the caller asked
// for, found() adds what the store answered. printFiles(run_) then matches the one against the
// other and hands its lines to host_list_output, which collects them in lines_. The lists stay
// filled after a call, so a test that prints twice clears lines_ and changes run_.function in
// between. The last test leaves printFiles aside and checks the order and removal rules of the
// lists themselves.
class ResultListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_.file_list = &files_;
        run_.inquire_list = &found_;
        run_.function = kFunctionInquire;
        run_.host_list_output = [this](const std::u16string& l) { lines_.push_back(kvz::toMultibyte(l)); };
    }
    void request(const std::u16string& name, const std::u16string& description) {
        files_.insert(std::make_unique<FileElement>(name, description));
    }
    // The expiration is fixed except for its year: 2030 gives 4 March 2030, 05:06:07, which a
    // detail run prints as "03/04/30 05:06:07", while 65535 is printed as "unlimited".
    void found(const std::u16string& name, const std::u16string& description, uint16_t year = 2030) {
        auto od = std::make_unique<OKR_Object_Description>(dsStruct64_t{0, 1}, u"DEFAULT", name, name,
                                                           description, dsStruct64_t{0, 1},
                                                           OKR_Object_Description::RestoreOrder{});
        OKR_Expiration e;
        e.year = year;
        e.month = 3;
        e.day = 4;
        e.hour = 5;
        e.minute = 6;
        e.second = 7;
        od->set_expiration(e);
        found_.insert(std::move(od), u"SRV1");
    }
    // Three backups of two files each.
    void threeBackups() {
        // The ids go in as 1, 3, 2, so an expected order of 3, 2, 1 can come neither from the
        // insertion order nor from its reverse. Each description is a 16-character backup id, a
        // space and a sequence number.
        for (const char16_t* id : {u"ABCDEF0000000001 1", u"ABCDEF0000000003 3", u"ABCDEF0000000002 2"}) {
            found(u"/d/x", id);
            found(u"/d/y", id);
        }
    }
    kvztest::ScopedUtc utc_;
    // run_ keeps plain pointers to both lists, so they are declared before it and outlive it.
    FileList files_;
    InquireList found_;
    RunContext run_;
    std::vector<std::string> lines_;
};

TEST_F(ResultListingTest, NothingRequestedWritesNothing) {
    EXPECT_EQ(printFiles(run_), 1);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(ResultListingTest, BackupsOfAPrefixGreatestFirstWithSequenceInDetailRuns) {
    threeBackups();
    // No file name and a mere prefix of an id asks for backups: each id gives one line, although
    // two files were found under it.
    request(u"", u"ABCDEF");
    EXPECT_EQ(printFiles(run_), 0);
    EXPECT_EQ(lines_, (std::vector<std::string>{"#BACKUP ABCDEF0000000003\n", "#BACKUP ABCDEF0000000002\n",
                                                "#BACKUP ABCDEF0000000001\n"}));
    lines_.clear();
    run_.function = kFunctionInquireDetail;
    printFiles(run_);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"#BACKUP ABCDEF0000000003 3\n", "#BACKUP ABCDEF0000000002 2\n",
                                        "#BACKUP ABCDEF0000000001 1\n"}));
}

TEST_F(ResultListingTest, FilesOfABackupListEveryEntryWithExpirationInDetailRuns) {
    found(u"/d/x", u"ABCDEF0000000001 1");
    found(u"/d/y", u"ABCDEF0000000001 1", 65535);
    // The same request with all 16 characters of the id lists the files of that backup instead.
    request(u"", u"ABCDEF0000000001");
    printFiles(run_);
    EXPECT_EQ(lines_, (std::vector<std::string>{"#BACKUP ABCDEF0000000001 /d/x\n",
                                                "#BACKUP ABCDEF0000000001 /d/y\n"}));
    lines_.clear();
    run_.function = kFunctionInquireDetail;
    printFiles(run_);
    EXPECT_EQ(lines_, (std::vector<std::string>{"#BACKUP ABCDEF0000000001 /d/x\t03/04/30 05:06:07\n",
                                                "#BACKUP ABCDEF0000000001 /d/y\tunlimited\n"}));
}

TEST_F(ResultListingTest, NewestVersionOfEachFileOrNotFound) {
    threeBackups();
    // With a file name and a prefix, the three matching backups of /d/x shrink to the newest,
    // number 3.
    request(u"/d/x", u"ABCDEF");
    request(u"/d/missing", u"ABCDEF");
    printFiles(run_);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"#BACKUP ABCDEF0000000003 /d/x\n", "#NOTFOUND /d/missing\n"}));
}

TEST_F(ResultListingTest, VersionsOfEachFileInABackupIncludingCopies) {
    found(u"/d/x", u"ABCDEF0000000001 1");
    found(u"/d/x", u"ABCDEF0000000001 1");  // a second copy
    found(u"/d/x", u"ABCDEF0000000002 2");
    // A full id does not pick a newest version: both copies are printed as identical lines, and
    // the entry of backup 2 is left out.
    request(u"/d/x", u"ABCDEF0000000001");
    request(u"/d/x", u"ABCDEF00000000012");  // 17 characters match no backup id
    printFiles(run_);
    EXPECT_EQ(lines_, (std::vector<std::string>{"#BACKUP ABCDEF0000000001 /d/x\n",
                                                "#BACKUP ABCDEF0000000001 /d/x\n", "#NOTFOUND /d/x\n"}));
}

TEST(RunLists, OrdersAndRemovalByIdentity) {
    FileList files;
    FileElement* first = files.insert(std::make_unique<FileElement>(u"/a", u"B"));
    files.insert(std::make_unique<FileElement>(u"/b", u"A"));
    FileElement* second = files.insert(std::make_unique<FileElement>(u"/c", u"B"));
    // The list is sorted by description, so "A" comes to the front although it was inserted
    // second.
    EXPECT_EQ(files.at(0).filename, u"/b");
    EXPECT_EQ(files.at(1).filename, u"/a");  // equal ones keep their order
    EXPECT_TRUE(files.remove(second));
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(&files.at(1), first) << "the element itself leaves, not an equal one";

    InquireList found;
    // The inquired list runs the other way, greatest description first. "ABC" beats its own prefix
    // "AB", and the two equal "AB" entries are both kept.
    for (const char16_t* d : {u"AB", u"ABC", u"AA", u"AB"}) {
        found.insert(
            std::make_unique<OKR_Object_Description>(dsStruct64_t{}, u"", u"", std::u16string(d), d,
                                                     dsStruct64_t{}, OKR_Object_Description::RestoreOrder{}),
            u"S");
    }
    std::vector<std::u16string> order;
    for (const auto& e : found.items()) order.push_back(e.description->description());
    EXPECT_EQ(order, (std::vector<std::u16string>{u"ABC", u"AB", u"AB", u"AA"}));
}

}  // namespace
