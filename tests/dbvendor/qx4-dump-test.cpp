// Record dumps, value printers and bounded copies of the vendor front ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbvendor/trace-dump.h"

using namespace kvzvendor;

namespace {

// Checks the text that the trace functions write into a string against text built from the
// records' real addresses. A record test fills a structure, passes it with an indent level and a
// label, then searches the text or cuts it into lines and compares single ones. Addresses are
// expected as 0x and sixteen zero-padded hex digits, so a null pointer shows as sixteen zeros. The
// closing tests cover environment lookups and string copies with a size limit.
std::string ptr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

// Keeps what follows the last newline as an entry, even if empty, so the count is one more than
// the number of newlines.
std::vector<std::string> split(const std::string& t) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(t.substr(start, nl - start));
    out.push_back(t.substr(start));
    return out;
}

TEST(TraceDump, ReturnCodeAtLevelZeroIsFiveLines) {
    ReturnCode rc{};
    rc.return_code = 22;
    std::strcpy(rc.description, "EOF reached.");
    std::string t;
    TraceReturnCode(t, 0, "retc", &rc);
    EXPECT_EQ(t, "retc=" + ptr(&rc) + "->{\n   return_code=22\n   description=" + ptr(rc.description) +
                     "->\"EOF reached.\"\n   reserve=" + ptr(nullptr) + "\n}");
    // A null record takes a single line without braces; level 2 puts six blanks before it.
    std::string nullText;
    EXPECT_EQ(TraceReturnCode(nullText, 2, "retc", nullptr), "      retc=" + ptr(nullptr));
}

TEST(TraceDump, NestedRecordsIndentBySixAndCloseByThree) {
    VendorSessionInfo vi{};
    char cb[64] = "VendorCB 1";
    SessionInitOutput out{&vi, cb, nullptr};
    std::string t;
    TraceSessionInitOutput(t, 0, "initoutp", &out);
    const auto lines = split(t);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[1], "   vendor_session=" + ptr(&vi) + "->{");
    EXPECT_EQ(lines[2], "      vendor_id=" + ptr(nullptr));
    EXPECT_EQ(lines[10], "   }");
    EXPECT_EQ(lines[11], "   pVendorCB=" + ptr(cb) + "->\"VendorCB 1\"");
    EXPECT_EQ(lines[13], "}");
}

TEST(TraceDump, IndentationStopsAtThirtyTwoBlanks) {
    for (unsigned level : {10u, 11u, 40u}) {
        // Each level adds three blanks: level 10 gives 30, and level 11 would give 33 but is cut
        // to 32.
        EXPECT_EQ(TraceIndent(level).size(), level >= 11 ? 32u : level * 3) << level;
    }
}

TEST(TraceDump, DataBufferBytes) {
    struct Row {
        std::string bytes;
        int32_t size;
        std::string expected;
    };
    const std::string twenty = std::string("\x80", 1) + std::string(19, 'x');
    // In the first row the quoted text ends at the zero byte while the hex part goes on through
    // all four bytes. In the second, a size of 100 still shows only the first 16 bytes.
    for (const Row& row :
         {Row{std::string("AB\0C", 4), 4, "->\"AB\"=41 42 00 43"},
          Row{twenty, 100, "->\"" + twenty.substr(0, 16) + "\"=80" + std::string(15 * 3, ' ')}}) {
        std::vector<char> buf(row.bytes.begin(), row.bytes.end());
        // Padding to 100 makes the second row's size true, and gives the first row bytes beyond
        // its size of 4 that must not appear.
        buf.resize(100, 'x');
        DataBuffer d{1, row.size, 0, buf.data(), nullptr};
        std::string t;
        TraceDataBuffer(t, 0, "data", &d);
        const std::string line = split(t)[4];
        std::string expected = "   dataptr=" + ptr(buf.data()) + row.expected;
        // Builds the hex part for the long row: 80 for the first byte, then fifteen times 78, the
        // code of 'x'.
        if (row.size == 100) {
            expected = "   dataptr=" + ptr(buf.data()) + "->\"" + twenty.substr(0, 16) + "\"=80";
            for (int i = 1; i < 16; ++i) expected += " 78";
        }
        EXPECT_EQ(line, expected);
    }
}

TEST(TraceDump, PasswordPrintsAsAddressOnlyAndNodeWithItsSign) {
    QX4SessionInfo info{};
    char password[] = "s3cret";
    info.password = password;
    info.nodeNum = -1;
    std::string t;
    TraceQX4SessionInfo(t, 0, "info", &info);
    EXPECT_EQ(t.find("s3cret"), std::string::npos);
    // The newline right after the address proves that no quoted text follows it.
    EXPECT_NE(t.find("   password=" + ptr(password) + "\n"), std::string::npos);
    // The -1 is printed as an unsigned 32-bit number.
    EXPECT_NE(t.find("   nodeNum=4294967295\n"), std::string::npos);
}

TEST(TraceDump, ObjectListStopsAtTheEndEntryOrTheBound) {
    char a[] = "inst", b[] = "alias";
    bkObj list[] = {{5, a}, {16, b}, {1, nullptr}, {5, a}};
    std::string t;
    // The bound of 7 exceeds the four entries, so the entry of type 1 has to end the walk. That
    // entry is still printed, as [2].
    TraceOkrInfoArray(t, 0, "okr_bkobject", list, 7);
    EXPECT_NE(t.find("   [2]="), std::string::npos);
    EXPECT_EQ(t.find("   [3]="), std::string::npos);
    EXPECT_NE(t.find("      o_name=" + ptr(a) + "->\"inst\""), std::string::npos);
    bkObj open[] = {{5, a}, {5, a}, {5, a}};
    std::string bounded;
    // The bound is the last index printed, not a count: 1 lets [0] and [1] through.
    TraceOkrInfoArray(bounded, 0, "x", open, 1);
    EXPECT_NE(bounded.find("[1]="), std::string::npos);
    EXPECT_EQ(bounded.find("[2]="), std::string::npos);
}

TEST(TraceDump, FileChainsAreBoundedByDepth) {
    std::vector<LfmVndFileInfo> chain(12);
    for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].next = &chain[i + 1];
    char name[] = "LF STRUCT";
    LfmVndProperty p{name, {}};
    p.value.fileInfo = chain.data();
    std::string t;
    TraceLfmVndProperty(t, 0, "prop", &p);
    int records = 0;
    // Each printed record has one "directory=", so the hits give the number of records.
    for (size_t at = 0; (at = t.find("directory=", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, 10);
    // Records 0 to 9 are printed in full; the tenth shows its successor as a bare address, without
    // opening it.
    EXPECT_NE(t.find("next=" + ptr(&chain[10]) + "\n"), std::string::npos);
    EXPECT_EQ(t.find("next=" + ptr(&chain[10]) + "->{"), std::string::npos);

    // A circular chain with a negative count, and a count of 0, print the list's pointer only.
    chain[11].next = &chain[0];
    for (int32_t given : {0, -5}) {
        LfmVndFileList list{};
        list.number_given = given;
        list.data = chain.data();
        std::string l;
        TraceLfmVndFileList(l, 0, "list", &list, 100);
        EXPECT_NE(l.find("   data=" + ptr(chain.data()) + "\n"), std::string::npos) << given;
    }
}

TEST(TraceDump, PropertiesChooseTheirValueForm) {
    struct Row {
        const char* name;
        std::string suffix;
    };
    char text[] = "S0000001.LOG";
    for (const Row& row :
         {Row{"COUNT", "=7"}, Row{"LF NAME", "->\"S0000001.LOG\""}, Row{"other", ""}, Row{nullptr, ""}}) {
        LfmVndProperty p{const_cast<char*>(row.name), {}};
        // The property's name decides which member of the value is read: COUNT takes the number,
        // LF NAME the text, and an unknown or null name prints the address alone.
        if (row.name && std::strcmp(row.name, "COUNT") == 0)
            p.value.number = 7;
        else
            p.value.text = text;
        std::string t;
        TraceLfmVndProperty(t, 0, "p", &p);
        const std::string value = split(t)[2];
        std::string expected = "   value=" + ptr(text) + row.suffix;
        if (!row.suffix.empty() && row.suffix[0] == '=') expected = "   value" + row.suffix;
        EXPECT_EQ(value, expected) << (row.name ? row.name : "null");
    }
}

TEST(TraceDump, CharacterFormShowsTheCodeInTwoDigits) {
    char c[] = "\xe9";
    std::string t;
    // A byte above 127 must give E9, without the leading F digits of a sign-extended char.
    EXPECT_EQ(TraceChar(t, 0, "action", c), "action=" + ptr(c) + "->'\xe9'=E9");
}

TEST(TraceDump, EnvironmentValues) {
    ::unsetenv("KVZ_TEST_UNSET");
    ::setenv("KVZ_TEST_EMPTY", "", 1);
    EXPECT_EQ(GetEnvOrNotSet("KVZ_TEST_UNSET"), "not set");
    EXPECT_EQ(GetEnvOrNotSet("KVZ_TEST_EMPTY"), "");
}

TEST(TraceDump, BoundedCopies) {
    char dst[40];
    std::memset(dst, 'z', sizeof dst);
    const std::string forty(40, 'a');
    // The limit of 30 includes the terminator: 29 characters are copied, the zero lands at index
    // 29, and index 30 keeps its 'z'.
    SafeStrCopy(dst, forty.c_str(), 30);
    EXPECT_EQ(std::strlen(dst), 29u);
    EXPECT_EQ(dst[30], 'z');
    // A limit of 0 writes nothing, not even a terminator.
    SafeStrCopy(dst, "b", 0);
    EXPECT_EQ(dst[0], 'a');

    char cat[16] = "abc";
    // Here the limit counts the appended part with its terminator, so 4 adds "def".
    SafeStrCat(cat, "defghij", 4);
    EXPECT_STREQ(cat, "abcdef");
    char limit[16] = "abcdef";
    // This limit covers the whole result instead: 6 leaves no room behind six characters, while 8
    // admits one more and the terminator.
    SafeStrCatLimit(limit, "xyz", 6);
    EXPECT_STREQ(limit, "abcdef");
    SafeStrCatLimit(limit, "xyz", 8);
    EXPECT_STREQ(limit, "abcdefx");
    EXPECT_EQ(IntMin(3, -2), -2);
    EXPECT_EQ(IntMax(3, -2), 3);
}

}  // namespace
