// The store refuses a call of a query (its begin, its first, a middle or the answer that ends it,
// its end), through datamover and the real service and store, in two layouts (1 session with
// MULTIPLEXING 3, 2 sessions with MULTIPLEXING 1), 8 files a backup:
// - refused once, the query is asked again and the run goes on as if nothing happened: every file
//   restored byte-exact, listed or deleted, exit 0 (a restore 1 at the most: no performance
//   monitor listens);
// - refused for good (the call and its retry), the entries that query asks for get one "#ERROR"
//   each with the server's reason and the run exits 2; the other entries keep their own lines; a
//   delete deletes nothing;
// - a data object that is gone costs its files at once, without a retry;
// - a session's opening refused (within its four tries, or for all of them) or a read refused before
//   any of its data went on costs one retry and nothing else.
// Several refused queries of one run stand for several rows: in a restore and an inquiry each file
// has its own stub query, so one run refuses the second, fourth, sixth and eighth at four different
// calls (one file's stub query has one data answer: a middle answer is refused in the data-object
// queries and in the delete's queries, which have more). The rows whose run ends before any session
// moves data (a restore whose data-object query is given up, a delete given up) and the deletes
// refused once share their calls out between the two layouts, so each call is refused once in the
// table. Runs killed (SIGKILL) at each call of a restore, an inquiry, a backup and a delete leave
// nothing half-written, and the same requests then end right. One service and store per case; the
// layouts are the table's parameter.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/query-faults.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/store-contents.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

constexpr int kFiles = 8;

const Layout kLayouts[] = {
    {"OneSessionThreeStreams", 1, 3},
    {"TwoSessionsOneStream", 2, 1},
};

// The calls the stub queries of one run meet: the second query's begin, the fourth's data answer,
// the sixth's ending answer, the eighth's end (a stub query of one file has one data answer).
const std::map<int, Call> kStubCalls = {
    {1, Call::Begin}, {3, Call::FirstAnswer}, {5, Call::LastAnswer}, {7, Call::End}};

// Whether row `i` of a shared-out list is the layout's: the first layout takes the even rows.
bool layoutsRow(const Layout& l, size_t i) {
    return (std::string(l.name) == kLayouts[0].name) == (i % 2 == 0);
}

// A run the store's fault rule killed (SIGKILL at the call), as its exit code tells.
constexpr int kKilled = 128 + SIGKILL;

// The runs run(0) .. run(n - 1) side by side: their results in that order.
template <class Run>
std::vector<ProgramResult> sideBySide(size_t n, const Run& run) {
    std::vector<std::future<ProgramResult>> going;
    for (size_t i = 0; i < n; ++i) going.push_back(std::async(std::launch::async, run, i));
    std::vector<ProgramResult> done;
    for (std::future<ProgramResult>& f : going) done.push_back(f.get());
    return done;
}

// Nothing half-written in `into`: each name there is a file of `ids`, whole (a killed restore leaves
// no target cut short and no staging file).
void expectOnlyWholeFiles(const std::string& into, const FileMap& ids) {
    std::map<std::string, std::string> sources;  // file name -> source path
    for (const auto& [path, id] : ids) sources[fs::path(path).filename().string()] = path;
    if (!fs::exists(into)) return;
    for (const fs::directory_entry& e : fs::directory_iterator(into)) {
        const auto it = sources.find(e.path().filename().string());
        EXPECT_TRUE(it != sources.end()) << "left behind: " << e.path();
        if (it == sources.end()) continue;
        EXPECT_TRUE(e.is_regular_file() &&
                    kvztest::readFile(e.path().string()) == kvztest::readFile(it->second))
            << "cut short: " << e.path();
    }
}

class DatamoverRefusedQuery : public DatamoverSuite, public ::testing::WithParamInterface<Layout> {
  protected:
    static FileMap files() {
        FileMap f;
        for (int i = 0; i < kFiles; ++i)
            f["q" + std::to_string(i)] =
                kvztest::patternBytes(2000u + static_cast<size_t>(i) * 1500u, 90u + i);
        return f;
    }
    static std::string profileLines(const Layout& l, const std::string& prefix) {
        return layoutLines(l) + "BACKUPIDPREFIX " + prefix + "\n";
    }

    // The layout's backup that the restores and inquiries read: file path -> backup id.
    static FileMap kept(const Layout& l) {
        const std::string name = std::string("kept-") + l.name;
        const ProgramResult& saved = backUpOnce(name, profileLines(l, "KEPT__"), l.sessions, files());
        return savedIds(saved.out);
    }

    // The data objects of backup `id` in the store.
    static int dataObjects(const std::string& id) {
        int n = 0;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            n += o.filespace == "kvzmux" && o.description.rfind(id, 0) == 0;
        return n;
    }
    // The stored objects of backup `id`, stubs and data objects: their ids.
    static std::set<long long> objectsOf(const std::string& id) {
        std::set<long long> found;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            if (o.description.rfind(id, 0) == 0) found.insert(o.id);
        return found;
    }

    // The stub queries of a restore or an inquiry of the 8 files, refused at kStubCalls.
    static std::vector<PlannedQuery> stubQueries(bool forGood) {
        std::vector<PlannedQuery> q(kFiles, PlannedQuery{1, std::nullopt});
        int16_t code = -50;
        for (const auto& [at, call] : kStubCalls) {
            // "Nothing matched" after an answer came is a broken query, not its result.
            q[static_cast<size_t>(at)].refusal =
                Refusal{call, forGood, call == Call::LastAnswer ? int16_t{2} : code};
            code = code == -50 ? 157 : -50;
        }
        return q;
    }

    // No internal error, no set retried: a refused query is the query's matter alone.
    static void expectNoInternalError(const ProgramResult& r) {
        EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("will be retried"), std::string::npos) << r.out;
    }
};

// Restores of the 8 files: the stub queries refused at four calls, the data-object query at one.
// Once: every file restored byte-exact, one line each. For good: each given-up stub query costs its
// file alone; a given-up data-object query costs every file of its backup.
TEST_P(DatamoverRefusedQuery, ARestoreRetriesEachRefusedQueryOnceAndOtherwiseLosesItsEntriesAlone) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const int sets = dataObjects(ids.begin()->second);
    ASSERT_GE(sets, 2) << "a middle answer of the data-object query";
    struct Row {
        std::string what;
        std::vector<PlannedQuery> queries;
        int lost;
        std::string also = "";  // more fault rules of the row
    };
    std::vector<Row> rows;
    // Each of them also meets a refused session opening or read once, which costs one retry alone:
    // the query session's session query (once, then three times within its tries), a read's
    // bracket, a read's object.
    const char* const alsoRefused[] = {"vlqQuerySessInfo:1:-50", "vlqBeginGetData:1:157", "vlqGetObj:1:-50",
                                       "vlqQuerySessInfo:1-3:157", ""};
    for (size_t i = 0; i < std::size(kAllCalls); ++i) {
        const Call c = kAllCalls[i];
        std::vector<PlannedQuery> q = stubQueries(false);
        const bool later = c == Call::MiddleAnswer || c == Call::LastAnswer;
        q.push_back({sets, Refusal{c, false, later ? int16_t{2} : int16_t{157}}});
        rows.push_back({std::string("once: four stub queries, the data-object query's ") + callName(c), q, 0,
                        alsoRefused[i]});
    }
    {
        std::vector<PlannedQuery> q = stubQueries(true);
        q.push_back({sets, std::nullopt});
        rows.push_back({"for good: four stub queries", q, 4});
    }
    for (size_t i = 0; i < std::size(kAllCalls); ++i) {
        if (!layoutsRow(l, i)) continue;
        std::vector<PlannedQuery> q = stubQueries(false);
        q.push_back({sets, Refusal{kAllCalls[i], true, -50}});
        rows.push_back(
            {std::string("for good: the data-object query's ") + callName(kAllCalls[i]), q, kFiles});
    }
    int n = 0;
    for (const Row& row : rows) {
        std::string faults = queryFaults(row.queries);
        if (!row.also.empty()) faults += (faults.empty() ? "" : ";") + row.also;
        SCOPED_TRACE(row.what + " (" + faults + ")");
        const std::string into = file(std::string("restored-") + l.name + "/" + std::to_string(n++));
        const ProgramResult r = restore(std::string("kept-") + l.name, ids, into, faults);
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        expectNoInternalError(r);
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        std::set<std::string> lost;
        for (const auto& [path, id] : ids) {
            EXPECT_EQ(linesOf(restored, path) + linesOf(failed, path), 1) << path << "\n" << r.out;
            if (linesOf(failed, path) > 0) lost.insert(path);
        }
        EXPECT_EQ(lost.size(), static_cast<size_t>(row.lost)) << r.out;
        EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
        expectRestored(r, ids, into, lost);
        for (const std::string& path : lost)
            EXPECT_FALSE(fs::exists(into + "/" + fs::path(path).filename().string())) << path;
        if (row.lost == 0) {
            // A warning at the most: no performance monitor listens.
            EXPECT_TRUE(r.code == 0 || (r.code == 1 && r.out.find("1224W") != std::string::npos)) << r.out;
        } else {
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_NE(r.out.find("5001E"), std::string::npos) << "the server's reason\n" << r.out;
        }
    }
}

// Inquiries of the 8 files ("#NULL <file>"), the stub queries refused at four calls: once, every
// file listed once; for good, each file whose query was given up has one "#ERROR" and the others
// are listed.
TEST_P(DatamoverRefusedQuery, AnInquiryRetriesEachRefusedQueryOnceAndOtherwiseLosesItsEntriesAlone) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    std::vector<std::string> asked;
    for (const auto& [path, id] : ids) asked.push_back("#NULL " + path);
    for (const bool forGood : {false, true}) {
        // A session query refused within the opening's tries rides along and costs nothing.
        const std::string faults =
            queryFaults(stubQueries(forGood)) + (forGood ? ";vlqInit:1:157" : ";vlqQuerySessInfo:1-3:-50");
        SCOPED_TRACE(std::string(forGood ? "for good" : "once") + " (" + faults + ")");
        const ProgramResult r =
            run(std::string("kept-") + l.name,
                {"-f", "inquire", "-i", list(std::string("inquire-") + l.name + ".lst", asked)}, faults);
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        expectNoInternalError(r);
        std::map<std::string, int> found;  // "#BACKUP <id> <file>"
        for (const std::string& line : tagged(r.out, "#BACKUP")) ++found[line.substr(line.find(' ') + 1)];
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        int lost = 0;
        for (const auto& [path, id] : ids) {
            EXPECT_EQ(linesOf(found, path) + linesOf(failed, path), 1) << path << "\n" << r.out;
            lost += linesOf(failed, path);
        }
        EXPECT_EQ(lost, forGood ? 4 : 0) << r.out;
        EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
        EXPECT_EQ(r.code, forGood ? 2 : 0) << r.out;
    }
}

// Deletes of a backup by its id: its stub query, the check that every stub of its run goes, and
// its data-object query, each refused at one call. Once: the whole backup deleted, exit 0. For
// good, at any call of either query: nothing deleted, exit 2 with the server's reason.
TEST_P(DatamoverRefusedQuery, ADeleteRetriesEachRefusedQueryOnceAndOtherwiseDeletesNothing) {
    const Layout& l = GetParam();
    const std::string name = std::string("delete-") + l.name;
    auto backUpToDelete = [&]() -> std::string {
        const FileMap saved = backUp(name, profileLines(l, "GONE__"), l.sessions, files());
        return saved.empty() ? "" : saved.begin()->second;
    };
    auto deleted = [&](const std::string& id, const std::string& faults) {
        return run(name, {"-f", "delete", "-i", list(name + ".lst", {id})}, faults);
    };
    const Call checks[] = {Call::MiddleAnswer, Call::LastAnswer, Call::End, Call::Begin, Call::FirstAnswer};
    for (size_t i = 0; i < std::size(kAllCalls); ++i) {
        if (!layoutsRow(l, i)) continue;
        const std::string id = backUpToDelete();
        ASSERT_EQ(id.size(), 16u);
        const int sets = dataObjects(id);
        ASSERT_GE(sets, 2);
        // The delete's one transaction refused once at its begin, a deletion or its commit, and a
        // session query within the opening's tries, ride along.
        const char* const alsoRefused[] = {
            "vlqBeginTxn:1:157", "vlqDeleteObj:3:-50", "vlqEndTxn:1:2302:reason=157",
            "vlqDeleteObj:1:157;vlqQuerySessInfo:1-2:-50", "vlqBeginTxn:1:-50"};
        const std::string faults = queryFaults({{kFiles, Refusal{kAllCalls[i], false, -50}},
                                                {kFiles, Refusal{checks[i], false, 157}},
                                                {sets, Refusal{kAllCalls[(i + 2) % 5], false, -50}}}) +
                                   ";" + alsoRefused[i];
        SCOPED_TRACE(std::string("once: the stub query's ") + callName(kAllCalls[i]) + ", the check's " +
                     callName(checks[i]) + ", the data-object query's " + callName(kAllCalls[(i + 2) % 5]) +
                     " (" + faults + ")");
        const ProgramResult r = deleted(id, faults);
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        expectNoInternalError(r);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "2003I"), static_cast<size_t>(kFiles + sets)) << r.out;
        EXPECT_TRUE(objectsOf(id).empty()) << r.out;
    }

    const std::string id = backUpToDelete();
    ASSERT_EQ(id.size(), 16u);
    const int sets = dataObjects(id);
    const std::set<long long> before = objectsOf(id);
    // The first layout gives up the stub query, the second the data-object query.
    const bool dataQuery = !layoutsRow(l, 0);
    for (const Call c : kAllCalls) {
        std::vector<PlannedQuery> q = {{kFiles, std::nullopt}, {kFiles, std::nullopt}, {sets, std::nullopt}};
        q[dataQuery ? 2 : 0].refusal = Refusal{c, true, dataQuery ? int16_t{157} : int16_t{-50}};
        const std::string faults = queryFaults(q);
        SCOPED_TRACE(std::string("for good: the ") + (dataQuery ? "data-object" : "stub") + " query's " +
                     callName(c) + " (" + faults + ")");
        const ProgramResult r = deleted(id, faults);
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        expectNoInternalError(r);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find("5001E"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("2003I"), std::string::npos) << r.out;
        EXPECT_EQ(objectsOf(id), before) << r.out;
    }
}

// A restore of the 8 files whose session openings take more than their four tries and whose first
// read finds its object not there, in one run: the query session's session query refused four times
// and a storage stage's sign-on four times, each then opened on a new session; the first set read
// costs its files at once, never retried; every other file restored byte-exact, one line each.
// (A refused opening or read within its tries rides along with the rows of the restore above.)
TEST_P(DatamoverRefusedQuery, AnOpeningRefusedForItsTriesIsAskedOnceMoreAndAMissingObjectCostsItsSet) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    // The query session's vlqInit calls are the first four, the stage's sign-on the next four.
    const std::string faults = "vlqQuerySessInfo:1-4:-50;vlqInit:6-9:-50;vlqGetObj:1:2";
    const std::string into = file(std::string("opened-") + l.name);
    const ProgramResult r = restore(std::string("kept-") + l.name, ids, into, faults);
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("will be retried"), std::string::npos) << r.out;
    const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
    const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
    std::set<std::string> lost;
    for (const auto& [path, id] : ids) {
        EXPECT_EQ(linesOf(restored, path) + linesOf(failed, path), 1) << path << "\n" << r.out;
        if (linesOf(failed, path) > 0) lost.insert(path);
    }
    EXPECT_GE(lost.size(), 1u) << r.out;
    EXPECT_LE(lost.size(), static_cast<size_t>(l.mux)) << "the files of one set\n" << r.out;
    expectLostAlone(r, lost);
    expectRestored(r, ids, into, lost);
    EXPECT_EQ(r.code, 2) << r.out;
}

// A backup of the 8 files whose storage sessions cannot open at first: their session queries are
// refused for a whole opening's tries and more. A session that still cannot open costs its own set
// once; every file is saved once, none is reported lost, no other session's files pay for it.
TEST_P(DatamoverRefusedQuery, ABackupWhoseSessionCannotOpenCostsItsOwnSetOnce) {
    const Layout& l = GetParam();
    const std::string name = std::string("opening-") + l.name;
    writeProfile(name, profileLines(l, "OPEN__"), l.sessions);
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : makeFiles(name, files())) lines.push_back("\"" + path + "\"");
    const ProgramResult r =
        run(name, {"-f", "backup", "-i", list(name + "-b.lst", lines)}, "vlqQuerySessInfo:2-9:-50");
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_LE(r.code, 1) << r.out;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << r.out;
    const std::map<std::string, int> saved = namedFiles(r.out, "#SAVED");
    EXPECT_EQ(saved.size(), static_cast<size_t>(kFiles)) << r.out;
    for (const auto& [path, count] : saved) EXPECT_EQ(count, 1) << path << "\n" << r.out;
}

// A data object removed from the store: the files of its set get one "#ERROR" each at once, never
// retried; every other file is restored byte-exact; exit 2.
TEST_P(DatamoverRefusedQuery, AMissingDataObjectCostsItsFilesAtOnce) {
    const Layout& l = GetParam();
    const std::string name = std::string("missing-") + l.name;
    const FileMap ids = backUp(name, profileLines(l, "MISS__"), l.sessions, files());
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const std::string id = ids.begin()->second;
    const kvztest::ListedObject* gone = nullptr;
    const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(kestel().store());
    for (const kvztest::ListedObject& o : objects)
        if (!gone && o.filespace == "kvzmux" && o.description.rfind(id, 0) == 0) gone = &o;
    ASSERT_NE(gone, nullptr);
    std::set<std::string> lost;
    for (const kvztest::ListedObject& o : objects)
        if (o.filespace == "kvz" && o.description == gone->description) lost.insert(o.ll.substr(4));
    ASSERT_FALSE(lost.empty());
    kestel().store().admin(
        {"remove-object", "--store", kestel().store().storeDir(), "--id", std::to_string(gone->id)});

    const std::string into = file(name + "-restored");
    const ProgramResult r = restore(name, ids, into);
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    expectLostAlone(r, lost);
    EXPECT_EQ(r.out.find("will be retried"), std::string::npos) << r.out;
    expectRestored(r, ids, into, lost);
}

// Runs killed (SIGKILL) at each call of the store, side by side, then the same requests again:
// - restores and inquiries of the kept backup: the query session's opening and calls (the layouts
//   share them out between the restore and the inquiry), the data-object query, a storage stage's
//   opening and each call of its reads. A killed restore leaves only whole files at its targets; one
//   restore into every killed restore's folder then restores every file byte-exact, one line each,
//   and the inquiry lists every file once.
// - backups of 8 new files: the opening, the data object's transaction (its begin, its object, a
//   block, its commit, its commit with the data in place but not the catalog), the stubs'
//   transaction (an object, the commit), the second commit. What any of them stored, and every file
//   one of them said saved, restores byte-exact; the backup run again saves every file once.
// - deletes of that backup: the opening and the queries (shared out), the begin, a deletion and the
//   commit delete nothing; the same delete twice at the same time deletes it whole: neither says a
//   file stays, and an object the other one took first counts as deleted.
TEST_P(DatamoverRefusedQuery, AKilledRunLeavesNothingHalfWrittenAndItsRerunEndsRight) {
    const Layout& l = GetParam();
    const FileMap ids = kept(l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    const std::string base = std::string("killed-") + l.name;
    const FileMap sources = makeFiles(base, files());
    std::vector<std::string> toSave;
    for (const auto& [path, bytes] : sources) toSave.push_back("\"" + path + "\"");
    std::vector<std::string> asked;
    for (const auto& [path, id] : ids) asked.push_back("#NULL " + path);

    enum class Kind { Restore, Inquiry, Backup };
    struct Row {
        Kind kind;
        std::string at;  // the fault rule
    };
    std::vector<Row> rows;
    const char* const queryCalls[] = {"vlqInit:1", "vlqQuerySessInfo:1", "vlqBeginQuery:2",
                                      "vlqGetNextQObj:5", "vlqEndQuery:8"};
    for (size_t i = 0; i < std::size(queryCalls); ++i)
        rows.push_back(
            {layoutsRow(l, i) ? Kind::Restore : Kind::Inquiry, std::string(queryCalls[i]) + ":kill"});
    // The calls where the layout matters in both layouts, the others shared out.
    auto killedAt = [](const std::string& at) {
        return at.find(":kill") == std::string::npos ? at + ":kill" : at;
    };
    auto add = [&](Kind kind, const std::vector<const char*>& shared, const std::vector<const char*>& both) {
        for (size_t i = 0; i < shared.size(); ++i)
            if (layoutsRow(l, i)) rows.push_back({kind, killedAt(shared[i])});
        for (const char* at : both) rows.push_back({kind, killedAt(at)});
    };
    add(Kind::Restore, {"vlqBeginQuery:9", "vlqInit:2", "vlqQuerySessInfo:2"},
        {"vlqBeginGetData:1", "vlqGetObj:2", "vlqGetData:2", "vlqEndGetData:1"});
    add(Kind::Backup, {"vlqInit:1", "vlqQuerySessInfo:1", "vlqBeginTxn:1", "vlqSendObj:1"},
        {"vlqSendData:2", "vlqEndTxn:1", "vlqEndTxn:1:kill:at=files", "vlqSendObj:2", "vlqEndTxn:2",
         "vlqEndTxn:3"});

    // Each run its own profile (and so its own folder); the restores each their own targets.
    auto profile = [&](size_t i) { return base + "-" + std::to_string(i); };
    auto folder = [&](size_t i) { return file(base + "/" + std::to_string(i)); };
    for (size_t i = 0; i < rows.size() + 2; ++i)
        writeProfile(profile(i),
                     profileLines(l, i < rows.size() && rows[i].kind == Kind::Backup ? "KILL__" : "KEPT__"),
                     l.sessions);
    auto inquiry = [&](size_t i, const std::string& faults) {
        return run(profile(i), {"-f", "inquire", "-i", list(profile(i) + "-i.lst", asked)}, faults);
    };
    auto backup = [&](size_t i, const std::string& faults) {
        return run(profile(i), {"-f", "backup", "-i", list(profile(i) + "-b.lst", toSave)}, faults);
    };
    const std::vector<ProgramResult> killed = sideBySide(rows.size(), [&](size_t i) {
        switch (rows[i].kind) {
            case Kind::Restore:
                return restore(profile(i), ids, folder(i), rows[i].at);
            case Kind::Inquiry:
                return inquiry(i, rows[i].at);
            case Kind::Backup:
                break;
        }
        return backup(i, rows[i].at);
    });
    std::vector<std::string> again;
    int restores = 0;
    std::set<std::pair<std::string, std::string>> said;  // (id, file) a killed backup said saved
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("killed at " + rows[i].at);
        EXPECT_EQ(killed[i].code, kKilled) << killed[i].out;
        if (rows[i].kind == Kind::Backup)
            for (const auto& [path, id] : savedIds(killed[i].out)) said.insert({id, path});
        if (rows[i].kind != Kind::Restore) continue;
        expectOnlyWholeFiles(folder(i), ids);
        ++restores;
        for (const auto& [path, id] : ids) again.push_back(id + " \"" + path + "\" \"" + folder(i) + "\"");
    }

    // The same requests again, side by side.
    const size_t last = rows.size();
    const std::vector<ProgramResult> reruns = sideBySide(3, [&](size_t i) {
        if (i == 0) return run(profile(last), {"-f", "restore", "-i", list(base + "-again.lst", again)});
        return i == 1 ? inquiry(last + 1, "") : backup(last - 1, "");
    });
    {
        SCOPED_TRACE("the restores again");
        const ProgramResult& r = reruns[0];
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        EXPECT_TRUE(r.code == 0 || (r.code == 1 && r.out.find("1224W") != std::string::npos)) << r.out;
        expectNoInternalError(r);
        EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << r.out;
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        for (const auto& [path, id] : ids)
            EXPECT_EQ(linesOf(restored, path), restores) << path << "\n" << r.out;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].kind == Kind::Restore)
                for (const auto& [path, id] : ids) {
                    const std::string target = folder(i) + "/" + fs::path(path).filename().string();
                    EXPECT_TRUE(kvztest::readFile(target) == kvztest::readFile(path)) << target;
                }
    }
    {
        SCOPED_TRACE("the inquiry again");
        const ProgramResult& r = reruns[1];
        EXPECT_EQ(r.code, 0) << r.out;
        std::map<std::string, int> found;  // "#BACKUP <id> <file>"
        for (const std::string& line : tagged(r.out, "#BACKUP")) ++found[line.substr(line.find(' ') + 1)];
        for (const auto& [path, id] : ids) EXPECT_EQ(linesOf(found, path), 1) << path << "\n" << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "#"), static_cast<size_t>(kFiles)) << r.out;
    }
    const ProgramResult& saved = reruns[2];
    FileMap savedNow;
    {
        SCOPED_TRACE("the backup again");
        ASSERT_NE(saved.code, -1) << "did not end\n" << saved.out;
        EXPECT_LE(saved.code, 1) << saved.out;
        EXPECT_TRUE(tagged(saved.out, "#ERROR").empty()) << saved.out;
        const std::map<std::string, int> lines = namedFiles(saved.out, "#SAVED");
        for (const auto& [path, bytes] : sources)
            EXPECT_EQ(linesOf(lines, path), 1) << path << "\n" << saved.out;
        savedNow = savedIds(saved.out);
        ASSERT_EQ(savedNow.size(), sources.size()) << saved.out;
    }
    const std::string id = savedNow.begin()->second;

    // Every stub of the new files in the store, of any of the backups, restores byte-exact, while
    // deletes of the backup saved again are killed at each of their calls.
    std::set<std::pair<std::string, std::string>> stored;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
        if (o.filespace == "kvz" && o.ll.rfind("\\\\.\\", 0) == 0 && sources.count(o.ll.substr(4)))
            stored.insert({o.description.substr(0, 16), o.ll.substr(4)});
    for (const auto& entry : said) EXPECT_EQ(stored.count(entry), 1u) << entry.first << " " << entry.second;
    std::vector<std::string> back;
    auto storedInto = [&](const std::string& from) { return file(base + "-stored/" + from); };
    for (const auto& [from, path] : stored) {
        fs::create_directories(storedInto(from));
        back.push_back(from + " \"" + path + "\" \"" + storedInto(from) + "\"");
    }
    const std::set<long long> before = objectsOf(id);
    ASSERT_EQ(before.size(), static_cast<size_t>(kFiles + dataObjects(id)));
    std::vector<std::string> deleteKills = {"vlqBeginTxn:1:kill", "vlqDeleteObj:2:kill", "vlqEndTxn:1:kill"};
    const char* const deleteQueryCalls[] = {"vlqInit:1",        "vlqQuerySessInfo:1", "vlqBeginQuery:1",
                                            "vlqGetNextQObj:2", "vlqEndQuery:1",      "vlqBeginQuery:3"};
    for (size_t i = 0; i < std::size(deleteQueryCalls); ++i)
        if (layoutsRow(l, i)) deleteKills.push_back(std::string(deleteQueryCalls[i]) + ":kill");
    auto deleted = [&](size_t i, const std::string& faults) {
        return run(profile(i), {"-f", "delete", "-i", list(profile(i) + "-d.lst", {id})}, faults);
    };
    const std::vector<ProgramResult> third = sideBySide(deleteKills.size() + 1, [&](size_t i) {
        if (i == deleteKills.size())
            return run(profile(last), {"-f", "restore", "-i", list(base + "-stored.lst", back)});
        return deleted(i, deleteKills[i]);
    });
    for (size_t i = 0; i < deleteKills.size(); ++i) {
        SCOPED_TRACE("delete killed at " + deleteKills[i]);
        EXPECT_EQ(third[i].code, kKilled) << third[i].out;
    }
    EXPECT_EQ(objectsOf(id), before) << "one transaction: all or nothing";
    {
        SCOPED_TRACE("what the backups stored");
        const ProgramResult& r = third.back();
        EXPECT_LE(r.code, 1) << r.out;
        EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << r.out;
        EXPECT_EQ(tagged(r.out, "#RESTORED").size(), stored.size()) << r.out;
        for (const auto& [from, path] : stored) {
            const std::string target = storedInto(from) + "/" + fs::path(path).filename().string();
            EXPECT_TRUE(kvztest::readFile(target) == sources.at(path)) << target;
        }
    }

    const std::vector<ProgramResult> twice = sideBySide(2, [&](size_t i) { return deleted(i, ""); });
    std::map<std::string, int> gone;  // file -> "deleted." lines of both
    for (const ProgramResult& r : twice) {
        SCOPED_TRACE("the delete again, twice at the same time");
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        expectNoInternalError(r);
        EXPECT_TRUE(r.code == 0 || (r.code == 1 && r.out.find("5011W") != std::string::npos)) << r.out;
        EXPECT_EQ(r.out.find("is not deleted"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("5001E"), std::string::npos) << r.out;
        for (const auto& [path, bytes] : sources)
            gone[path] += static_cast<int>(kvztest::occurrences(r.out, path + " deleted."));
    }
    for (const auto& [path, bytes] : sources) EXPECT_GE(gone[path], 1) << path;
    EXPECT_TRUE(objectsOf(id).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatamoverRefusedQuery, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
