// Every entry of a run ends with one true line whatever broke, through datamover and the real
// service and store, in two layouts (2 sessions MULTIPLEXING 3 compressed, 1 session MULTIPLEXING 1),
// 6 files a backup:
// - a stub query refused at its K-th call whose new session then cannot open: each entry found
//   before it keeps its line (restored byte-exact, listed), each later entry gets one "#ERROR";
//   exit 2;
// - "nothing matched" after answers, on the first try or on the retry: the query is broken, never
//   "nothing stored": no "#NOTFOUND", no empty listing, no "holds nothing", exit 2;
// - a damaged data object (bytes of a block header changed in the store's file) and a removed one:
//   their files get one "#ERROR" each with the reason in words and no internal error, every other
//   file is restored byte-exact; exit 2;
// - the service's connection cut (through a relay) during an inquiry whose list names its files as
//   "f", "./f" and "/abs/f": every entry exactly one line, named as the service names it, the loss
//   told as ZUQ2004E, never ZUQ2006E; exit 2.
// One service and store for the suite; the rows of a layout share its backup where it is not their
// point.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/msg/reply-messages.h"
#include "framework/text/list-entry-path.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/service-peer.h"
#include "tests/support/store-contents.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvztest::ProgramResult;
using Peer = kvztest::ServicePeer;

constexpr int kFiles = 6;
// The stored record of a data block: its 20-byte header and the default block size.
constexpr size_t kRecord = 20 + 32768;

const Layout kLayouts[] = {
    {"TwoSessionsThreeStreamsCompressed", 2, 3, true},
    {"OneSessionOneStream", 1, 1, false},
};

class DatamoverEntryLines : public DatamoverSuite, public ::testing::WithParamInterface<Layout> {
  protected:
    // Two records or more each, so that a data object has a middle block.
    static FileMap files() {
        FileMap f;
        for (int i = 0; i < kFiles; ++i)
            f["e" + std::to_string(i)] =
                kvztest::patternBytes(40000u + static_cast<size_t>(i) * 7000u, 60u + i);
        return f;
    }
    static std::string profileLines(const Layout& l, const std::string& prefix) {
        return layoutLines(l) + "BACKUPIDPREFIX " + prefix + "\n";
    }
    // The layout's backup that the rows without damage read: file path -> backup id.
    static FileMap kept(const Layout& l) {
        const std::string name = std::string("lines-") + l.name;
        return savedIds(backUpOnce(name, profileLines(l, "LINES_"), l.sessions, files()).out);
    }
    static std::string keptName(const Layout& l) { return std::string("lines-") + l.name; }

    static ProgramResult ask(const Layout& l, const std::string& function,
                             const std::vector<std::string>& lines, const std::string& faults, int n) {
        const std::string name = keptName(l);
        return run(name,
                   {"-f", function, "-i", list(name + "-" + function + std::to_string(n) + ".lst", lines)},
                   faults);
    }

    static void expectNoInternalError(const ProgramResult& r) {
        EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("9002E"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(".cpp"), std::string::npos) << "a source path\n" << r.out;
        EXPECT_EQ(r.out.find("2006E"), std::string::npos) << r.out;
    }

    // Each file of `ids` has exactly one line: "#BACKUP" (an inquiry) or "#RESTORED", or "#ERROR";
    // never "#NOTFOUND". The files with "#ERROR".
    static std::set<std::string> oneLineEach(const ProgramResult& r, const FileMap& ids, bool inquiry) {
        std::map<std::string, int> found;
        if (inquiry) {
            for (const std::string& line : tagged(r.out, "#BACKUP")) {
                std::string file = line.substr(line.find(' ') + 1);
                file = file.substr(0, file.find('\t'));
                ++found[file];
            }
        } else {
            found = namedFiles(r.out, "#RESTORED");
        }
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        std::set<std::string> lost;
        for (const auto& [path, id] : ids) {
            EXPECT_EQ(linesOf(found, path) + linesOf(failed, path), 1) << path << "\n" << r.out;
            if (linesOf(failed, path) > 0) lost.insert(path);
        }
        EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
        return lost;
    }

    // The service's connection cut through a relay once datamover has sent a message of `type` (the
    // service's later messages dropped, then the connection closed): a run of `args`, its output in
    // `folder`.
    static ProgramResult cutAfter(int32_t type, std::vector<std::string> args, const std::string& folder) {
        Peer cut({Peer::relay(kestel().port(), type, std::chrono::milliseconds(200s))});
        cut.start();
        DatamoverCall call;
        call.seconds = kDatamoverRunLimitSeconds;
        call.port = cut.port();
        call.folder = folder;
        fs::create_directories(folder);
        std::future<ProgramResult> r =
            std::async(std::launch::async, [&] { return runDatamover(kestel(), std::move(args), call); });
        const bool heard = kvztest::waitUntil([&cut, type] {
            for (const kvztest::PeerFrame& f : cut.received())
                if (f.type == type) return true;
            return false;
        });
        EXPECT_TRUE(heard) << ::testing::PrintToString(cut.failures());
        cut.finish();
        return r.get();
    }
};

// A stub query refused at its begin, for the K-th entry (K = 2 and 4), whose new session then
// cannot open for all of its tries: the K - 1 entries found keep their lines, each entry from the
// K-th on gets one "#ERROR"; restores, inquiries and detailed inquiries; exit 2.
TEST_P(DatamoverEntryLines, ALostQuerySessionCostsOnlyTheEntriesItDidNotAnswer) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    std::vector<std::string> asked;
    for (const auto& [path, id] : ids) asked.push_back(id + " " + path);
    int n = 0;
    for (const int k : {2, 4}) {
        // The query session's first sign-on is vlqInit 1; its new session takes 2 to 5.
        const std::string faults = "vlqBeginQuery:" + std::to_string(k) + ":-50;vlqInit:2-5:-50";
        for (const std::string function : {"restore", "inquire", "inquire_detail"}) {
            SCOPED_TRACE(function + " (" + faults + ")");
            ProgramResult r;
            const std::string into = file(keptName(l) + "-lost/" + std::to_string(n));
            if (function == "restore")
                r = restore(keptName(l), ids, into, faults);
            else
                r = ask(l, function, asked, faults, n);
            ++n;
            ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
            expectNoInternalError(r);
            const std::set<std::string> lost = oneLineEach(r, ids, function != "restore");
            EXPECT_EQ(lost.size(), static_cast<size_t>(kFiles - k + 1)) << r.out;
            if (function == "restore") expectRestored(r, ids, into, lost);
            EXPECT_EQ(r.code, 2) << r.out;
        }
    }
}

// "Nothing matched" after the query's answers, on the first try (and its retry's first answer) or on
// the retry (the first try refused before any answer): the entry's query is broken and stays so, one
// "#ERROR"; never "#NOTFOUND" or an empty listing for stored files; a delete deletes nothing and
// never says its backup holds nothing; exit 2.
TEST_P(DatamoverEntryLines, NothingMatchedAfterAnswersIsNeverNothingStored) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const std::string id = ids.begin()->second;
    std::vector<std::string> asked;
    for (const auto& [path, bid] : ids) asked.push_back(bid + " " + path);
    // A stub query of one file has one data answer: the first query's second answer, and its
    // retry's first; or the first query's first refused, then its retry's second.
    const char* const rows[] = {"vlqGetNextQObj:2-3:2", "vlqGetNextQObj:1:-50;vlqGetNextQObj:3:2"};
    int n = 0;
    for (const char* faults : rows) {
        for (const std::string function : {"restore", "inquire", "inquire_detail"}) {
            SCOPED_TRACE(function + " (" + faults + ")");
            const std::string into = file(keptName(l) + "-broken/" + std::to_string(n));
            const ProgramResult r = function == "restore" ? restore(keptName(l), ids, into, faults)
                                                          : ask(l, function, asked, faults, n);
            ++n;
            ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
            expectNoInternalError(r);
            const std::set<std::string> lost = oneLineEach(r, ids, function != "restore");
            EXPECT_EQ(lost.size(), 1u) << r.out;
            if (function == "restore") expectRestored(r, ids, into, lost);
            EXPECT_EQ(r.code, 2) << r.out;
        }
        {
            // "#NULL": the backups stored; its one query is broken.
            SCOPED_TRACE(std::string("#NULL inquiry (") + faults + ")");
            const ProgramResult r = ask(l, "inquire", {"#NULL"}, faults, n++);
            ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
            expectNoInternalError(r);
            EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
            EXPECT_EQ(r.code, 2) << r.out;
        }
        {
            SCOPED_TRACE(std::string("delete (") + faults + ")");
            const ProgramResult r = ask(l, "delete", {id}, faults, n++);
            ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
            expectNoInternalError(r);
            EXPECT_EQ(r.out.find("5011W"), std::string::npos) << "holds nothing\n" << r.out;
            EXPECT_EQ(r.out.find("2003I"), std::string::npos) << "deleted\n" << r.out;
            EXPECT_EQ(r.code, 2) << r.out;
        }
    }
    // The backup is whole: every file restores.
    const std::string into = file(keptName(l) + "-broken/after");
    const ProgramResult r = restore(keptName(l), ids, into);
    expectRestored(r, ids, into);
}

// One data object with 32 bytes of a middle block's header changed in the store's file, another
// one removed: the files of both get one "#ERROR" each, at once, the damaged one's with the reason
// in words; every other file restored byte-exact; no internal error; exit 2.
TEST_P(DatamoverEntryLines, ADamagedOrRemovedDataObjectCostsItsOwnFiles) {
    const Layout& l = GetParam();
    const std::string name = std::string("damaged-") + l.name;
    const FileMap ids = backUp(name, profileLines(l, "DAMG__"), l.sessions, files());
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const std::string id = ids.begin()->second;
    std::vector<kvztest::ListedObject> data;
    const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(kestel().store());
    for (const kvztest::ListedObject& o : objects)
        if (o.filespace == "kvzmux" && o.description.rfind(id, 0) == 0) data.push_back(o);
    ASSERT_GE(data.size(), 2u);
    const kvztest::ListedObject damaged = data[0];
    const kvztest::ListedObject removed = data[1];
    auto filesOf = [&](const kvztest::ListedObject& d) {
        std::set<std::string> of;
        for (const kvztest::ListedObject& o : objects)
            if (o.filespace == "kvz" && o.description == d.description) of.insert(o.ll.substr(4));
        return of;
    };
    const std::set<std::string> damagedFiles = filesOf(damaged);
    std::set<std::string> lost = filesOf(removed);
    ASSERT_FALSE(damagedFiles.empty());
    ASSERT_FALSE(lost.empty());
    lost.insert(damagedFiles.begin(), damagedFiles.end());

    // The second record's header: its magic, stream, valid length and sequence.
    const std::vector<char> bytes = kvztest::objectBytes(kestel().store(), damaged.id);
    ASSERT_GE(bytes.size(), 2 * kRecord);
    ASSERT_EQ(bytes.size() % kRecord, 0u);
    {
        char rel[64];
        std::snprintf(rel, sizeof rel, "/data/%02x/%lld.obj", static_cast<unsigned>(damaged.id & 0xff),
                      damaged.id);
        std::fstream f(kestel().store().storeDir() + rel, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        f.seekp(static_cast<std::streamoff>(kRecord));
        const std::string junk(32, '\xff');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    kestel().store().admin(
        {"remove-object", "--store", kestel().store().storeDir(), "--id", std::to_string(removed.id)});

    const std::string into = file(name + "-restored");
    const ProgramResult r = restore(name, ids, into);
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    expectNoInternalError(r);
    EXPECT_NE(r.out.find("cannot be read back"), std::string::npos) << "the reason\n" << r.out;
    expectLostAlone(r, lost);
    expectRestored(r, ids, into, lost);
    for (const std::string& path : lost)
        EXPECT_FALSE(fs::exists(into + "/" + fs::path(path).filename().string())) << path;
    EXPECT_EQ(r.code, 2) << r.out;
}

// The connection cut during an inquiry, after its opening and after the query's answer, the list
// naming its files as "f", "./f" and "/abs/f": every entry exactly one line, under the name the
// service reads (a relative one joined to the run's working folder and normalized), the loss told
// as ZUQ2004E, never ZUQ2006E; exit 2. (datamover runs in the test's own working folder.)
TEST_P(DatamoverEntryLines, ALostServiceGivesEachUnansweredEntryOneLineUnderItsName) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const std::string cwd = fs::current_path().string();
    std::vector<std::string> asked;
    FileMap named;  // the entry's name as the service reads it -> its backup id
    size_t i = 0;
    for (const auto& [path, id] : ids) {
        const std::string leaf = fs::path(path).filename().string();
        const std::string written = i % 3 == 0 ? leaf : i % 3 == 1 ? "./" + leaf : path;
        ++i;
        asked.push_back(id + " " + written);
        named[kvz::listEntryPath(written, cwd)] = id;
    }
    ASSERT_EQ(named.size(), ids.size());
    int n = 0;
    for (const std::string function : {"inquire", "inquire_detail"})
        for (const int32_t type : {Config_OK_Message::kType, Inquire_OK_Message::kType}) {
            SCOPED_TRACE(function + " cut after type " + std::to_string(type));
            const ProgramResult r = cutAfter(
                type,
                {"-f", function, "-i", list(keptName(l) + "-cut" + std::to_string(n++) + ".lst", asked)},
                file(keptName(l) + "-cut"));
            ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_EQ(r.out.find("2006E"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("2004E"), std::string::npos) << r.out;
            // The listing comes with the service's stop, which never came.
            const std::set<std::string> lost = oneLineEach(r, named, true);
            EXPECT_EQ(lost.size(), named.size()) << r.out;
            EXPECT_EQ(kvztest::occurrences(r.out, "#"), named.size()) << r.out;
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatamoverEntryLines, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
