// Backups through datamover and the real service whose store refuses a call: a refusal once
// costs one retry and every file is saved (on both servers, with two copies of the logs) and
// restores byte-exact; a refusal for good fails the run with one result line per file; a failed
// backup never costs a good version of the versioning.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/second-server.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

constexpr int kWarnings = 1;  // no performance monitor listening
constexpr int kRunSeconds = 120;

// "<backup id> <name>" split at its first blank.
std::pair<std::string, std::string> idAndName(const std::string& rest) {
    const size_t blank = rest.find(' ');
    if (blank == std::string::npos) return {rest, ""};
    return {rest.substr(0, blank), rest.substr(blank + 1)};
}

constexpr const char* kSecond = kSecondServer;

// A service with two servers: SRV1 in the service's store, the second one in a store of its own
// whose option file lies beside SRV1's, the node's password set on both.
class RefusedStorage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess;
        second_ = makeSecondServer(*kestel_).release();
        // One retry keeps the runs that fail for good short.
        writeProfile(kestel_->profile(), "REDOLOG_COPIES 2\nFILE_RETRIES 1\n", true);
        kestel_->start();
        const std::string pw = kestel_->file("pw");
        std::ofstream(pw) << kvztest::KestelProcess::kPassword << "\n"
                          << kvztest::KestelProcess::kPassword << "\n";
        passwordRun_ = new ProgramResult(run({"-f", "password"}, "BRBACKUP", "", pw));
        for (int i = 0; i < 12; ++i) {
            const std::string path = kestel_->file("logs/arch" + std::to_string(i) + ".log");
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path, std::ios::binary) << std::string(1000 + 37 * i, static_cast<char>('a' + i));
            files_.push_back(path);
        }
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete second_;
        second_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
        files_.clear();
    }
    void SetUp() override {
        ASSERT_LE(passwordRun_->code, kWarnings) << passwordRun_->out << passwordRun_->err;
    }

    // The profile: globals first, then SRV1 (and SRV2 when `both`).
    static void writeProfile(const std::string& path, const std::string& globals, bool both) {
        std::ofstream(kestel_->file("initQX4.bki"), std::ios::app).close();
        std::ofstream(path) << "MAX_SESSIONS 2\nCONFIG_FILE " << kestel_->file("initQX4.bki") << "\n"
                            << globals << serverLines("SRV1") << (both ? serverLines(kSecond) : "");
    }

    // A datamover run as `caller`, with the store's fault rules for datamover.
    static ProgramResult run(std::vector<std::string> args, const std::string& caller,
                             const std::string& faults, const std::string& input = "",
                             const std::string& profile = "") {
        DatamoverCall call;
        call.profile = profile;
        call.caller = caller;
        call.environment = faultRules(faults);
        call.input = input;
        call.seconds = kRunSeconds;
        return runDatamover(*kestel_, std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }
    // The stubs of a store: object id -> file name.
    static std::map<long long, std::string> stubs(const kvztest::Store& store) {
        std::map<long long, std::string> found;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(store))
            if (o.filespace == "kvz") found[o.id] = o.ll;
        return found;
    }
    // The stubs added since `before`, counted by file name (runs of one minute may share an id).
    static std::map<std::string, int> added(const kvztest::Store& store,
                                            const std::map<long long, std::string>& before) {
        std::map<std::string, int> found;
        for (const auto& [id, ll] : stubs(store))
            if (!before.count(id)) ++found[ll];
        return found;
    }
    // Each file's result lines of a run: "#SAVED" and "#ERROR" together.
    static std::map<std::string, std::vector<std::string>> results(const std::string& out) {
        std::map<std::string, std::vector<std::string>> byFile;
        for (const std::string& line : tagged(out, "#SAVED"))
            byFile[idAndName(line).second].push_back("#SAVED");
        for (const std::string& line : tagged(out, "#ERROR")) byFile[line].push_back("#ERROR");
        return byFile;
    }
    // Restores the files of backup `id` into a fresh folder and compares them with `expected`.
    static void expectRestored(const std::string& id, const std::map<std::string, std::string>& expected,
                               const std::string& folder, const std::string& profile = "") {
        const std::string into = kestel_->file(folder);
        fs::create_directories(into);
        std::vector<std::string> lines;
        for (const auto& [file, bytes] : expected) lines.push_back(id + " " + file + " " + into);
        const ProgramResult r =
            run({"-f", "restore", "-i", list(folder + ".lst", lines)}, "BRBACKUP", "", "", profile);
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        EXPECT_EQ(tagged(r.out, "#RESTORED").size(), expected.size()) << r.out;
        for (const auto& [file, bytes] : expected)
            EXPECT_TRUE(kvztest::readFile(into + "/" + fs::path(file).filename().string()) == bytes) << file;
    }

    // A log backup as BRARCHIVE with `faults` that refuse one call: one retry, every log saved
    // once on each server under one backup id, no internal error; restored byte-exact into
    // `folder` when it is given.
    static void expectEveryLogSavedOnceOnBoth(const std::string& faults, const std::string& folder) {
        const std::map<long long, std::string> before1 = stubs(kestel_->store());
        const std::map<long long, std::string> before2 = stubs(*second_);
        const ProgramResult r =
            run({"-f", "backup", "-i", list("logs.lst", files_)}, "BRARCHIVE", faults, "", "");
        ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1208W"), std::string::npos) << "a retry: " << r.out;
        EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{}) << r.out;
        const std::vector<std::string> saved = tagged(r.out, "#SAVED");
        ASSERT_EQ(saved.size(), files_.size()) << r.out;
        for (const auto& [file, tags] : results(r.out))
            EXPECT_EQ(tags, std::vector<std::string>{"#SAVED"}) << file << "\n" << r.out;
        const std::string id = idAndName(saved.front()).first;
        for (const std::string& line : saved) EXPECT_EQ(idAndName(line).first, id) << line;
        for (const auto& [store, before] :
             {std::make_pair(&kestel_->store(), &before1),
              std::make_pair(static_cast<const kvztest::Store*>(second_), &before2)}) {
            const std::map<std::string, int> found = added(*store, *before);
            EXPECT_EQ(found.size(), files_.size()) << store->storeDir();
            for (const auto& [ll, count] : found) EXPECT_EQ(count, 1) << ll;
        }
        if (folder.empty()) return;
        std::map<std::string, std::string> expected;
        for (const std::string& f : files_) expected[f] = kvztest::readFile(f);
        expectRestored(id, expected, folder);
    }

    static kvztest::KestelProcess* kestel_;
    static kvztest::Store* second_;
    static ProgramResult* passwordRun_;
    static std::vector<std::string> files_;
};

kvztest::KestelProcess* RefusedStorage::kestel_ = nullptr;
kvztest::Store* RefusedStorage::second_ = nullptr;
ProgramResult* RefusedStorage::passwordRun_ = nullptr;
std::vector<std::string> RefusedStorage::files_;

// One refused call of either copy's session is retried once: every log is saved on both servers,
// once, and comes back byte-exact.
TEST_F(RefusedStorage, ARefusalOnceCostsOneRetryAndEveryLogIsSavedOnBothServers) {
    struct Case {
        const char* name;
        const char* faults;
        bool restore;  // the restore shows the retried objects are the ones the stubs name
    };
    const Case cases[] = {
        {"the second transaction start", "vlqBeginTxn:2:157", true},
        {"the first transaction start", "vlqBeginTxn:1:157", false},
        {"a commit with a reason the API has no text for", "vlqEndTxn:2:2302:reason=11", false},
        {"a send", "vlqSendData:1:157", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryLogSavedOnceOnBoth(c.faults, c.restore ? "restored-" + std::to_string(n++) : "");
    }
}

// The refused second transaction start of a two-copy log backup, on its own: the failure reaches
// the service under the index of the request it belongs to, while the other server's session
// finishes its own request at the same moment. Repeated by the soak script.
TEST_F(RefusedStorage, ARefusedTransactionStartOfOneCopyIsRetriedWhileTheOtherServerGoesOn) {
    expectEveryLogSavedOnceOnBoth("vlqBeginTxn:2:157", "restored-one-start");
}

// Three sessions over two servers (two on SRV1, one on the second), two files in each stored
// set: the first data commit is refused. Its own set is retried, no other; every file is saved
// once, in one of the two stores, and comes back byte-exact.
TEST_F(RefusedStorage, ARefusedCommitOfThreeMultiplexedSessionsOverTwoServersRetriesItsOwnSet) {
    const std::string profile = kestel_->file("three-sessions.utl");
    const std::string config = kestel_->file("three-sessions.zuq");
    std::ofstream(config).close();
    std::ofstream(profile) << "MAX_SESSIONS 3\nMULTIPLEXING 2\nFILE_RETRIES 1\nCONFIG_FILE " << config << "\n"
                           << serverLines("SRV1", 2) << serverLines(kSecond, 1);
    const std::string pw = kestel_->file("pw-three");
    std::ofstream(pw) << kvztest::KestelProcess::kPassword << "\n"
                      << kvztest::KestelProcess::kPassword << "\n";
    ASSERT_LE(run({"-f", "password"}, "BRBACKUP", "", pw, profile).code, kWarnings);
    const std::vector<std::string> files(files_.begin(), files_.begin() + 10);
    const std::map<long long, std::string> before1 = stubs(kestel_->store());
    const std::map<long long, std::string> before2 = stubs(*second_);
    const ProgramResult r = run({"-f", "backup", "-i", list("ten.lst", files)}, "BRBACKUP",
                                "vlqEndTxn:1:2302:reason=157", "", profile);
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1208W"), std::string::npos) << "a retry: " << r.out;
    const std::map<std::string, std::vector<std::string>> lines = results(r.out);
    EXPECT_EQ(lines.size(), files.size()) << r.out;
    for (const auto& [file, tags] : lines)
        EXPECT_EQ(tags, std::vector<std::string>{"#SAVED"}) << file << r.out;
    // Each file stored once over both stores: a retry of a set already committed stores it twice.
    std::map<std::string, int> found = added(kestel_->store(), before1);
    for (const auto& [ll, count] : added(*second_, before2)) found[ll] += count;
    EXPECT_EQ(found.size(), files.size()) << r.out;
    for (const auto& [ll, count] : found) EXPECT_EQ(count, 1) << ll << "\n" << r.out;
    const std::vector<std::string> saved = tagged(r.out, "#SAVED");
    ASSERT_FALSE(saved.empty());
    std::map<std::string, std::string> expected;
    for (const std::string& f : files) expected[f] = kvztest::readFile(f);
    expectRestored(idAndName(saved.front()).first, expected, "restored-three-sessions", profile);
}

// The same refusal with one server, two sessions and two files in each stored set: one retry, and
// each file saved once.
TEST_F(RefusedStorage, OneServerWithTwoMultiplexedSessions) {
    const std::string profile = kestel_->file("one-server.utl");
    const std::string config = kestel_->file("one-server.zuq");
    std::ofstream(config).close();
    std::ofstream(profile) << "MAX_SESSIONS 2\nMULTIPLEXING 2\nCONFIG_FILE " << config << "\n"
                           << serverLines("SRV1", 2);
    const std::string pw = kestel_->file("pw-one");
    std::ofstream(pw) << kvztest::KestelProcess::kPassword << "\n";
    ASSERT_LE(run({"-f", "password"}, "BRBACKUP", "", pw, profile).code, kWarnings);
    const std::map<long long, std::string> before1 = stubs(kestel_->store());
    const std::map<long long, std::string> before2 = stubs(*second_);
    const ProgramResult r =
        run({"-f", "backup", "-i", list("logs.lst", files_)}, "BRBACKUP", "vlqBeginTxn:2:157", "", profile);
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1208W"), std::string::npos) << "a retry: " << r.out;
    EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{}) << r.out;
    const std::map<std::string, std::vector<std::string>> lines = results(r.out);
    EXPECT_EQ(lines.size(), files_.size()) << r.out;
    for (const auto& [file, tags] : lines) EXPECT_EQ(tags, std::vector<std::string>{"#SAVED"}) << file;
    const std::map<std::string, int> found = added(kestel_->store(), before1);
    EXPECT_EQ(found.size(), files_.size());
    for (const auto& [ll, count] : found) EXPECT_EQ(count, 1) << ll;
    EXPECT_TRUE(added(*second_, before2).empty());
}

// A refusal that never ends fails the run with exit 2, and no file gets two contradicting lines.
TEST_F(RefusedStorage, ARefusalForGoodFailsTheRunWithOneResultPerFile) {
    for (const char* caller : {"BRARCHIVE", "BRBACKUP"}) {
        SCOPED_TRACE(caller);
        const ProgramResult r =
            run({"-f", "backup", "-i", list("logs.lst", files_)}, caller, "vlqBeginTxn:2+:157", "", "");
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
        for (const auto& [file, lines] : results(r.out)) EXPECT_EQ(lines.size(), 1u) << file << "\n" << r.out;
        EXPECT_EQ(tagged(r.out, "#SAVED"), std::vector<std::string>{}) << r.out;
    }
}

// MAX_VERSIONS 2: two good backups, one that fails, one good one: the two newest good backups
// are both still stored (each told by its version's description) and the newest restores
// byte-exact.
TEST_F(RefusedStorage, AFailedBackupNeverCostsAGoodVersion) {
    const std::string profile = kestel_->file("versions.utl");
    const std::string config = kestel_->file("versions.zuq");
    std::ofstream(config).close();
    std::ofstream(profile)
        << "MAX_SESSIONS 1\nMAX_VERSIONS 2\nFILE_RETRIES 1\nBACKUPIDPREFIX VER___\nCONFIG_FILE " << config
        << "\n"
        << serverLines("SRV1");
    const std::string pw = kestel_->file("pw1");
    std::ofstream(pw) << kvztest::KestelProcess::kPassword << "\n";
    ASSERT_LE(run({"-f", "password"}, "BRBACKUP", "", pw, profile).code, kWarnings);
    const std::string file = kestel_->file("versions/data.dbf");
    fs::create_directories(fs::path(file).parent_path());
    // The descriptions of the file's stubs, with their data objects' bytes.
    auto stored = [&] {
        std::map<std::string, std::string> found;
        const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(kestel_->store());
        for (const kvztest::ListedObject& o : objects) {
            if (o.filespace != "kvz" || o.ll != "\\\\.\\" + file) continue;
            for (const kvztest::ListedObject& d : objects) {
                if (d.filespace != "kvzmux" || d.description != o.description) continue;
                const std::vector<char> bytes = kvztest::objectBytes(kestel_->store(), d.id);
                found[o.description] = std::string(bytes.begin(), bytes.end());
            }
        }
        return found;
    };

    struct Backup {
        std::string content;
        const char* faults;
        std::string id;
        std::string description;
    };
    std::vector<Backup> backups = {
        {"first good backup\n", "", "", ""},
        {"second good backup, a little longer\n", "", "", ""},
        {"the backup that fails\n", "vlqBeginTxn:*:2900", "", ""},
        {"third good backup, longer still\n", "", "", ""},
    };
    for (Backup& b : backups) {
        SCOPED_TRACE(b.content);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << b.content;
        const std::map<std::string, std::string> before = stored();
        const ProgramResult r =
            run({"-f", "backup", "-i", list("versions.lst", {file})}, "BRBACKUP", b.faults, "", profile);
        const std::vector<std::string> saved = tagged(r.out, "#SAVED");
        if (*b.faults) {
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_EQ(saved, std::vector<std::string>{}) << r.out;
            EXPECT_EQ(stored(), before);
            continue;
        }
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        ASSERT_EQ(saved.size(), 1u) << r.out;
        b.id = idAndName(saved.front()).first;
        for (const auto& [description, bytes] : stored())
            if (!before.count(description)) b.description = description;
        ASSERT_FALSE(b.description.empty()) << r.out;
    }
    const std::map<std::string, std::string> kept = stored();
    EXPECT_EQ(kept.count(backups[0].description), 0u) << "the oldest version goes";
    for (const size_t good : {1u, 3u}) {
        ASSERT_EQ(kept.count(backups[good].description), 1u) << backups[good].content;
        EXPECT_NE(kept.at(backups[good].description).find(backups[good].content), std::string::npos);
    }
    expectRestored(backups[3].id, {{file, backups[3].content}}, "version-newest", profile);
}

}  // namespace
}  // namespace e2e
