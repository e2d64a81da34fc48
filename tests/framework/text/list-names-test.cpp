// How a list line carries a name: the words and quoted names of a line, the names no line can
// carry, and every other name of the table written quoted and read back as its bytes.
#include "framework/text/list-names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/name-bytes.h"

namespace {

TEST(ListNames, AWordOrAQuotedNameAndWhereTheLineGoesOn) {
    struct Case {
        std::string line;
        std::string name;
        std::string rest;  // the line behind the name
    };
    const std::vector<Case> cases = {
        {"/d/plain more", "/d/plain", " more"},
        {"  \t/d/lead", "/d/lead", ""},
        {"\"/d/with blanks\" /into", "/d/with blanks", " /into"},
        {"\"/d/open to the end", "/d/open to the end", ""},
        {"\"/d/tab\tends it\"", "/d/tab", "\tends it\""},
        {"/d/a\"b rest", "/d/a\"b", " rest"},  // a word may hold a quote: the backup refuses it
        {"\"\"", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        size_t pos = 0;
        EXPECT_EQ(kvz::listName(c.line, pos), c.name);
        EXPECT_EQ(c.line.substr(pos), c.rest);
    }
}

TEST(ListNames, EveryNameButThoseOfAQuoteTabOrLineEndIsCarriedQuoted) {
    std::vector<std::string> carried = kvztest::kNameBytes;
    carried.insert(carried.end(), kvztest::kBlankNameBytes.begin(), kvztest::kBlankNameBytes.end());
    for (const std::string& name : carried) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kvz::listNameRefusal(name));
        const std::string line = kvz::quotedListName(name) + " next";
        size_t pos = 0;
        EXPECT_EQ(kvz::listName(line, pos), name);
        EXPECT_EQ(line.substr(pos), " next");
    }
    for (const std::string& name : kvztest::kUnlistedNameBytes) {
        SCOPED_TRACE(name);
        const auto refusal = kvz::listNameRefusal(name);
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find("which no list line can carry"), std::string::npos) << *refusal;
    }
}

}  // namespace
