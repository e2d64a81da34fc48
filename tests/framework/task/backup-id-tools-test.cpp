/*
 * Checks the helpers that take backup ids apart and those that format sizes, paths and storage
 * names. The id parsers look for landmarks such as "#", a blank or "@" and return -1 or an empty
 * text when one is missing. A context that records its lines stands in for the current log context
 * during the id tests, so the error trace can be read back.
 */
#include "framework/task/backup-id-tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/task/object-description.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"

namespace {

// Collects the lines sent to the current context.
class CollectingContext : public OKR_Log_Context {
  public:
    CollectingContext() : OKR_Log_Context(70) {}
    void transport(std::unique_ptr<LOG_Message> m) override { lines.push_back(kvz::narrow(m->getText())); }
    std::vector<std::string> lines;
};

class BackupIdTest : public ::testing::Test {
  protected:
    // The exchange returns the context that was current. TearDown must put it back, since the
    // collecting one is destroyed with the fixture.
    void SetUp() override { previous = LOG_context_.exchange(&context); }
    void TearDown() override { LOG_context_.exchange(previous); }
    CollectingContext context;
    OKR_Log_Context* previous = nullptr;
};

std::u16string w(const std::string& s) {
    return kvz::widen(s);
}

// The sequence is the number behind the last blank, the copy number stands between the first blank
// and a ".", and the seconds are the three characters behind "#". For "#070000 2.COPY 00042" that
// gives 42, 2 and 70. Where the landmark exists but no digits follow, the result is 0 and not -1,
// as with "#abc".
TEST_F(BackupIdTest, ParsersTable) {
    // Descriptions as the service forms them: backup id, "_", server, "@", class, sequence part.
    const std::string id = "SAP___2412150101_SRV1@MC1";
    const std::string plain = id + kvz::format("#%02d%d%03d %05d", 7, 0, 0, 42);
    const std::string copy = id + kvz::format("#%02d%d%03d %1d.COPY %05d", 7, 0, 0, 2, 42);
    struct {
        std::string text;
        int32_t seq, copyNumber, seconds;
    } cases[] = {
        {plain, 42, -1, 70},  // "#070000": the three characters behind "#" are 070
        {copy, 42, 2, 70},
        {"#0123456 7", 7, -1, 12},
        {id + "#070000 x 00042", 42, -1, 70},  // two blanks but no "." behind the first
        {"ends in a blank ", 0, -1, -1},       // no digits behind the last blank
        {id + "#abc -3", -3, -1, 0},
        {"noblank#5", -1, -1, 5},
        {"", -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GetBIDSeq(w(c.text)), c.seq);
        EXPECT_EQ(GetBIDCopyNumber(w(c.text)), c.copyNumber);
        EXPECT_EQ(GetBIDSeconds(w(c.text)), c.seconds);
    }
}

TEST_F(BackupIdTest, MissingLandmarkWritesTheErrorTrace) {
    EXPECT_EQ(GetBIDSeq(u"SAP___2412150101"), -1);
    ASSERT_EQ(context.lines.size(), 1u);
    EXPECT_NE(context.lines[0].find("*** Error ***: no hash found in bid `SAP___2412150101'."),
              std::string::npos);
    // One step below the 70 the context was built with, the parser still returns -1 but writes no
    // line.
    context.setVerbosity(69);
    EXPECT_EQ(GetBIDSeconds(u"no hash"), -1);
    EXPECT_EQ(context.lines.size(), 1u);  // below the trace level nothing is written
}

// The middle runs from the underscore behind the digits to the "@"; the underscores further in
// front do not start it. Without "@" the result is empty and not the rest of the text.
TEST_F(BackupIdTest, MiddleName) {
    struct {
        std::u16string text, middle;
    } cases[] = {
        {u"SAP___2412150101_SRV1@MC1#070000 00042", u"SRV1"},
        {u"SAP___2412150101_@MC1", u""},
        {u"SAP___2412150101_NoAtSign", u""},
        {u"short", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetBIDMiddle(c.text), c.middle);
}

// Units change by size: 9999 stays in bytes, 10000 becomes 10000 / 1024 = 9.766 KB, and MB lasts
// up to exactly 2147483648. The sign is dropped, and the two-digit form ends in a blank.
TEST(Formatting, SizesPercentsAndFixed) {
    struct {
        double value;
        const char16_t* size;
    } sizes[] = {
        {2147483648.0, u"2048.000 MB"},
        {2147483649.0, u"2.000 GB"},
        {-5, u"5 Bytes"},
        {9999, u"9999 Bytes"},
        {10000, u"9.766 KB"},
        {9999999, u"9765.624 KB"},
        {10000000, u"9.537 MB"},
        {0, u"0 Bytes"},
    };
    for (const auto& c : sizes) EXPECT_EQ(FormatSize(c.value), c.size) << c.value;
    EXPECT_EQ(FormatPercent(12.34), u"12.3 %");
    EXPECT_EQ(FormatFixed2(3.14159), u"3.14 ");
}

TEST(Paths, LocalPathsUseSlashes) {
    EXPECT_EQ(BaseName("/a/b.dat"), "b.dat");
    EXPECT_EQ(BaseNameStrip("/a/b.dat", ".dat"), "b");
    // The suffix is removed even when it stands there twice.
    EXPECT_EQ(BaseNameStrip("/a/b.dat.dat", ".dat"), "b");
    EXPECT_EQ(BaseNameStrip("/a/b.dat", ".log"), "b.dat");
    EXPECT_EQ(BaseName("plain"), "plain");
    EXPECT_EQ(BaseName("C:\\dir\\file"), "C:\\dir\\file");  // a backslash is no separator here
    EXPECT_EQ(DirName("/etc/vlqi/client.opt"), "/etc/vlqi");
    // Without a slash the name itself comes back, whereas a file directly under the root gives an
    // empty directory.
    EXPECT_EQ(DirName("client.opt"), "client.opt");
    EXPECT_EQ(DirName("/client.opt"), "");
    const std::string longPath = "/" + std::string(300, 'd') + "/x.opt";
    EXPECT_EQ(DirName(longPath), longPath.substr(0, 301));
}

TEST(MuxName, StorageNamesKeepTheBackslash) {
    OKR_Object_Description od({0, 0}, u"", u"", u"", u"ABCDEFGHIJKLMNOPQRST", {0, 0}, {0, 0, 0, 0, 0});
    od.set_imuxIndex(3);
    // The name is cut to 16 of its 20 characters before the index is appended, so a long name
    // cannot push the index out.
    EXPECT_EQ(MakeMuxName(od), u"\\ABCDEFGHIJKLMNOP_3");
    EXPECT_EQ(MakeMuxName(u"SHORT", 12), u"\\SHORT_12");
}

}  // namespace
