// The backint parameter file: golden bytes of what a backint controller writes into its output
// file, and the files it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-dir.h"

namespace ctrltest {
namespace {

// The iterators copy raw bytes, white space included, and binary mode keeps them unconverted. A
// file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares about the difference checks existence separately.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before the controller opens the file.
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class BackintLists : public ControlTest {
  protected:
    // The peer has to listen before the controller is built, because a controller connects during
    // construction. The two paths are only set here: each test decides whether in.lst and out.ids
    // exist.
    ZOLT_Control& configured() {
        startPeer({});
        ZOLT_Control& ctrl = backint("backup");
        ctrl.stat_info.idsfile = kvz::widen(dir_.file("out.ids"));
        ctrl.stat_info.infile = kvz::widen(dir_.file("in.lst"));
        ctrl.stat_info.runid = u"R42";
        return ctrl;
    }
    // Repeats the run id and input path set by configured() and the texts that backint() hands to
    // the constructor. It stops after the opening input_file line, so a test appends its INL
    // records and the closing line.
    std::string block(const std::string& ebt = "file") const {
        return ">>> backint_data\nBID R42\nUTL /etc/initSID.utl\nINF " + dir_.file("in.lst") + "\nEBT " +
               ebt + "\nEBC brbackup\nEBB full\nEBR newreq\n<<< backint_data\n\n>>> input_file\n";
    }

    kvztest::TempDir dir_{"backint-lists"};
};

TEST_F(BackintLists, WritesTheParameterBlockAndTheInputListInPieces) {
    // Input is taken in pieces of at most 2048 characters, each with its own INL. The 3000
    // characters become 2048 and 952, and no line feed separates them, so the second INL stands in
    // the middle of an output line.
    const std::string longLine(3000, 'x');
    struct Case {
        const char* name;
        std::string input;
        // The records carry only the line feeds of the input. In the last case there is none after
        // /db/b, so the closing line follows it directly.
        std::string records;
    } cases[] = {
        {"empty list", "", ""},
        {"two lines", "/db/a 1\n/db/b\n", "INL /db/a 1\nINL /db/b\n"},
        {"3000 characters", longLine + "\n",
         "INL " + longLine.substr(0, 2048) + "INL " + longLine.substr(2048) + "\n"},
        {"last line without line feed", "/db/a\n/db/b", "INL /db/a\nINL /db/b"},
    };
    for (const Case& c : cases) {
        ZOLT_Control& ctrl = configured();
        // An existing file is overwritten without being cut, and would keep its old mode, so each
        // case needs a newly created one.
        std::filesystem::remove(dir_.file("out.ids"));
        writeAll(dir_.file("in.lst"), c.input);
        EXPECT_EQ(ctrl.readBackintFiles(), 0) << c.name;
        EXPECT_EQ(readAll(dir_.file("out.ids")), block() + c.records + "<<< input_file\n") << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(dir_.file("out.ids").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        ctrl_.reset();
        peer_.reset();
    }
}

TEST_F(BackintLists, EmptyValuesOfTheFourELinesAreDashesAndWideTextsKeepTheirLowByte) {
    ZOLT_Control& ctrl = configured();
    ctrl.stat_info.bitype.clear();
    // 0x34 is the character 4, which is why the expected line below reads BID R4.
    ctrl.stat_info.runid = u"R\u0134";  // goes out as 'R' and 0x34
    writeAll(dir_.file("in.lst"), "");
    EXPECT_EQ(ctrl.readBackintFiles(), 0);
    std::string expected = block("-") + "<<< input_file\n";
    expected.replace(expected.find("BID R42"), 7, "BID R4");
    EXPECT_EQ(readAll(dir_.file("out.ids")), expected);
}

TEST_F(BackintLists, ALongerOldFileKeepsItsTail) {
    ZOLT_Control& ctrl = configured();
    writeAll(dir_.file("in.lst"), "/db/a\n");
    const std::string written = block() + "INL /db/a\n<<< input_file\n";
    // Ten bytes longer than the new contents, so exactly ten old bytes must survive behind them.
    const std::string old(written.size() + 10, '#');
    writeAll(dir_.file("out.ids"), old);
    EXPECT_EQ(ctrl.readBackintFiles(), 0);
    EXPECT_EQ(readAll(dir_.file("out.ids")), written + std::string(10, '#'));
}

TEST_F(BackintLists, NoInputListIsReportedAndLeavesTheOutputCreatedEmpty) {
    ZOLT_Control& ctrl = configured();
    // in.lst was never written. The output is created before the input is found missing, which
    // leaves it behind with no block in it.
    EXPECT_EQ(ctrl.readBackintFiles(), 1);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("out.ids")));
    EXPECT_EQ(readAll(dir_.file("out.ids")), "");
    ASSERT_TRUE(log_.waitFor("ZUQ0062E"));
    EXPECT_EQ(log_.textOf("ZUQ0062E"),
              "ZUQ0062E: The input file " + dir_.file("in.lst") + " is not valid.\n");
    EXPECT_EQ(log_.count("ZUQ0061W"), 0u);
}

TEST_F(BackintLists, AnOutputThatIsALinkOrCannotBeMadeIsRefused) {
    ZOLT_Control& ctrl = configured();
    writeAll(dir_.file("in.lst"), "/db/a\n");
    writeAll(dir_.file("target"), "keep");
    ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("out.ids").c_str()), 0);
    EXPECT_EQ(ctrl.readBackintFiles(), 1);
    // The old text proves that nothing was written through the link.
    EXPECT_EQ(readAll(dir_.file("target")), "keep");
    ASSERT_TRUE(log_.waitFor("ZUQ0061W"));
    EXPECT_EQ(log_.textOf("ZUQ0061W"),
              "ZUQ0061W: The output file " + dir_.file("out.ids") + " is not valid.\n");

    // The parent folder is missing, so the file cannot be created. This second refusal must log
    // its own warning, hence the wait for two.
    ctrl.stat_info.idsfile = kvz::widen(dir_.file("no-such-folder/out.ids"));
    EXPECT_EQ(ctrl.readBackintFiles(), 1);
    EXPECT_TRUE(log_.waitFor("ZUQ0061W", 2));
    EXPECT_EQ(log_.count("ZUQ0062E"), 0u);
}

}  // namespace
}  // namespace ctrltest
