// The configuration tool's listings, writes that keep the old file, names in their multibyte form,
// and the search's edges, over a real loopback connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "tests/service/handlers/config-tool-fixture.h"

namespace {

using namespace kestel;

// The lines of a list text, sorted: the enumeration keeps no order.
std::vector<std::u16string> lines(const std::u16string& list) {
    std::vector<std::u16string> out;
    for (size_t pos = 0; pos < list.size();) {
        const size_t end = list.find(u'\n', pos);
        EXPECT_NE(end, std::u16string::npos) << "every line ends with a line feed";
        // Leaves the loop on a text without a final line feed. Otherwise npos + 1 would wrap to 0
        // and the scan would start over without end.
        if (end == std::u16string::npos) break;
        out.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

using Lines = std::vector<std::u16string>;

TEST_F(ConfigToolTest, ListingsOfFilesAndOfFolders) {
    writeFile(root_ + "/a.utl", "");
    writeFile(root_ + "/b.opt", "");
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::symlink((root_ + "/a.utl").c_str(), (root_ + "/link").c_str());
    ::symlink(outside_.c_str(), (root_ + "/dirlink").c_str());

    Cfg_ReadDir_Message files;
    files.setDirName(wide(root_));
    const auto fileList = ask<Cfg_ReadDirResult_Message>(files);
    EXPECT_EQ(fileList.getDirName(), wide(root_));
    // The folder also holds a subfolder and two symbolic links, and none of them may appear among
    // the files, not even the link to a regular file.
    EXPECT_EQ(lines(fileList.getList()), (Lines{u"a.utl", u"b.opt"}));

    Cfg_GetDirList_Message folders;
    folders.setDirName(wide(root_));
    // The folder list does have the entries "." and "..", but leaves out the link to a folder.
    EXPECT_EQ(lines(ask<Cfg_GetDirListResult_Message>(folders).getList()), (Lines{u".", u"..", u"sub"}));

    // A missing folder, one outside and one reached through a link: the name back, no entries.
    for (const std::string& dir : {root_ + "/missing", outside_, root_ + "/dirlink"}) {
        files.setDirName(wide(dir));
        const auto answer = ask<Cfg_ReadDirResult_Message>(files);
        EXPECT_EQ(answer.getDirName(), wide(dir));
        EXPECT_EQ(answer.getList(), u"") << dir;
        folders.setDirName(wide(dir));
        EXPECT_EQ(ask<Cfg_GetDirListResult_Message>(folders).getList(), u"") << dir;
    }
}

TEST_F(ConfigToolTest, NamesTravelInTheirMultibyteForm) {
    writeFile(root_ + "/A.utl", "plain");
    writeFile(root_ + "/\xC5.utl", "ring");  // the byte 0xC5, U+00C5; U+0141 would be C5 81
    struct Case {
        std::u16string name;
        bool exists;
        std::u16string content;
    };
    // The middle case guards against names cut to their low bytes: U+0141 would become 0x41 and
    // wrongly find A.utl. U+00C5 must reach the file whose name holds the single byte 0xC5.
    for (const Case& c : {Case{u"/A.utl", true, u"plain"}, Case{u"/\u0141.utl", false, u""},
                          Case{u"/\u00c5.utl", true, u"ring"}}) {
        Cfg_ExistsFile_Message exists;
        exists.setPath(wide(root_) + c.name);
        const auto answer = ask<Cfg_ExistsFileResult_Message>(exists);
        EXPECT_EQ(answer.getPath(), wide(root_) + c.name);
        EXPECT_EQ(answer.getExists(), c.exists);
        Cfg_GetFile_Message get;
        get.setFileName(wide(root_) + c.name);
        EXPECT_EQ(ask<Cfg_GetFileResult_Message>(get).getContent(), c.content);
    }
    Cfg_ReadDir_Message list;
    list.setDirName(wide(root_));
    // The way back is checked as well: the byte 0xC5 read from the folder becomes U+00C5 in the
    // list.
    EXPECT_EQ(lines(ask<Cfg_ReadDirResult_Message>(list).getList()), (Lines{u"A.utl", u"\u00c5.utl"}));
}

TEST_F(ConfigToolTest, FilesThatAreNoRegularFilesReadAsMissingAtOnce) {
    // A FIFO would block its opener until a writer comes; a socket cannot be opened; a link is
    // not followed to a FIFO. Each answers as a file that is not there, and the exists tests
    // still see them.
    const std::string fifo = root_ + "/fifo.utl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), (root_ + "/link.utl").c_str()), 0);
    const std::string socketPath = root_ + "/socket.utl";
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy adds no terminator. The structure was zeroed and one byte is held back, so
    // the path still ends in a zero.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const std::string& path : {fifo, root_ + "/link.utl", socketPath}) {
        // A fresh guard for each path, so that fired() speaks of this request alone.
        const FifoRelease release(fifo);
        Cfg_GetFile_Message get;
        get.setFileName(wide(path));
        const auto answer = ask<Cfg_GetFileResult_Message>(get);
        EXPECT_FALSE(release.fired()) << path << ": the request waited on the FIFO";
        EXPECT_EQ(answer.getContent(), u"") << path;
        // One empty answer marked as the last part ends the transfer, and no further part may
        // follow it.
        EXPECT_TRUE(answer.getLastPart()) << path;
        EXPECT_TRUE(nothingSent()) << path;
        Cfg_ExistsFile_Message exists;
        exists.setPath(wide(path));
        EXPECT_TRUE(ask<Cfg_ExistsFileResult_Message>(exists).getExists()) << path;
    }
    ::close(unixSocket);
}

class PutFileTest : public ConfigToolTest {
  protected:
    // Returns the result code of the write: 0 for success, and in the tests below -1 for a target
    // that cannot be written and -2 for a write that breaks off.
    int32_t put(const std::string& path, const std::u16string& content) {
        Cfg_PutFile_Message request;
        request.setFileName(wide(path));
        request.setContent(content);
        return ask<Cfg_PutFileResult_Message>(request).getRc();
    }
    // Names in the folder other than the given ones: left-over temporary files.
    std::vector<std::string> strays(const std::vector<std::string>& known) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(root_)) {
            const std::string name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
        }
        return found;
    }
};

TEST_F(PutFileTest, OldFileKeepsModeAndOwnerNewFileGetsTheUmask) {
    const std::string old = root_ + "/old.utl";
    writeFile(old, "old");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    // Giving a file to another owner needs root, so the owner is checked only in that case. The
    // mode is checked for any user.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(old.c_str(), 4242, 4343), 0);
    }
    EXPECT_EQ(put(old, u"A\nB"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    // The mode 0640 differs from the 0644 a new file would get under the common umask 022, so a
    // replacement that forgot the old mode would show.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(readFile(old), "A\nB");  // line feeds stay line feeds

    // A new file starts from 0666, and the umask 027 takes away group write and all rights of
    // others, which leaves 0640. The former umask comes back before the checks.
    const mode_t previous = ::umask(027);
    EXPECT_EQ(put(root_ + "/new.utl", u"n"), 0);
    ::umask(previous);
    ASSERT_EQ(::stat((root_ + "/new.utl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(strays({"old.utl", "new.utl"}), std::vector<std::string>{});
}

// The process's umask as the system shows it, read without setting it.
mode_t shownUmask() {
    // The umask call can report the value only by setting another one, which would disturb the
    // very threads this test watches. The status file shows it without a change.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // No umask has this value, so it can stand for a system that does not show the line.
    return static_cast<mode_t>(-1);
}

// Writes of new files leave the umask alone while other threads make files and watch it: each of
// their files gets 0666 narrowed by the umask, and so do the written ones.
TEST_F(PutFileTest, NewFilesLeaveTheUmaskAsItWasWhileOtherThreadsMakeFiles) {
    if (shownUmask() == static_cast<mode_t>(-1)) GTEST_SKIP() << "the system does not show the umask";
    // With 022 the expected mode of each new file is 0666 & ~022 = 0644, for the makers and for
    // the handler alike.
    const mode_t previous = ::umask(022);
    std::atomic<bool> stop{false};
    std::atomic<int> masks{0}, modes{0}, made{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 3; ++t)
        makers.emplace_back([&, t] {
            // Each maker reads the umask and then creates a file, so a short change made by a
            // write on the main thread can be seen in either way.
            for (int i = 0; !stop; ++i) {
                if (shownUmask() != 022) ++masks;
                // The thread number keeps the makers apart, and the remainder limits each of them
                // to 20 names. The old file is removed first because O_EXCL accepts new files
                // only, and only a new file takes its mode from the umask.
                const std::string path = outside_ + "/m" + std::to_string(t) + "-" + std::to_string(i % 20);
                ::unlink(path.c_str());
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                struct stat st {};
                if (fd < 0) continue;
                if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0644) ++modes;
                ::close(fd);
                ++made;
            }
        });
    int failed = 0;
    for (int i = 0; i < 400; ++i) {
        // Four names are used in turn, each removed before the write, so that all 400 writes take
        // the path for a new file and not the one that keeps an old mode.
        const std::string path = root_ + "/new" + std::to_string(i % 4) + ".utl";
        ::unlink(path.c_str());
        if (put(path, u"n") != 0) ++failed;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644) ++failed;
    }
    // The makers are stopped and joined before the umask is put back, or they would count that
    // change as a fault. Up to here failures are only counted, since leaving the test early would
    // destroy running threads and end the process.
    stop = true;
    for (std::thread& t : makers) t.join();
    ::umask(previous);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(masks, 0) << "the umask was seen changed";
    EXPECT_EQ(modes, 0) << "files of other threads got another mode";
    // Without this check the zero counts above could also come from makers that never created a
    // file.
    EXPECT_GT(made, 0);
}

TEST_F(PutFileTest, WriteCutShortKeepsTheOldBytes) {
    const std::string path = root_ + "/p.utl";
    writeFile(path, "old content");
    // A file-size limit of 16 bytes makes the write of 100 fail part way.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when the limit is passed. Once it is ignored, the
    // write call returns an error that the handler can report.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again without special rights.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it is lifted before the checks, which might write
    // output themselves.
    const int32_t rc = put(path, std::u16string(100, u'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(rc, -2);
    // At most 16 of the 100 bytes could be written. The old 11 bytes are still whole, so the new
    // content did not go straight into the old file.
    EXPECT_EQ(readFile(path), "old content");
    EXPECT_EQ(strays({"p.utl"}), std::vector<std::string>{});
}

TEST_F(PutFileTest, FolderOrMissingFolderCannotBeWritten) {
    ::mkdir((root_ + "/folder").c_str(), 0755);
    // Three targets that cannot become a file: an existing folder, a name in a missing folder, and
    // a path with no name after the slash.
    EXPECT_EQ(put(root_ + "/folder", u"x"), -1);
    EXPECT_EQ(put(root_ + "/no-such/x", u"x"), -1);
    EXPECT_EQ(put(root_ + "/", u"x"), -1);
    struct stat st {};
    // The refused write must not have removed or replaced the folder.
    EXPECT_TRUE(::stat((root_ + "/folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

class SearchTest : public ConfigToolTest {
  protected:
    Cfg_SearchResult_Message search(const std::string& dir, const std::u16string& pattern) {
        Cfg_Search_Message request;
        request.setDirName(wide(dir));
        request.setPattern(pattern);
        return ask<Cfg_SearchResult_Message>(request);
    }
};

TEST_F(SearchTest, AllFoldersSearchAnswersThreeLabelsInOrder) {
    writeFile(root_ + "/a.sap", "");
    writeFile(root_ + "/b.opt", "");
    writeFile(root_ + "/c.utl", "");
    writeFile(root_ + "/D.UTL", "");
    // Neither folder nor pattern is set, which asks for the search through all allowed folders. It
    // gives three separate answers to one request.
    Cfg_Search_Message all;
    ASSERT_EQ(handle(all), 0);
    // The order is fixed: SAP, UTL, OPT. D.UTL is in none of the results, because the endings are
    // compared with regard to case.
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"SAP", wide(root_ + "/a.sap\n")},
        {u"UTL", wide(root_ + "/c.utl\n")},
        {u"OPT", wide(root_ + "/b.opt\n")}};
    for (const auto& [label, result] : expected) {
        const auto answer = receive<Cfg_SearchResult_Message>();
        EXPECT_EQ(answer.getType(), label);
        EXPECT_EQ(answer.getResult(), result) << kvz::toMultibyte(label);
    }
    EXPECT_TRUE(nothingSent());
}

TEST_F(SearchTest, FolderMatchingThePatternIsListedAndEntered) {
    ::mkdir((root_ + "/x.sap").c_str(), 0755);
    writeFile(root_ + "/x.sap/in.sap", "");
    const auto answer = search(root_, u".*\\.sap$");
    EXPECT_EQ(answer.getType(), u".*\\.sap$");
    // The folder's own line comes before those of its contents, and each line is a full path.
    EXPECT_EQ(answer.getResult(), wide(root_ + "/x.sap\n" + root_ + "/x.sap/in.sap\n"));
}

TEST_F(SearchTest, LeftmostMatchMustNotBeEmpty) {
    writeFile(root_ + "/abc", "");
    writeFile(root_ + "/bab", "");
    // In "abc" the leftmost match is the "a" at the start. In "bab" the pattern already matches at
    // position 0 with no characters, and that empty match counts as none, although an "a" follows
    // later.
    EXPECT_EQ(search(root_, u"a*").getResult(), wide(root_ + "/abc\n"));
}

TEST_F(SearchTest, RejectedPatternFailsOnlyAtTheFirstCandidate) {
    ::mkdir((root_ + "/empty").c_str(), 0755);
    for (const std::u16string& pattern :
         {std::u16string(u"*x"), std::u16string(u"+x"), std::u16string(u"(")}) {
        // An empty folder offers no name to test, so even a malformed pattern gives a normal
        // answer with an empty result.
        const auto answer = search(root_ + "/empty", pattern);
        EXPECT_EQ(answer.getType(), pattern);
        EXPECT_EQ(answer.getResult(), u"");
    }
    // The empty pattern with a folder is a search under that folder too.
    EXPECT_EQ(search(root_ + "/empty", u"").getType(), u"");

    // This file is the first candidate, and with it the same kind of pattern makes the handler
    // throw before any answer is sent.
    writeFile(root_ + "/f", "");
    for (const std::u16string& pattern : {std::u16string(u"*x"), std::u16string(u"(")}) {
        Cfg_Search_Message request;
        request.setDirName(wide(root_));
        request.setPattern(pattern);
        EXPECT_THROW(handle(request), SearchPatternError);
        EXPECT_TRUE(nothingSent());
    }
}

TEST_F(SearchTest, PatternsPastTheBoundsAreRejectedAndTheNextRequestIsServed) {
    // A run of 60 letters can be split into "a" and "aa" in about 2.5 million million ways, all of
    // which a plain backtracking matcher would try before giving up on the missing "b".
    writeFile(root_ + "/" + std::string(60, 'a'), "");
    // Holds the "b", so that the matcher cannot give up on it at once.
    writeFile(root_ + "/" + std::string(60, 'a') + "cb", "");
    // Groups nested 100000 deep, which could exhaust the stack of a parser or matcher that calls
    // itself for each level.
    const std::string nested = std::string(100000, '(') + "a" + std::string(100000, ')');
    // Each pattern is costly in its own way: by depth, by repetition, where 30 * 30 * 30 makes
    // 27000 rounds of an empty group, and by the number of ways to split the name.
    for (const std::string& pattern :
         {nested, std::string("(?:(?:(?:(?:){30}){30}){30})"), std::string("^(a|aa)*b")}) {
        Cfg_Search_Message request;
        request.setDirName(wide(root_));
        request.setPattern(wide(pattern));
        EXPECT_THROW(handle(request), SearchPatternError) << pattern.substr(0, 40);
        EXPECT_TRUE(nothingSent());
    }
    // A sound pattern still works after the rejected ones. It is matched against the name without
    // its folder, or "^" could not stand before the first "a", and the name ending in "cb" is left
    // out by "$".
    EXPECT_EQ(search(root_, u"^a{60}$").getResult(), wide(root_ + "/" + std::string(60, 'a') + "\n"));
}

TEST_F(SearchTest, StartOutsideTheAllowedFoldersFindsNothing) {
    writeFile(outside_ + "/o.utl", "");
    // The file exists and fits the pattern, so the empty result comes from the folder and not from
    // the search itself.
    EXPECT_EQ(search(outside_, u".*\\.utl$").getResult(), u"");
    // No folder: the root, which toolpaths does not open here.
    const auto rooted = search("", u".*\\.utl$");
    // A pattern without a folder still counts as a single search: one answer labelled with the
    // pattern, not the three fixed labels.
    EXPECT_EQ(rooted.getType(), u".*\\.utl$");
    EXPECT_EQ(rooted.getResult(), u"");
}

}  // namespace
