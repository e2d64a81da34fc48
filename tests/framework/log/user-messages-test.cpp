/*
 * Checks the table of user messages against itself, against the spelled-out formatting calls and
 * against a loaded catalog. Table rows carry a number, an identifier and a format, and several
 * rows may share a number. Loading a catalog compares its texts with the rows and lists the
 * numbers whose arguments differ; those numbers keep their built-in format.
 */
#include "framework/log/user-messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/log/message-format.h"
#include "tests/support/temp-dir.h"

namespace {

TEST(UserMessages, RowsAreDistinctAndOneNumberHasOneFormat) {
    std::set<std::u16string_view> ids;
    std::map<int32_t, std::u16string_view> formats;
    for (const UserMessage& m : zuq::allMessages()) {
        EXPECT_TRUE(ids.insert(m.id).second) << kvz::narrow(m.id);
        EXPECT_TRUE(kvz_detail::wellFormedMessage(m)) << kvz::narrow(m.id);
        // emplace keeps the first format seen for a number, and later rows with that number are
        // compared with it. A catalog is keyed by number alone, so one text has to suit all rows
        // that share it.
        const auto [it, fresh] = formats.emplace(m.number, m.format);
        if (!fresh) {
            EXPECT_EQ(it->second, m.format) << m.number;
        }
    }
    // Without this an empty table would pass, as the loop would check nothing.
    EXPECT_FALSE(ids.empty());
}

TEST(UserMessages, ARowFormatsAsItsNumberIdAndFormatSpelledOut) {
    EXPECT_EQ(win_msgid_format(zuq::ZUQ9001E, "boom"),
              win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "boom"));
    EXPECT_EQ(win_msgid_format(zuq::ZUQ9002E, "x"), u"ZUQ9002E: Error in stream task : x\n");
    EXPECT_EQ(win_msgid_format(zuq::ZUQ5003E, "ANS1025E"), u"ZUQ5003E: Vorquay Error:\nANS1025E\n");
}

// The catalog is checked against the table when it is loaded.
class CatalogAgainstTable : public ::testing::Test {
  protected:
    void TearDown() override {
        // Unset before the reopening, so that no catalog is found and the next test starts on the
        // built-in texts.
        unsetenv(OKR_CATALOG_ENV);
        okr_open_message_catalog(false, "ZUQ");
    }
    void load(const std::string& content) {
        const std::string path = dir_.file("zuqmsgv3.cat");
        kvztest::writeFile(path, content);
        setenv(OKR_CATALOG_ENV, path.c_str(), 1);
        ASSERT_EQ(okr_open_message_catalog(false, "ZUQ"), 0);
    }
    kvztest::TempDir dir_{"kvz-catalog"};
};

TEST_F(CatalogAgainstTable, RowsWhoseCatalogTextTakesOtherArgumentsAreListed) {
    load(
        "2\t3206\n"
        "301\tInterner Fehler: %d\\n\n"  // %s in the table
        "302\tFehler im Task: %s\\n\n"   // fits
        "99999\t%d %d\n");               // no row: not checked
    // Holds message numbers, not identifiers. 301 takes an integer in the catalog but a string in
    // the table, so the next call falls back to the built-in format.
    EXPECT_EQ(okr_catalog_unusable_rows(), std::vector<int32_t>{301});
    EXPECT_EQ(win_msgid_format(zuq::ZUQ9001E, "x"), u"ZUQ9001E: Internal error: x\n");
    EXPECT_EQ(win_msgid_format(zuq::ZUQ9002E, "y"), u"ZUQ9002E: Fehler im Task: y\n");
    okr_close_message_catalog();
    // The list belongs to the loaded catalog and is emptied when that is closed.
    EXPECT_TRUE(okr_catalog_unusable_rows().empty());
}

TEST_F(CatalogAgainstTable, NothingIsListedWithoutACatalog) {
    unsetenv(OKR_CATALOG_ENV);
    EXPECT_EQ(okr_open_message_catalog(false, "ZUQ"), 1);
    EXPECT_TRUE(okr_catalog_unusable_rows().empty());
}

}  // namespace
