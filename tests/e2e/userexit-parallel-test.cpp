// qx4uext2 runs for many logs at once, as a database calls it, through datamover and the real
// service into a store: every run ends 0 with its own log and its own records, and the shared
// folders hold nothing of a run afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/userexit-environment.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

using kvztest::textLines;

using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kLogs = 24;
constexpr int kRounds = 2;
// The service pauses 2 s after each connection it accepts: a service (with its store) for each
// log keeps a round to seconds. The runs still share every folder of the user exit.
constexpr int kServices = 24;

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    for (size_t bar; (bar = line.find('|', i)) != std::string::npos; i = bar + 1)
        out.push_back(line.substr(i, bar - i));
    out.push_back(line.substr(i));
    return out;
}
std::string stamp(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}
std::string logName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%07d.LOG", i + 1);
    return buf;
}
std::string content(int round, int i) {
    std::string s = "round " + std::to_string(round) + " " + logName(i) + "\n";
    const size_t size = 3000 + static_cast<size_t>(i) * 517 + static_cast<size_t>(round) * 1111;
    for (size_t k = 0; s.size() < size; ++k) s.push_back(static_cast<char>((k * 7 + i * 13 + round) & 0xff));
    return s;
}

class ParallelUserExit : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int s = 0; s < kServices; ++s) services_.push_back(std::make_unique<kvztest::KestelProcess>());
        // Started one after the other (a start changes the working directory for a moment); the
        // password jobs, which keep each node's password in its service, run at once.
        for (auto& k : services_) {
            k->writeProfile("", 2);
            k->start();
        }
        std::vector<std::thread> setup;
        std::vector<ProgramResult> passwords(kServices);
        for (int s = 0; s < kServices; ++s) {
            setup.emplace_back(
                [this, s, &passwords] { passwords[s] = kvztest::storeNodePassword(*services_[s]); });
        }
        for (auto& t : setup) t.join();
        for (int s = 0; s < kServices; ++s) ASSERT_LE(passwords[s].code, 1) << s << passwords[s].out;
        for (const char* d : {"logs", "arch", "uelog", "diag", "ret"})
            std::filesystem::create_directories(path(d));
        for (int i = 0; i < kLogs; ++i) std::filesystem::create_directories(path("run" + std::to_string(i)));
        std::ofstream(path("uext.ini")) << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH "
                                        << path("arch") << "\nLOG_USEREXIT_LOGPATH " << path("uelog")
                                        << "\nLOG_RETRIEVE_PATH " << path("ret") << "\nLOG_TRACE DETAIL\n";
        // A restore of a backup that holds none of the logs: each retrieve takes the latest copy.
        std::ofstream(path("diag/qx4recovery.SAMPLE.NODE0000.backup.log"))
            << "B|20200101000000|20200101001000|1|D|img|VRQ|X9000000.LOG|X9000001.LOG|0\r\n";
        std::ofstream(path("diag/qx4recovery.SAMPLE.NODE0000.restore.log"))
            << "R|20200101000000|20200102000000|1|D|img|VRQ|N/A|N/A|0\r\n";
    }
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

    // One run for each log, side by side, a few per core at a time (kvztest::inWaves); the exit
    // codes.
    std::vector<ProgramResult> runAll(const std::string& request) {
        std::vector<ProgramResult> results(kLogs);
        kvztest::inWaves(kLogs, [this, &request, &results](size_t i) {
            const kvztest::KestelProcess& k = *services_[i % kServices];
            const std::vector<std::string> env = userExitEnvironment(k, path("uext.ini"), path("diag"));
            results[i] = kvztest::runProgram(kvztest::KestelProcess::program("qx4uext2"),
                                             {"-OSLINUX", "-RL1", "-RQ" + request, "-DBSAMPLE", "-NNNODE0000",
                                              "-LP" + path("logs"), "-LN" + logName(static_cast<int>(i))},
                                             env, path("run" + std::to_string(i)));
        });
        return results;
    }
    std::string userExitLogs() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path("uelog")))
            if (e.path().filename().string().rfind("qx4uext2.log", 0) == 0)
                all += readFile(e.path().string());
        return all;
    }
    // The records of the kind added since `before` lines: log name to its fields.
    std::map<std::string, std::vector<std::vector<std::string>>> newRecords(const std::string& kind,
                                                                            size_t before) const {
        std::map<std::string, std::vector<std::vector<std::string>>> out;
        const auto all = textLines(readFile(path("diag/qx4recovery.SAMPLE.NODE0000." + kind + ".log")));
        for (size_t n = before; n < all.size(); ++n) {
            const auto f = fields(all[n]);
            if (f.size() != 10) {
                ADD_FAILURE() << "not a record: " << all[n];
                continue;
            }
            const std::string file = std::filesystem::path(f[5]).filename().string();
            out[file.substr(0, file.find(".LOG") + 4)].push_back(f);
        }
        return out;
    }
    size_t recordCount(const std::string& kind) const {
        return textLines(readFile(path("diag/qx4recovery.SAMPLE.NODE0000." + kind + ".log"))).size();
    }
    // Nothing of a run is left: logs and traces, the lock of the shared list, the recovery logs.
    void expectOnlyOwnFiles() {
        for (const auto& e : std::filesystem::directory_iterator(path("uelog"))) {
            const std::string name = e.path().filename().string();
            if (name.rfind("qx4uext2.log.T", 0) != 0 && name.rfind("qx4uext2.trace.T", 0) != 0) {
                EXPECT_EQ(name, "archive_in.lock");
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
        for (const auto& e : std::filesystem::directory_iterator(path("diag")))
            EXPECT_EQ(e.path().filename().string().rfind("qx4recovery.SAMPLE.NODE0000.", 0), 0u) << e.path();
    }

    kvztest::TempDir folder_;
    std::vector<std::unique_ptr<kvztest::KestelProcess>> services_;
};

TEST_F(ParallelUserExit, EveryRunGetsItsOwnLogBack) {
    const time_t base = time(nullptr) - 10 * 86400;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<time_t> modified(kLogs);
        for (int i = 0; i < kLogs; ++i) {
            const std::string file = path("logs/" + logName(i));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << content(round, i);
            modified[i] = base + round * 86400 + i * 60;
            const struct timespec times[2] = {{modified[i], 0}, {modified[i], 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }

        const size_t archivedBefore = recordCount("archive");
        const auto archives = runAll("ARCHIVE");
        for (int i = 0; i < kLogs; ++i) ASSERT_EQ(archives[i].code, 0) << logName(i) << userExitLogs();
        const auto archived = newRecords("archive", archivedBefore);
        for (int i = 0; i < kLogs; ++i) {
            const auto it = archived.find(logName(i));
            ASSERT_NE(it, archived.end()) << logName(i);
            ASSERT_EQ(it->second.size(), 1u) << logName(i);
            EXPECT_NE(it->second[0][5].find(logName(i) + ".SAMPLE.NODE0000." + stamp(modified[i])),
                      std::string::npos);
            EXPECT_EQ(it->second[0][9], "0");
        }
        expectOnlyOwnFiles();

        const size_t retrievedBefore = recordCount("retrieve");
        const auto retrieves = runAll("RETRIEVE");
        for (int i = 0; i < kLogs; ++i) ASSERT_EQ(retrieves[i].code, 0) << logName(i) << userExitLogs();
        const auto retrieved = newRecords("retrieve", retrievedBefore);
        for (int i = 0; i < kLogs; ++i) {
            const std::string back = readFile(path("ret/" + logName(i)));
            EXPECT_TRUE(back == content(round, i)) << logName(i) << " came back as " << back.size()
                                                   << " bytes beginning " << back.substr(0, back.find('\n'));
            const auto it = retrieved.find(logName(i));
            ASSERT_NE(it, retrieved.end()) << logName(i);
            ASSERT_EQ(it->second.size(), 1u) << logName(i);
            const auto& g = it->second[0];
            EXPECT_EQ(g[0], "G");
            EXPECT_NE(g[5].find("/" + logName(i) + ".SAMPLE.NODE0000." + stamp(modified[i])),
                      std::string::npos)
                << g[5];
            EXPECT_EQ(g[8], path("ret"));
            EXPECT_EQ(g[9], "0");
        }
        expectOnlyOwnFiles();
        for (const auto& e : std::filesystem::directory_iterator(path("ret"))) {
            EXPECT_EQ(e.path().filename().string().size(), logName(0).size()) << e.path();  // only the logs
            std::filesystem::remove(e.path());
        }
    }
}

}  // namespace
}  // namespace e2e
