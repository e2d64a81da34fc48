// The backup input list, the disk map and the manual sorting file as Para reads them, and the
// ordering of the object list by size.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/disk-map.h"
#include "platform/os/disks.h"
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

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

void writeSized(const fs::path& p, size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// What one reading of a list left behind.
struct Outcome {
    // What readbackupfile returned: the number of records in the list, copies included, or -1 when
    // the list file cannot be opened.
    int32_t result = 0;
    std::vector<std::string> names;  // in list order, relative to the folder when inside it
    std::vector<int32_t> copies;
    std::vector<int32_t> states;
    // Each record's number, which must follow the sorted list from 1, not the lines of the input.
    std::vector<int32_t> numbers;
    int32_t rc = 0;
    int32_t objects = 0;
    double total = 0;
    std::vector<std::string> messages;  // identifier, or "#<catalog> <text>" without one
};

// Gives each test a folder with files of known sizes and a Para set up for a new backup that reads
// it. The sink appends each message to messages_ and texts_ and nothing here empties them, so a
// test that reads twice must clear them in between to see the second read alone.
class InputListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-lists");
        ASSERT_FALSE(dir_.empty());
        ::setenv("TMP", dir_.c_str(), 1);  // the disk map is looked for here
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "data");
        // The sizes all differ, so the largest-first order is fixed: a.dbf 300, b.dbf 200, c.dbf
        // 100, my file.dbf 50, data/x.dbf 20, my 10.
        writeSized(dir_ / "a.dbf", 300);
        writeSized(dir_ / "b.dbf", 200);
        writeSized(dir_ / "c.dbf", 100);
        writeSized(dir_ / "my file.dbf", 50);
        writeSized(dir_ / "my", 10);
        writeSized(dir_ / "data/x.dbf", 20);
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        // Relative names in a list are resolved against this folder, so a plain a.dbf is found
        // here.
        para_.workdir = w(dir_.string());
        para_.parameter.db = kestel::DB_BACKINT;
        para_.parameter.bi_caller = kestel::CALLER_BRBACKUP;
        para_.parameter.bi_request = kestel::REQUEST_NEW;
        para_.parameter.bi_function = kestel::FUNCTION_BACKUP;
        para_.messageSink = [this](const ParaMessage& m) {
            // Keeps the identifier when there is one; a message without one is told apart by its
            // catalog number and text, as in "#150 missing.dbf".
            messages_.push_back(m.id.empty() ? "#" + std::to_string(m.catalog) + " " + n(m.text) : m.id);
            texts_.push_back(n(m.text));
        };
    }
    void TearDown() override {
        ::unsetenv("TMP");
        fs::remove_all(dir_);
    }

    // The text with the folder's path left out.
    std::string relative(std::string text) const {
        const std::string prefix = dir_.string() + "/";
        for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
        return text;
    }

    Outcome read(const std::string& list) {
        writeText(dir_ / "input.lst", list);
        return readFile((dir_ / "input.lst").string());
    }
    Outcome readFile(const std::string& path) {
        Outcome o;
        o.result = para_.readbackupfile(w(path));
        for (const auto& r : para_.backup_list) {
            o.names.push_back(relative(n(r->getfilename())));
            o.copies.push_back(r->copy);
            o.states.push_back(r->state);
            o.numbers.push_back(r->number);
        }
        o.rc = para_.rc;
        o.objects = para_.num_objects;
        o.total = para_.total_bytes;
        for (const auto& m : messages_) o.messages.push_back(relative(m));
        return o;
    }

    fs::path dir_;
    Para para_{std::u16string()};
    std::vector<std::string> messages_, texts_;
};

}  // namespace

TEST_F(InputListTest, BackupLists) {
    const std::string d = dir_.string();
    const std::string longName(5000, 'n');
    // Names whose absolute paths are 253 and 252 bytes.
    const std::string stored253(253 - d.size() - 1, 'x');
    // The 1 taken off is the slash: a folder path of 20 bytes needs 231 letters to reach 252.
    const std::string stored252(252 - d.size() - 1, 'y');
    writeSized(dir_ / stored253, 1);
    writeSized(dir_ / stored252, 1);
    struct Case {
        const char* title;
        std::string list;
        int32_t caller;
        // Goes into parameter.redologs. In the two-copy row each file fills two records with copy
        // numbers 1 and 2; in the one-copy rows the copy number stays 0.
        int32_t copies;
        int32_t result;
        std::vector<std::string> names;
        std::vector<int32_t> copyNumbers;
        int32_t rc;
        std::vector<std::string> messages;
    };
    // Rows expect names by size, not in input order. A line that cannot be used raises rc to 2 and
    // brings two messages, a coded one and a #150 one with the path, while the other lines are
    // still read. In the unquoted row the name ends at the first blank, leaving my, which exists,
    // so the row yields an object and no error.
    const std::vector<Case> cases = {
        {"quoted name with blanks", "\"" + d + "/my file.dbf\" 1234\n", 1, 1, 1, {"my file.dbf"}, {0}, 0, {}},
        {"the same unquoted", d + "/my file.dbf 1234\n", 1, 1, 1, {"my"}, {0}, 0, {}},
        {"relative with ..", "run/../data/x.dbf\n", 1, 1, 1, {"data/x.dbf"}, {0}, 0, {}},
        {"duplicate counted once",
         d + "/b.dbf\n" + d + "/a.dbf\n" + d + "/b.dbf\n",
         1,
         1,
         2,
         {"a.dbf", "b.dbf"},
         {0, 0},
         0,
         {}},
        {"redo logs in two copies",
         "a.dbf\nb.dbf\nc.dbf\n",
         2,
         2,
         6,
         {"a.dbf", "a.dbf", "b.dbf", "b.dbf", "c.dbf", "c.dbf"},
         {1, 2, 1, 2, 1, 2},
         0,
         {}},
        {"a missing file",
         "a.dbf\nmissing.dbf\nc.dbf\n",
         1,
         1,
         2,
         {"a.dbf", "c.dbf"},
         {0, 0},
         2,
         {"ZUQ1209E", "#150 missing.dbf"}},
        {"a directory costs itself alone",
         "a.dbf\ndata\nc.dbf\n",
         1,
         1,
         2,
         {"a.dbf", "c.dbf"},
         {0, 0},
         2,
         {"ZUQ1207E", "#150 data"}},
        // Its stored name, behind the 4-byte device prefix, would be one byte beyond the storage API's.
        {"a name one byte too long to store",
         "a.dbf\n" + stored253 + "\n",
         1,
         1,
         1,
         {"a.dbf"},
         {0},
         2,
         {"ZUQ5010E", "#150 " + stored253}},
        {"a name that just fits", stored252 + "\n", 1, 1, 1, {stored252}, {0}, 0, {}},
        {"a fifo is taken with size 0", "fifo\nc.dbf\n", 1, 1, 2, {"c.dbf", "fifo"}, {0, 0}, 0, {}},
        {"empty list", "", 1, 1, 0, {}, {}, 0, {}},
        {"blank lines and CRLF", "\r\n  \t\n c.dbf\r\n", 1, 1, 1, {"c.dbf"}, {0}, 0, {}},
        {"a long line", "b.dbf " + std::string(5000, 'z') + "\n", 1, 1, 1, {"b.dbf"}, {0}, 0, {}},
        {"a name the file system refuses",
         longName + "\nc.dbf",
         1,
         1,
         1,
         {"c.dbf"},
         {0},
         2,
         {"ZUQ1209E", "#150 " + longName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // One Para serves all rows, so the list, rc and messages of the previous row are removed
        // before the next read.
        para_.backup_list.clear();
        para_.rc = 0;
        messages_.clear();
        para_.parameter.bi_caller = c.caller;
        para_.parameter.redologs = c.copies;
        const Outcome o = read(c.list);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.names, c.names);
        EXPECT_EQ(o.copies, c.copyNumbers);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.messages, c.messages);
        for (int32_t s : o.states) EXPECT_EQ(s, kestel::STATE_WAITING_BACKUP);
        if (c.result >= 0) {
            EXPECT_EQ(o.objects, c.result);
            std::vector<int32_t> positions;
            for (size_t i = 1; i <= o.names.size(); ++i) positions.push_back(static_cast<int32_t>(i));
            EXPECT_EQ(o.numbers, positions);
        }
    }
}

TEST_F(InputListTest, TotalBytesCountEveryCopyOnce) {
    para_.parameter.bi_caller = kestel::CALLER_BRARCHIVE;
    para_.parameter.redologs = 2;
    const Outcome o = read("a.dbf\nb.dbf\na.dbf\n");
    EXPECT_EQ(o.result, 4);
    // The repeated a.dbf adds nothing, and each file counts once per copy: 600 + 400 = 1000 bytes
    // in 4 records.
    EXPECT_EQ(o.total, 2 * 300 + 2 * 200);
    EXPECT_EQ(texts_.size(), 0u);
}

TEST_F(InputListTest, MessagesNameTheListAndTheObject) {
    read("missing.dbf\n");
    ASSERT_EQ(texts_.size(), 2u);
    EXPECT_NE(texts_[0].find("Object not found or not accessible: '" + dir_.string() + "/missing.dbf'"),
              std::string::npos)
        << texts_[0];

    // Without this, index 0 below would still be the text of the first read.
    texts_.clear();
    messages_.clear();
    const Outcome o = readFile((dir_ / "no-such.lst").string());
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.rc, 2);
    EXPECT_EQ(o.messages, std::vector<std::string>{"ZUQ1210E"});
    EXPECT_NE(texts_[0].find("Input file not found or not accessible: '" + dir_.string() + "/no-such.lst'"),
              std::string::npos)
        << texts_[0];
    EXPECT_EQ(n(para_.parameter.in_file), dir_.string() + "/no-such.lst");
}

TEST_F(InputListTest, LargeSparseFilesComeFirst) {
    const fs::path big = dir_ / "big.dbf";
    writeText(big, "");
    // Extending an empty file leaves a hole where the file system supports it, so 5 GiB cost
    // almost no disk space. The size, 5368709120, is beyond 32 bits; a value cut to 32 bits would
    // come out as 1 GiB.
    fs::resize_file(big, 5ull << 30);
    const fs::path bigger = dir_ / "bigger.dbf";
    writeText(bigger, "");
    fs::resize_file(bigger, 6ull << 30);
    const Outcome o = read("c.dbf\nbig.dbf\na.dbf\nbigger.dbf\n");
    EXPECT_EQ(o.names, (std::vector<std::string>{"bigger.dbf", "big.dbf", "a.dbf", "c.dbf"}));
    EXPECT_EQ(para_.backup_list[1]->size, static_cast<double>(5ull << 30));
    // 11 GiB for the two large files and 300 + 100 bytes for a.dbf and c.dbf.
    EXPECT_EQ(o.total, static_cast<double>(11ull << 30) + 400);
    EXPECT_EQ(n(para_.backup_list[0]->getSizeText()), "6.000 GB");
}

// A map that names this folder's drive gives its files those disks and fills the disk list;
// without a map every file has none.
TEST_F(InputListTest, FilesGetTheDisksOfTheirDrive) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    const int32_t drive = kvz::os::Disks::foldDevice(st.st_dev);

    read("a.dbf\n");
    ASSERT_EQ(para_.backup_list.size(), 1u);
    // TMP points at the fixture folder, which has no discinfo.dat yet.
    EXPECT_TRUE(para_.backup_list[0]->disks.empty());
    EXPECT_TRUE(para_.group_list.empty());

    // The first record is for another drive and must not reach a.dbf. Disk numbers come out one
    // above the record's second number: 1 and 2 become disks 2 and 3. All three disks still enter
    // group_list.
    writeText(dir_ / "discinfo.dat", kvz::os::encodeDiskMapRecord({drive + 1, 0}) +
                                         kvz::os::encodeDiskMapRecord({drive, 1}) +
                                         kvz::os::encodeDiskMapRecord({drive, 2}));
    para_.backup_list.clear();
    read("a.dbf\n");
    ASSERT_EQ(para_.backup_list.size(), 1u);
    EXPECT_EQ(para_.backup_list[0]->drive, drive);
    EXPECT_EQ(para_.backup_list[0]->disks, (std::vector<int32_t>{2, 3}));
    ASSERT_EQ(para_.group_list.size(), 3u);
    EXPECT_EQ(para_.group_list[0].used, 0) << "disk 1 holds no object of the job";
    EXPECT_EQ(para_.group_list[1].used, 1);
    EXPECT_EQ(para_.group_list[2].used, 1);

    // A restore job reads no map.
    para_.backup_list.clear();
    para_.group_list.clear();
    para_.parameter.bi_request = kestel::REQUEST_OLD;
    read("a.dbf\n");
    EXPECT_TRUE(para_.group_list.empty());
}

// Checks how lines of the manual sorting file become groups that replace the disks of the listed
// files. A file the sorting file does not name keeps the disks from the map and costs a warning
// with rc 1, not the job.
TEST_F(InputListTest, ManualSortingFile) {
    const std::string d = dir_.string();
    // The text mixes the forms the reader must take: a comment line, an empty line, a name in
    // other letter case, a word behind the group, a CRLF end, a tab as separator, the word none
    // and a line without a group. Were the comment line read, b.dbf would have an entry with group
    // 9 and the warning below would not come.
    writeText(dir_ / "sort.txt", "# comment " + d + "/b.dbf 9\n\n" + d + "/A.DBF 1 ignored\r\n" + d +
                                     "/c.dbf\t1\n" + d + "/my none\n" + d + "/data/x.dbf\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // One disk for the whole drive, so a file without a sorting entry ends up with disk 1.
    writeText(dir_ / "discinfo.dat",
              kvz::os::encodeDiskMapRecord({kvz::os::Disks::foldDevice(st.st_dev), 0}));
    para_.parameter.manual_sorting = 1;
    para_.parameter.sortfile = w((dir_ / "sort.txt").string());
    const Outcome o = read("a.dbf\nb.dbf\nc.dbf\nmy\ndata/x.dbf\n");
    EXPECT_EQ(o.result, 5);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.messages, std::vector<std::string>{"ZUQ1212W"});
    EXPECT_NE(texts_[0].find("The file '" + d + "/b.dbf' is not found in the manual sorting file."),
              std::string::npos)
        << texts_[0];

    ASSERT_EQ(para_.sort_list.size(), 4u);
    std::vector<int32_t> groups;
    for (const auto& e : para_.sort_list) groups.push_back(e.group);
    // Group 1 is stored as 100001, none as 100000 and a missing group as 0; the offset keeps
    // manual groups apart from small disk numbers.
    EXPECT_EQ(groups, (std::vector<int32_t>{100001, 100001, 100000, 0}));
    const std::map<std::string, std::vector<int32_t>> disks = {
        {"a.dbf", {100001}}, {"c.dbf", {100001}}, {"my", {100000}},
        {"data/x.dbf", {0}}, {"b.dbf", {1}},  // not in the file: keeps the disks of its drive
    };
    for (const auto& r : para_.backup_list) {
        const std::string name = relative(n(r->getfilename()));
        EXPECT_EQ(r->disks, disks.at(name)) << name;
    }
    // One reader count per group: the first record of the group counts for all of it.
    EXPECT_EQ(para_.addDiskReader(100001), 0);
    // Adding and removing both return the count before the call: 0, then 1 for the two adds, and 2
    // for the removal, which leaves 1.
    EXPECT_EQ(para_.getDiskReaders(100001), 1);
    EXPECT_EQ(para_.addDiskReader(100001), 1);
    EXPECT_EQ(para_.removeDiskReader(100001), 2);
    EXPECT_EQ(para_.getDiskReaders(100001), 1);
    // -1 marks a group that no record has, which a count of 0 could not.
    EXPECT_EQ(para_.getDiskReaders(5), -1);
    EXPECT_EQ(para_.addDiskReader(5), -1);
}

TEST_F(InputListTest, AnUnreadableSortingFileStopsTheJobButTheListIsRead) {
    para_.parameter.manual_sorting = 1;
    para_.parameter.sortfile = w((dir_ / "no-sort.txt").string());
    const Outcome o = read("a.dbf\n");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.rc, 2);
    ASSERT_GE(o.messages.size(), 1u);
    EXPECT_EQ(o.messages[0], "ZUQ1210E");
    EXPECT_NE(texts_[0].find(dir_.string() + "/no-sort.txt"), std::string::npos);
}

// Groups are told apart by name, not number, so the second "" and the second g are dropped. A
// negative number asks for the next free one: h sees 1 and 100003, ignores the latter as it is not
// below 10000 and gets 2.
TEST_F(InputListTest, DiskGroupsAreNamedOnce) {
    para_.addDiskGroup({u"", 1, 0, 0});
    para_.addDiskGroup({u"", 2, 0, 0});  // a second map disk: the names are equal
    para_.addDiskGroup({u"g", 100003, 0, 0});
    para_.addDiskGroup({u"h", -1, 0, 0});
    para_.addDiskGroup({u"g", 7, 0, 0});
    ASSERT_EQ(para_.group_list.size(), 3u);
    EXPECT_EQ(para_.group_list[2].number, 2) << "1 + the largest number below 10000";

    Para fresh{std::u16string()};
    // With no group to look at, the largest number counts as 0, so the first one given out is 1.
    fresh.addDiskGroup({u"x", -5, 0, 0});
    EXPECT_EQ(fresh.group_list[0].number, 1);
}

TEST_F(InputListTest, LibraryBackupHasOneObject) {
    para_.description = u"SID.full";
    para_.gendummybackupfile();
    ASSERT_EQ(para_.backup_list.size(), 1u);
    EXPECT_EQ(para_.backup_list[0]->getfilename(), u"SID.full");
    EXPECT_EQ(para_.backup_list[0]->state, kestel::STATE_NEW);
    EXPECT_EQ(para_.num_objects, 1);
}

namespace {

// Sorts records with one-letter names, so the resulting order can be read off as a string. The
// bounds passed are both inclusive: five objects give 0 and 4, an empty list gives 0 and -1.
std::string sortedOrder(const std::vector<std::pair<char, double>>& objects) {
    Para para{std::u16string()};
    for (const auto& [name, size] : objects) {
        auto r = std::make_unique<Fileinfo>();
        r->setfilename(std::u16string(1, name));
        r->size = size;
        para.backup_list.push_back(std::move(r));
    }
    para.sortObjectsBySize(0, static_cast<int32_t>(objects.size()) - 1);
    std::string out;
    for (const auto& r : para.backup_list) out += n(r->getfilename());
    return out;
}

}  // namespace

TEST(SortObjectsBySize, LargestFirstWithTheTieOrderOfItsPartition) {
    // The sort is not stable: d comes out before b although both have size 10. These strings pin
    // the exact order, so another partition scheme can fail here even if the sizes are in order.
    EXPECT_EQ(sortedOrder({{'a', 5}, {'b', 10}, {'c', 5}, {'d', 10}, {'e', 5}}), "dbcae");
    EXPECT_EQ(sortedOrder({{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 1}}), "cadbe");
    EXPECT_EQ(sortedOrder({{'a', 5e6}, {'b', 1e7}}), "ba");
    EXPECT_EQ(sortedOrder({{'a', 1}}), "a");
    EXPECT_EQ(sortedOrder({}), "");
}

TEST(SortObjectsBySize, ManyEqualSizesDoNotRecurseDeeply) {
    // Equal sizes split off one object per round; on a small stack a deep recursion would fail.
    Para para{std::u16string()};
    for (int i = 0; i < 20000; ++i) {
        auto r = std::make_unique<Fileinfo>();
        // Every thousandth record from 0 is larger: 20 of size 2 and 19980 of size 1.
        r->size = i % 1000 == 0 ? 2 : 1;
        para.backup_list.push_back(std::move(r));
    }
    // On a 128 KiB stack: a recursion one level per object would overflow it.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create takes, so
    // the Para travels through the void pointer.
    auto sort = [](void* p) -> void* {
        static_cast<Para*>(p)->sortObjectsBySize(0, 19999);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, sort, &para), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(para.backup_list[i]->size, 2);
    for (int i = 20; i < 20000; ++i) ASSERT_EQ(para.backup_list[i]->size, 1);
}
