/*
 * Checks the path helpers: cleaning up a path, the directory test behind it and splitting off a
 * directory or base name. The cleaning takes its directory test as an argument, so a table of
 * cases runs against a recorder that answers from a list and notes each question in order. A
 * second group uses the default test on a temporary tree, where a plain file and a missing name
 * both count as no directory.
 */
#include "service/core/path-parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::normalizePath;

namespace {

struct NormalizeCase {
    const char* input;
    const char* expected;  // nullptr: false, output untouched
    std::vector<std::string> tests;
    std::vector<std::string> notDirectories;  // directory tests that fail
};

// Directory tests answered from a list; every call is recorded in order.
class RecordingTest {
  public:
    explicit RecordingTest(std::vector<std::string> missing) : missing_(std::move(missing)) {}
    // Returns 1 for a directory and 0 for none, as kestel::isDirectory does. Names are compared as
    // strings, so "/run/nodir/" in the list does not cover "/run/nodir".
    int operator()(const std::string& path) {
        calls.push_back(path);
        for (const auto& m : missing_)
            if (m == path) return 0;
        return 1;
    }
    std::vector<std::string> calls;

  private:
    std::vector<std::string> missing_;
};

}  // namespace

TEST(NormalizePath, CasesAndTheirDirectoryTests) {
    // A ".." tests the directory it leaves, with its '/', before dropping it. "/a/b/c/../../d"
    // asks for "/a/b/c/", goes back to "/a/b", asks for that and for "/a/b/", goes back to "/a"
    // and ends as "/a/d" after one last question.
    const std::vector<NormalizeCase> cases = {
        {"/run/sub/x.dbf", "/run/sub/x.dbf", {}, {}},
        {"/run///sub/x.dbf", "/run/sub/x.dbf", {"/run"}, {}},
        {"/run/./x.dbf", "/run/x.dbf", {"/run"}, {}},
        {"/run/sub/../x.dbf", "/run/x.dbf", {"/run/sub/", "/run"}, {}},
        {"/a/b/c/../../d", "/a/d", {"/a/b/c/", "/a/b", "/a/b/", "/a"}, {}},
        {"/run/sub/..", "/run", {"/run/sub/"}, {}},
        {"/run/sub/.", "/run/sub", {}, {}},
        {"/run/sub/", "/run/sub", {}, {}},
        {"/run/sub///", "/run/sub", {"/run/sub"}, {}},
        {"//run//a", "/run/a", {"/", "/run"}, {}},
        {"///a", "/a", {"/"}, {}},
        {"/run/.x", "/run/.x", {}, {}},
        {"/run/..x/...", "/run/..x/...", {}, {}},
        {"/run/nodir/../x.dbf", nullptr, {"/run/nodir/"}, {"/run/nodir/"}},
        {"/run//x", nullptr, {"/run"}, {"/run"}},
        // Paths that never reach a separator past the root stay as they are.
        {"x.dbf", "x.dbf", {}, {}},
        {"./a", "./a", {}, {}},
        {"/", "/", {}, {}},
        {"a", "a", {}, {}},
        // The root stays: "/" alone and ".." at the root.
        {"//", "/", {"/"}, {}},
        {"/.", "/", {}, {}},
        {"/a/..", "/", {"/a/"}, {}},
        {"/a/../b", "/b", {"/a/", "/"}, {}},
        {"/../x", "/x", {"/", "/"}, {}},
        // Only doubled separators, "." and ".." cause tests, even for missing directories.
        {"/no/such/dir/f", "/no/such/dir/f", {}, {"/no", "/no/such"}},
        // A relative path whose ".." would climb above its start is left alone.
        {"ab/../c", nullptr, {"ab/"}, {}},
        {"ab/./c", "ab/c", {"ab"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        RecordingTest test(c.notDirectories);
        std::string out = "untouched";
        // std::ref hands over the recorder itself; with a copy the calls would be missing from
        // test.calls.
        bool ok = normalizePath(c.input, out, std::ref(test));
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "untouched");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, c.expected);
            EXPECT_LE(out.size(), std::string(c.input).size());
        }
        EXPECT_EQ(test.calls, c.tests);
    }
}

// Only 0 rejects a path; -1 lets it pass like 1.
TEST(NormalizePath, NoMemoryForTheTestCountsAsPassed) {
    std::string out;
    EXPECT_TRUE(normalizePath("/a//b", out, [](const std::string&) { return -1; }));
    EXPECT_EQ(out, "/a/b");
}

class RealDirectories : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = kvztest::makeTempDir("kvz-path");
        // With an empty root the lines below would create run/sub in the current directory, so the
        // setup stops here.
        ASSERT_FALSE(root_.empty());
        fs::create_directories(root_ / "run" / "sub");
        std::ofstream(root_ / "run" / "nodir") << "file";
    }
    void TearDown() override { fs::remove_all(root_); }
    // Joined as plain strings, because the / operator of fs::path would drop root_ when rel begins
    // with '/'.
    std::string at(const std::string& rel) const { return root_.string() + rel; }
    fs::path root_;
};

TEST_F(RealDirectories, FileSystemDecidesTheDirectoryTests) {
    EXPECT_EQ(kestel::isDirectory(at("/run")), 1);
    EXPECT_EQ(kestel::isDirectory(at("/run/sub/")), 1);
    EXPECT_EQ(kestel::isDirectory(at("/run/nodir")), 0);
    EXPECT_EQ(kestel::isDirectory(at("/run/missing")), 0);

    std::string out;
    EXPECT_TRUE(normalizePath(at("/run/sub/../sub//./x.dbf"), out));
    EXPECT_EQ(out, at("/run/sub/x.dbf"));

    out = "kept";
    EXPECT_FALSE(normalizePath(at("/run/nodir/../x.dbf"), out));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(normalizePath(at("/run/missing//x.dbf"), out));
    EXPECT_EQ(out, "kept");
}

TEST(PathParts, DirectoryAndBaseName) {
    using kestel::pathBaseName;
    using kestel::pathDirectory;
    const std::u16string profile = u"/oracle/SID/dbs/initSID.utl";
    EXPECT_EQ(pathDirectory(profile), u"/oracle/SID/dbs");
    // Without a '/' the whole name comes back, not "." or an empty text.
    EXPECT_EQ(pathDirectory(u"initSID.utl"), u"initSID.utl");

    struct Case {
        std::u16string path, suffix, expected;
    };
    // The suffix is matched without regard to case and the name is cut where it starts, so
    // "init.utl.bak" becomes "init". An absent or empty suffix leaves the name whole, and a path
    // ending in '/' has an empty name.
    const std::vector<Case> cases = {
        {profile, u".utl", u"initSID"},
        {profile, u".UTL", u"initSID"},
        {profile, u"", u"initSID.utl"},
        {u"initSID.utl", u".utl", u"initSID"},
        {u"/p/init.utl.bak", u".utl", u"init"},
        {u"/p/init.txt", u".utl", u"init.txt"},
        {u"/p/", u".utl", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(pathBaseName(c.path, c.suffix), c.expected);

    EXPECT_EQ(kestel::directoryOfPath("/etc/kvz/dsm.opt"), "/etc/kvz");
    EXPECT_EQ(kestel::directoryOfPath("dsm.opt"), "dsm.opt");
}
