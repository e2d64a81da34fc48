// A handed-over restore of the earlier engine's backups (datamover with V2RESTORE, the real
// service and agents) onto targets where root's device or FIFO, a regular file or nothing stands,
// with and without one transient read fault in the first restoring agent: a device or FIFO is
// never removed or replaced by a regular file, and every file reported restored holds its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/classic-config.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::readFile;
using Kestel = kvztest::KestelProcess;

enum class Standing { Nothing, File, CharDevice, Fifo };

const char* standingName(Standing s) {
    switch (s) {
        case Standing::Nothing:
            return "nothing";
        case Standing::File:
            return "a regular file";
        case Standing::CharDevice:
            return "root's character device 1,3";
        case Standing::Fifo:
            return "root's FIFO with a reader";
    }
    return "";
}

class ClassicHandOverTargets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        kestel_ = new Kestel();
        kestel_->writeProfile();
        kestel_->start();
        passwordRun_ = new ProgramResult(kvztest::storeNodePassword(*kestel_));
        kvztest::writeClassicConfig(kestel_->file("initQX4.zuq"), Kestel::kServer, Kestel::kPassword);
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted devices";
        ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err;
    }

    // The service's profile `name`.utl and beside it the earlier engine's, `name`.utl.v2.
    static std::string profiles(const std::string& name, const std::string& agent, int sessions,
                                const std::string& lines) {
        const std::string profile = kestel_->file(name + ".utl");
        kestel_->writeProfile("", 1, profile);
        std::ofstream(profile + ".v2")
            << kvztest::classicProfile(agent, sessions, Kestel::kServer, Kestel::kNode, Kestel::kClass,
                                       kestel_->file("initQX4.zuq"), lines);
        return profile;
    }

    static ProgramResult classicBackup(const std::string& profile, const std::string& list) {
        std::ofstream(profile + ".lis") << list;
        return kvztest::runProgram(
            Kestel::program("classic_driver"),
            {"-p", profile + ".v2", "-f", "backup", "-i", profile + ".lis", "-c"},
            {"VLQI_CONFIG=" + kestel_->store().optionFile(), "ZUQ_CATALOG=/nonexistent",
             "SAPBACKUP=", "ORACLE_SID=", "BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"},
            kestel_->folder());
    }

    static ProgramResult handOver(const std::string& profile, const std::vector<std::string>& lines) {
        DatamoverCall call;
        call.profile = profile;
        call.caller = "BRRESTORE";
        call.environment = {"V2RESTORE=1", "ZUQ_CATALOG=/nonexistent"};
        call.folder = profile + ".d";
        std::filesystem::create_directories(call.folder);
        const std::string list = profile + ".in";
        {
            std::ofstream out(list);
            for (const std::string& line : lines) out << line << "\n";
        }
        return runDatamover(*kestel_, {"-f", "restore", "-i", list}, call);
    }

    static Kestel* kestel_;
    static ProgramResult* passwordRun_;
};

Kestel* ClassicHandOverTargets::kestel_ = nullptr;
ProgramResult* ClassicHandOverTargets::passwordRun_ = nullptr;

TEST_F(ClassicHandOverTargets, ADeviceOrFifoAtATargetIsNeverRemovedOrReplaced) {
    struct Row {
        int multiplexing;
        int sessions;
        bool fault;
        std::vector<Standing> targets;  // x1, x2, ...
    };
    const std::vector<Standing> writable = {Standing::File, Standing::Nothing, Standing::CharDevice};
    const std::vector<Row> rows = {
        {1, 1, false, writable},
        {1, 2, true, writable},
        {3, 1, true, writable},
        {3, 3, false, writable},
        {3, 1, true, {Standing::Nothing, Standing::Fifo, Standing::File}},
    };
    for (int mux : {1, 3}) {
        SCOPED_TRACE("MULTIPLEXING " + std::to_string(mux));
        const std::string lines = "MULTIPLEXING " + std::to_string(mux) + "\nFILE_RETRIES 2\nRETRY 0\n";
        const std::string data = kestel_->file("data" + std::to_string(mux));
        std::filesystem::create_directories(data);
        std::vector<std::string> files, originals;
        std::string list;
        for (int i = 1; i <= 3; ++i) {
            std::string bytes(300000 + static_cast<size_t>(i) * 7001, '\0');
            for (size_t k = 0; k < bytes.size(); ++k)
                bytes[k] = static_cast<char>((k * 13 + static_cast<size_t>(i + mux) * 29 + k / 4096) % 253);
            files.push_back(data + "/x" + std::to_string(i));
            std::ofstream(files.back(), std::ios::binary) << bytes;
            originals.push_back(bytes);
            list += files.back() + "\n";
        }
        const ProgramResult b = classicBackup(
            profiles("saved" + std::to_string(mux), Kestel::program("backagent"), 1, lines), list);
        ASSERT_EQ(b.code, 0) << b.out << b.err;
        const size_t at = b.out.find("#SAVED ");
        ASSERT_NE(at, std::string::npos) << b.out;
        const std::string bid = b.out.substr(at + 7, 16);

        std::vector<size_t> mine;
        for (size_t k = 0; k < rows.size(); ++k)
            if (rows[k].multiplexing == mux) mine.push_back(k);
        std::vector<std::string> profilesOf(rows.size()), drops(rows.size());
        std::vector<std::vector<std::string>> inputs(rows.size());
        std::vector<int> readers;
        for (size_t k : mine) {
            const Row& row = rows[k];
            const std::string name = "row" + std::to_string(k);
            // The third read of the agent's first object: within its first file's data, or within the
            // multiplexed stream of three (a request of one file alone is read in ten or more).
            const std::string faults = "vlqGetData:3:2900";
            const std::string agent = row.fault
                                          ? kvztest::writeFaultyAgent(kestel_->file(name + ".agent"),
                                                                      Kestel::program("backagent"), 2, faults)
                                          : Kestel::program("backagent");
            profilesOf[k] = profiles(name, agent, row.sessions, lines);
            drops[k] = kestel_->file(name + ".drop");
            std::filesystem::remove_all(drops[k]);
            std::filesystem::create_directories(drops[k]);
            for (size_t i = 0; i < row.targets.size(); ++i) {
                const std::string where = drops[k] + "/x" + std::to_string(i + 1);
                switch (row.targets[i]) {
                    case Standing::Nothing:
                        break;
                    case Standing::File:
                        std::ofstream(where) << std::string(5000, 'o');
                        break;
                    case Standing::CharDevice:
                        ASSERT_EQ(::mknod(where.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
                        break;
                    case Standing::Fifo:
                        ASSERT_EQ(::mkfifo(where.c_str(), 0644), 0);
                        readers.push_back(::open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                        ASSERT_GE(readers.back(), 0);
                        break;
                }
                inputs[k].push_back(bid + " " + files[i] + " " + drops[k]);
            }
        }
        std::vector<ProgramResult> results(rows.size());
        {
            std::vector<std::thread> runs;
            for (size_t k : mine)
                runs.emplace_back([&, k] { results[k] = handOver(profilesOf[k], inputs[k]); });
            for (std::thread& t : runs) t.join();
        }
        for (int fd : readers) ::close(fd);
        for (size_t k : mine) {
            const Row& row = rows[k];
            SCOPED_TRACE("row " + std::to_string(k) + ": " + std::to_string(row.sessions) + " sessions" +
                         (row.fault ? ", one read fault" : ""));
            const ProgramResult& r = results[k];
            const std::vector<std::string> restored = tagged(r.out, "#RESTORED");
            bool lasting = false;
            for (size_t i = 0; i < row.targets.size(); ++i) {
                const Standing s = row.targets[i];
                SCOPED_TRACE(std::string("x") + std::to_string(i + 1) + " onto " + standingName(s));
                const std::string where = drops[k] + "/x" + std::to_string(i + 1);
                const bool done = r.out.find("#RESTORED " + bid + " " + files[i] + "\n") != std::string::npos;
                struct stat st {};
                ASSERT_EQ(::lstat(where.c_str(), &st), s == Standing::Nothing && !done ? -1 : 0) << r.out;
                switch (s) {
                    case Standing::Nothing:
                    case Standing::File:
                        if (done) {
                            EXPECT_TRUE(readFile(where) == originals[i]) << where;
                        }
                        break;
                    case Standing::CharDevice:
                        EXPECT_TRUE(done) << r.out;
                        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) << r.out;
                        break;
                    case Standing::Fifo:
                        lasting = true;
                        EXPECT_FALSE(done) << r.out;
                        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << r.out;
                        break;
                }
            }
            EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
            if (lasting) {
                EXPECT_EQ(r.code, 2) << r.out << r.err;
            } else {
                EXPECT_EQ(restored.size(), row.targets.size()) << r.out << r.err;
                EXPECT_LE(r.code, 1) << r.out << r.err;
            }
        }
    }
}

}  // namespace
}  // namespace e2e
