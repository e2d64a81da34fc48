// The backup-id record put back from an older copy beside a server that is down, through the real
// datamover and two servers, each a store of its own: a backup of a file on SRV1, the record copied
// aside, a burst of backups of the file on the second server (ids ahead of the clock), the older copy put
// back and the service restarted (and a second service on the same registry folder). While the second server
// is down (its check fails), no backup gets an id: each fails at its start with ZUQ1228E naming it and stores
// nothing. Once it answers, the next id follows its burst: no two backups share an id, and "#NULL" restores
// the newest bytes. The same with the record left as it was, and with the record removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/second-server.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

constexpr int kWarnings = 1;  // no performance monitor listening
constexpr const char* kSecond = kSecondServer;

class UnaskedServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess;
        second_ = makeSecondServer(*kestel_).release();
        std::ofstream(kestel_->file("initQX4.bki"), std::ios::app).close();
        writeProfile(kestel_->profile(), serverLines("SRV1") + serverLines(kSecond));
        // The burst's: SRV1 takes no share, so the backups go to the second server.
        writeProfile(kestel_->file("srv2.utl"), serverLines("SRV1", 0) + serverLines(kSecond));
        kestel_->start(1, environment());
        another_ = kestel_->startAnother(1, environment());
        const std::string pw = kestel_->file("pw");
        std::ofstream(pw) << kvztest::KestelProcess::kPassword << "\n"
                          << kvztest::KestelProcess::kPassword << "\n";
        DatamoverCall call;
        call.input = pw;
        const ProgramResult signedOn = runDatamover(*kestel_, {"-f", "password"}, call);
        if (signedOn.code > kWarnings) throw std::runtime_error(signedOn.out + signedOn.err);
    }
    static void TearDownTestSuite() {
        delete second_;
        second_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }

    static std::vector<std::string> environment() {
        return {"KVZ_REGISTRY=" + kestel_->file("registry.reg")};
    }
    static std::string optionFile() { return kestel_->file(std::string(kSecond) + ".opt"); }
    static std::string record() { return kestel_->file("kestel-backup-ids"); }
    static void writeProfile(const std::string& path, const std::string& servers) {
        std::ofstream(path) << "MAX_SESSIONS 1\nCONFIG_FILE " << kestel_->file("initQX4.bki") << "\n"
                            << servers;
    }
    static void restartServices() {
        kestel_->stop();
        kestel_->start(1, environment());
        another_ = kestel_->startAnother(1, environment());
    }

    // A backup of the file with these bytes through the service on `port` with the profile: its
    // output.
    static ProgramResult backup(const std::string& bytes, uint16_t port, const std::string& profile = "") {
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
        DatamoverCall call;
        call.profile = profile;
        call.port = port;
        return runDatamover(*kestel_, {"-f", "backup", "-i", writeList(*kestel_, "f.lst", {file()})}, call);
    }
    static std::string savedId(const ProgramResult& r) {
        const std::vector<std::string> lines = tagged(r.out, "#SAVED");
        if (r.code > kWarnings || lines.size() != 1) return "failed: " + r.out + r.err;
        return lines[0].substr(0, lines[0].find(' '));
    }
    static std::string file() { return kestel_->file("data/f"); }

    // Every backup id the two stores hold, with the number of backups (distinct stored stubs'
    // bytes) under it: one each.
    static std::map<std::string, std::set<std::string>> stubsById() {
        std::map<std::string, std::set<std::string>> ids;
        for (const kvztest::Store* store : {&kestel_->store(), static_cast<const kvztest::Store*>(second_)})
            for (const kvztest::ListedObject& o : kvztest::listedObjects(*store))
                if (o.description.size() >= 16 && o.filespace != "kvzmux")
                    ids[o.description.substr(0, 16)].insert(store->storeDir() + " " + std::to_string(o.id));
        return ids;
    }
    static size_t objectCount() {
        return kvztest::listedObjects(kestel_->store()).size() + kvztest::listedObjects(*second_).size();
    }

    // "#NULL" restores the newest backup of the file: its bytes.
    static std::string restoreNewest() {
        const std::string into = kestel_->file("restored");
        fs::remove_all(into);
        fs::create_directories(into);
        DatamoverCall call;
        const ProgramResult r = runDatamover(
            *kestel_, {"-f", "restore", "-i", writeList(*kestel_, "r.lst", {"#NULL " + file() + " " + into})},
            call);
        if (r.code > kWarnings) return "failed: " + r.out + r.err;
        return kvztest::readFile(into + "/f");
    }

    static kvztest::KestelProcess* kestel_;
    static kvztest::Store* second_;
    static uint16_t another_;
};

kvztest::KestelProcess* UnaskedServer::kestel_ = nullptr;
kvztest::Store* UnaskedServer::second_ = nullptr;
uint16_t UnaskedServer::another_ = 0;

TEST_F(UnaskedServer, NoRecordCoversAServerThatCannotBeAsked) {
    fs::create_directories(fs::path(file()).parent_path());
    enum class Record { OlderCopy, Removed };
    int round = 0;
    for (const Record kind : {Record::OlderCopy, Record::Removed}) {
        SCOPED_TRACE(kind == Record::OlderCopy ? "an older copy" : "removed");
        const std::string first = savedId(backup("first " + std::to_string(round), kestel_->port()));
        ASSERT_EQ(first.size(), 16u) << first;
        const std::string copy = kvztest::readFile(record());
        std::string burst;
        for (int i = 0; i < 3; ++i) {
            const std::string id = savedId(backup("burst " + std::to_string(round) + " " + std::to_string(i),
                                                  kestel_->port(), kestel_->file("srv2.utl")));
            ASSERT_EQ(id.size(), 16u) << id;
            EXPECT_GT(id, burst);
            burst = id;
        }
        if (kind == Record::OlderCopy) kvztest::writeFile(record(), copy);
        if (kind == Record::Removed) fs::remove(record());
        restartServices();

        // The second server down: its option file gone, its check fails.
        fs::rename(optionFile(), optionFile() + ".away");
        const size_t stored = objectCount();
        for (const uint16_t port : {kestel_->port(), another_}) {
            const ProgramResult refused = backup("refused", port);
            EXPECT_EQ(refused.code, 2) << refused.out;
            EXPECT_TRUE(tagged(refused.out, "#SAVED").empty()) << refused.out;
            EXPECT_NE(
                refused.out.find("1228E: No backup id for this backup: server DEFAULT_VORN_SERVER of the job "
                                 "could not be asked for its ids (its check failed). Backups fail until"),
                std::string::npos)
                << refused.out;
        }
        EXPECT_EQ(objectCount(), stored);
        fs::rename(optionFile() + ".away", optionFile());

        // The second server answers again: the id follows its burst, and "#NULL" gets the newest bytes.
        const std::string next = savedId(backup("after " + std::to_string(round), another_));
        EXPECT_GT(next, burst) << next;
        for (const auto& [id, stubs] : stubsById()) EXPECT_EQ(stubs.size(), 1u) << id << " names two backups";
        EXPECT_EQ(restoreNewest(), "after " + std::to_string(round));
        ++round;
    }
}

}  // namespace
}  // namespace e2e
