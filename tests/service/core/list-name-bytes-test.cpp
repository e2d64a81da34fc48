// The job's list readers keep a file name's bytes: a table of names through the backup, inquire,
// restore and delete lists (and a relative name joined to a working folder of such bytes). Each
// name held as wide text gives its own bytes back, and two names that differ in a byte never
// meet in one record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "service/core/para.h"
#include "tests/support/name-bytes.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace fs = std::filesystem;
using kestel::Para;

namespace {

const std::string kBid = "SAP___7A0C151230";

using kvztest::kNameBytes;

class ListNameBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        // The working folder's own name is not UTF-8 either; relative names are joined to it.
        run_ = dir_.path() + "/run \xE2\x82\xAC\xAC";
        fs::create_directories(run_);
        para_.workdir = kvz::fromMultibyte(run_);
        para_.parameter.db = kestel::DB_BACKINT;
        para_.parameter.bi_caller = kestel::CALLER_BRBACKUP;
        para_.parameter.bi_request = kestel::REQUEST_NEW;
        para_.messageSink = [this](const kestel::ParaMessage& m) { messages_ += kvz::toMultibyte(m.text); };
    }

    std::u16string list(const std::string& text) {
        const std::string p = run_ + "/in \xE6\x97\xA5.lst";
        std::ofstream(p, std::ios::binary) << text;
        return kvz::fromMultibyte(p);
    }
    // Every record's name, and its target folder, as bytes.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : para_.backup_list) out.push_back(kvz::toMultibyte(r->getfilename()));
        return out;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : para_.backup_list) out.push_back(kvz::toMultibyte(r->getTargetname()));
        return out;
    }

    kvztest::TempDir dir_{"kvz-names"};
    std::string messages_;
    std::string run_;
    Para para_{std::u16string()};
};

}  // namespace

TEST_F(ListNameBytes, BackupListKeepsEveryNamesBytes) {
    para_.parameter.bi_function = kestel::FUNCTION_BACKUP;
    std::string text;
    std::set<std::string> wanted;
    for (size_t i = 0; i < kNameBytes.size(); ++i) {
        const std::string path = run_ + "/" + kNameBytes[i];
        std::ofstream(path, std::ios::binary) << std::string(100 + i, 'd');  // sizes keep list order
        text += (i % 2 ? kNameBytes[i] : "\"" + path + "\"") + "\n";         // relative and quoted
        wanted.insert(path);
    }
    ASSERT_EQ(para_.readbackupfile(list(text)), static_cast<int32_t>(kNameBytes.size()));
    const std::vector<std::string> got = names();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), wanted);
    EXPECT_EQ(kvz::toMultibyte(para_.parameter.in_file), run_ + "/in \xE6\x97\xA5.lst");
}

TEST_F(ListNameBytes, InquireRestoreAndDeleteListsKeepEveryNamesBytes) {
    std::string inquire, restore;
    std::vector<std::string> wanted, folders;
    for (size_t i = 0; i < kNameBytes.size(); ++i) {
        const std::string absolute = "/data/" + kNameBytes[i];
        const std::string word = i % 2 ? kNameBytes[i] : absolute;  // relative ones join the folder
        wanted.push_back(i % 2 ? run_ + "/" + kNameBytes[i] : absolute);
        folders.push_back("/into " + kNameBytes[i]);
        inquire += kBid + " " + word + "\n";
        restore += kBid + " \"" + word + "\" \"" + folders.back() + "\"\n";
    }
    para_.parameter.bi_function = kestel::FUNCTION_INQUIRE;
    EXPECT_EQ(para_.readrestorefile(list(inquire)), static_cast<int32_t>(kNameBytes.size()));
    EXPECT_EQ(names(), wanted);
    for (const auto& r : para_.backup_list) EXPECT_EQ(kvz::toMultibyte(r->getBID()), kBid);

    para_.backup_list.clear();
    para_.parameter.bi_function = kestel::FUNCTION_RESTORE;
    EXPECT_EQ(para_.readrestoretargetfile(list(restore)), static_cast<int32_t>(kNameBytes.size()))
        << "no two names were taken for one";
    EXPECT_EQ(names(), wanted);
    EXPECT_EQ(targets(), folders);

    para_.backup_list.clear();
    para_.parameter.bi_function = kestel::FUNCTION_DELETE;
    EXPECT_EQ(para_.readdeletefile(list(kBid + "\n")), 1);
    ASSERT_EQ(para_.backup_list.size(), 1u);
    EXPECT_EQ(kvz::toMultibyte(para_.backup_list.front()->getBID()), kBid);
}

// One rule for what a list line carries: every name, blanks included, written between quotes is
// read by the backup, inquire and restore lists alike as its own bytes (relative ones joined to the
// working folder, never with the quotes); a name that no line can carry (a quote, a tab, a line
// end) is refused by the backup alone, with ZUQ5010E and its reason, so nothing is saved that no
// list could restore.
TEST_F(ListNameBytes, QuotedNamesAreReadAlikeByEveryListAndUnlistedNamesAreRefusedAlone) {
    std::vector<std::string> carried = kvztest::kBlankNameBytes;
    carried.insert(carried.end(), kNameBytes.begin(), kNameBytes.begin() + 4);
    std::string backup, inquire, restore;
    std::vector<std::string> wanted;
    for (size_t i = 0; i < carried.size(); ++i) {
        const std::string path = run_ + "/" + carried[i];
        std::ofstream(path, std::ios::binary) << std::string(100 + i, 'd');
        const std::string written =
            i % 2 ? "\"" + carried[i] + "\"" : "\"" + path + "\"";  // relative, absolute
        backup += written + "\n";
        inquire += kBid + " " + written + "\n";
        restore += kBid + " " + written + " \"/into\"\n";
        wanted.push_back(path);
    }
    // A word that holds a quote (one that begins with a quote is a quoted name of what follows).
    auto quoteWord = [](const std::string& name) {
        return name.find_first_of("\t\n\r") == std::string::npos && name.front() != '"';
    };
    for (const std::string& name : kvztest::kUnlistedNameBytes) {
        std::ofstream(run_ + "/" + name, std::ios::binary) << "unlisted";
        if (quoteWord(name)) backup += name + "\n";
    }
    para_.parameter.bi_function = kestel::FUNCTION_BACKUP;
    EXPECT_EQ(para_.readbackupfile(list(backup)), static_cast<int32_t>(carried.size()));
    std::vector<std::string> saved = names();
    std::sort(saved.begin(), saved.end());
    std::vector<std::string> sorted = wanted;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(saved, sorted);
    for (const std::string& name : kvztest::kUnlistedNameBytes) {
        if (!quoteWord(name)) continue;
        EXPECT_EQ(kvztest::occurrences(messages_, "File " + run_ + "/" + name +
                                                      " is not asked for: its name holds a double quote"),
                  1u)
            << messages_;
    }

    para_.backup_list.clear();
    para_.parameter.bi_function = kestel::FUNCTION_INQUIRE;
    EXPECT_EQ(para_.readrestorefile(list(inquire)), static_cast<int32_t>(carried.size()));
    EXPECT_EQ(names(), wanted);

    para_.backup_list.clear();
    para_.parameter.bi_function = kestel::FUNCTION_RESTORE;
    EXPECT_EQ(para_.readrestoretargetfile(list(restore)), static_cast<int32_t>(carried.size()));
    EXPECT_EQ(names(), wanted);
    EXPECT_EQ(targets(), std::vector<std::string>(carried.size(), "/into"));
}
