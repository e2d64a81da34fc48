// The configuration tool's handlers over a real loopback connection, with a temporary registry.
#include "service/handlers/config-tool-handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "tests/service/handlers/config-tool-fixture.h"

namespace {

using namespace kestel;

// A reader of these answers goes on until the last-part flag is set, so the flag has to be on
// exactly one part, the final one. A full part of 1024 characters is never the last: a file whose
// size is a multiple of 1024 closes with an empty part, as 2048 bytes give 1024, 1024 and 0.
TEST_F(ConfigToolTest, GetFileAnswersInPartsOfAtLeast1024) {
    struct Case {
        size_t bytes;
        std::vector<size_t> parts;
    };
    // Sizes on both sides of the part boundary. An empty file still gets one answer, 1023 bytes
    // fit in one part, and 5000 bytes leave 5000 - 4 * 1024 = 904 for the fifth.
    const std::vector<Case> cases = {{0, {0}},
                                     {1023, {1023}},
                                     {1024, {1024, 0}},
                                     {2047, {1024, 1023}},
                                     {2048, {1024, 1024, 0}},
                                     {5000, {1024, 1024, 1024, 1024, 904}}};
    for (const auto& c : cases) {
        const std::string path = root_ + "/f" + std::to_string(c.bytes);
        writeFile(path, std::string(c.bytes, 'x'));
        Cfg_GetFile_Message request;
        request.setFileName(kvz::fromMultibyte(path));
        ASSERT_EQ(handle(request), 0);
        for (size_t i = 0; i < c.parts.size(); ++i) {
            // The handler has already sent every part when the first is read here, on the same
            // thread, so the files must stay small enough for the connection's buffers.
            auto answer = receive<Cfg_GetFileResult_Message>();
            EXPECT_EQ(answer.getContent().size(), c.parts[i]) << c.bytes << " part " << i;
            EXPECT_EQ(answer.getLastPart(), i + 1 == c.parts.size()) << c.bytes << " part " << i;
        }
    }
}

TEST_F(ConfigToolTest, GetFileDropsCrBeforeLfAndWidensBytes) {
    const std::string path = root_ + "/crlf";
    // The literal is split after \x1A because C is a hexadecimal digit and would otherwise become
    // part of the escape. The byte 0x1A must not end the text: the C behind it is expected in the
    // answer.
    writeFile(path,
              "A\r\nB\xE4\x1A"
              "C");
    Cfg_GetFile_Message request;
    request.setFileName(kvz::fromMultibyte(path));
    ASSERT_EQ(handle(request), 0);
    auto answer = receive<Cfg_GetFileResult_Message>();
    EXPECT_EQ(answer.getContent(), std::u16string(u"A\nB\u00E4\u001AC"));
    EXPECT_TRUE(answer.getLastPart());
}

TEST_F(ConfigToolTest, PutFileReplacesWholeFilesAndCutsAtNul) {
    const std::string path = root_ + "/p.utl";
    struct Case {
        std::u16string content;
        std::string bytes;
    };
    // All cases write the same path in turn, so each shorter content shows that nothing of the
    // previous file is left. The explicit length 5 keeps the NUL and "cd" in the string; without
    // it the constructor would stop at the NUL and the cut would go untested.
    for (const Case& c : {Case{u"A\nB", "A\nB"}, Case{std::u16string(u"ab\0cd", 5), "ab"}, Case{u"", ""}}) {
        Cfg_PutFile_Message request;
        request.setFileName(kvz::fromMultibyte(path));
        request.setContent(c.content);
        ASSERT_EQ(handle(request), 0);
        EXPECT_EQ(receive<Cfg_PutFileResult_Message>().getRc(), 0);
        EXPECT_EQ(readFile(path), c.bytes);
    }
    // A folder that does not exist is reported in the answer's rc, while the dispatcher's own
    // result stays 0.
    Cfg_PutFile_Message missing;
    missing.setFileName(kvz::fromMultibyte(root_ + "/no-such/x"));
    missing.setContent(u"x");
    ASSERT_EQ(handle(missing), 0);
    EXPECT_EQ(receive<Cfg_PutFileResult_Message>().getRc(), -1);
}

TEST_F(ConfigToolTest, PathsOutsideTheAllowedFoldersAreRefused) {
    writeFile(outside_ + "/secret", "s");
    ::symlink(outside_.c_str(), (root_ + "/link").c_str());
    // Three ways to the same outside file: its plain path, one climbing out with "..", and one
    // through a symbolic link inside the allowed folder. The last two begin with the allowed
    // folder's name, so comparing prefixes would not be enough.
    for (const std::string& path :
         {outside_ + "/secret", root_ + "/../outside/secret", root_ + "/link/secret"}) {
        Cfg_PutFile_Message put;
        put.setFileName(kvz::fromMultibyte(path));
        put.setContent(u"changed");
        ASSERT_EQ(handle(put), 0);
        EXPECT_EQ(receive<Cfg_PutFileResult_Message>().getRc(), -1) << path;
        Cfg_GetFile_Message get;
        get.setFileName(kvz::fromMultibyte(path));
        ASSERT_EQ(handle(get), 0);
        // A refused read is answered with empty content, just as an empty file would be.
        EXPECT_EQ(receive<Cfg_GetFileResult_Message>().getContent(), u"") << path;
    }
    EXPECT_EQ(readFile(outside_ + "/secret"), "s");
    // Here the target does not exist yet, so only its folder can be resolved through the link.
    Cfg_PutFile_Message linkedNew;
    linkedNew.setFileName(kvz::fromMultibyte(root_ + "/link/new"));
    linkedNew.setContent(u"x");
    ASSERT_EQ(handle(linkedNew), 0);
    EXPECT_EQ(receive<Cfg_PutFileResult_Message>().getRc(), -1);
    struct stat st {};
    EXPECT_NE(::stat((outside_ + "/new").c_str(), &st), 0);

    // Rewriting the registry in mid-test also shows that the dispatcher's existing handlers take
    // up the new value. The file exists before the request is handled, so the empty content comes
    // from the refusal and not from a missing file.
    writeRegistry("");
    Cfg_GetFile_Message none;
    none.setFileName(kvz::fromMultibyte(root_ + "/crlf"));
    writeFile(root_ + "/crlf", "x");
    ASSERT_EQ(handle(none), 0);
    EXPECT_EQ(receive<Cfg_GetFileResult_Message>().getContent(), u"");
}

TEST_F(ConfigToolTest, SizeTestsTakeTheLow32Bits) {
    const std::string big = root_ + "/big";
    writeFile(big, "");
    // Extends the empty file to 4294967301 bytes without writing them. The low 32 bits of that
    // size are 5. The shift needs the 64-bit type, since an int has no bit 32.
    ASSERT_EQ(::truncate(big.c_str(), (int64_t{1} << 32) + 5), 0);
    struct Case {
        std::string path;
        bool exists;
        uint32_t size;
    };
    // A folder and a missing path both have size 0 and differ only in the exists flag.
    for (const Case& c : {Case{big, true, 5}, Case{root_, true, 0}, Case{root_ + "/missing", false, 0}}) {
        Cfg_ExistsFileSize_Message request;
        request.setPath(kvz::fromMultibyte(c.path));
        ASSERT_EQ(handle(request), 0);
        auto answer = receive<Cfg_ExistsFileSizeResult_Message>();
        EXPECT_EQ(answer.getExists(), c.exists) << c.path;
        EXPECT_EQ(answer.getSize(), c.size) << c.path;
    }
}

TEST_F(ConfigToolTest, SearchWalksBelowTheFolderSkippingDotFolders) {
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::mkdir((root_ + "/.hidden").c_str(), 0755);
    writeFile(root_ + "/sub/a.utl", "");
    writeFile(root_ + "/.hidden/b.utl", "");
    writeFile(root_ + "/C.UTL", "");
    Cfg_Search_Message request;
    // The trailing slash is kept and another is added, hence the double slash in the expected
    // result. C.UTL is left out because the pattern is matched with regard to case.
    request.setDirName(kvz::fromMultibyte(root_ + "/"));
    request.setPattern(u".*\\.utl$");
    ASSERT_EQ(handle(request), 0);
    auto answer = receive<Cfg_SearchResult_Message>();
    EXPECT_EQ(answer.getResult(), kvz::fromMultibyte(root_ + "//sub/a.utl\n"));

    // With neither folder nor pattern set, one request brings three answers, SAP, UTL and OPT,
    // which must be read in that order. The folder now comes from the registry, without a trailing
    // slash, so the path has a single one.
    Cfg_Search_Message all;
    ASSERT_EQ(handle(all), 0);
    EXPECT_EQ(receive<Cfg_SearchResult_Message>().getType(), u"SAP");
    auto utl = receive<Cfg_SearchResult_Message>();
    EXPECT_EQ(utl.getType(), u"UTL");
    EXPECT_EQ(utl.getResult(), kvz::fromMultibyte(root_ + "/sub/a.utl\n"));
    EXPECT_EQ(receive<Cfg_SearchResult_Message>().getType(), u"OPT");

    Cfg_Search_Message rejected;
    rejected.setDirName(kvz::fromMultibyte(root_));
    // The star has nothing before it to repeat. The error leaves the dispatcher as an exception,
    // not as a result code.
    rejected.setPattern(u"*x");
    EXPECT_THROW(handle(rejected), SearchPatternError);
}

}  // namespace
