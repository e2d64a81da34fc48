// Test helper of the end-to-end tests: the hand-over road to the earlier generation's engine.
// Its backups are made by that engine itself (the test driver program with a profile of its own,
// the service's profile name with ".v2", and the configuration file initQX4.zuq in the service's
// folder) and read back through datamover with V2RESTORE set. ClassicHandOver is the fixture of
// one service per case with one such profile; the free functions serve a suite that holds a
// service of its own and several profiles. Header only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/classic-config.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace e2e {

// The earlier engine's configuration file initQX4.zuq in the service's folder, for its store.
inline void writeClassicConfigOf(const kvztest::KestelProcess& kestel) {
    kvztest::writeClassicConfig(kestel.file("initQX4.zuq"), kvztest::KestelProcess::kServer,
                                kvztest::KestelProcess::kPassword);
}

// The earlier engine's profile beside the service's profile `profile`, `profile`.v2: `sessions`
// agents of the program `agent`, the service's store, node and class, then `lines`.
inline void writeClassicProfileOf(const kvztest::KestelProcess& kestel, const std::string& profile,
                                  const std::string& agent, int sessions, const std::string& lines) {
    using Kestel = kvztest::KestelProcess;
    std::ofstream(profile + ".v2") << kvztest::classicProfile(
        agent, sessions, Kestel::kServer, Kestel::kNode, Kestel::kClass, kestel.file("initQX4.zuq"), lines);
}

// A run of the earlier engine itself (backup, delete) in the test driver program, with the
// profile `profile`.v2 and the input list file `list`, and the service's registry file, so that
// its backups take their ids from the service's record.
inline kvztest::ProgramResult classicRun(const kvztest::KestelProcess& kestel, const std::string& profile,
                                         const std::string& function, const std::string& list) {
    return kvztest::runProgram(kvztest::KestelProcess::program("classic_driver"),
                               {"-p", profile + ".v2", "-f", function, "-i", list, "-c"},
                               {"VLQI_CONFIG=" + kestel.store().optionFile(), "ZUQ_CATALOG=/nonexistent",
                                "SAPBACKUP=", "ORACLE_SID=", "BI_CALLER=BRBACKUP", "BI_BACKUP=FULL",
                                "BI_REQUEST=NEW", "KVZ_REGISTRY=" + kestel.file("registry.reg")},
                               kestel.folder());
}

// The backup id of a run's first "#SAVED" line; empty when there is none.
inline std::string backupId(const std::string& out) {
    const size_t at = out.find("#SAVED ");
    return at == std::string::npos ? "" : out.substr(at + 7, 16);
}

class ClassicHandOver : public ::testing::Test {
  protected:
    using Kestel = kvztest::KestelProcess;

    void SetUp() override {
        kestel_.writeProfile();
        kestel_.start();
        // The service keeps the node's password in its configuration file: the password job sets it.
        const std::string pw = list("pw", std::string(Kestel::kPassword) + "\n");
        const kvztest::ProgramResult p = datamover("password", "", pw);
        ASSERT_LE(p.code, 1) << p.out << p.err;
        data_ = kestel_.file("data");
        std::filesystem::create_directories(data_);
        writeClassicConfigOf(kestel_);
    }

    // The earlier engine's profile the hand-over reads: the service's profile name with ".v2".
    void writeClassicProfile(const std::string& lines,
                             const std::string& agent = Kestel::program("backagent")) const {
        writeClassicProfileOf(kestel_, kestel_.profile(), agent, 2, lines);
    }

    // The agent program with VRQ_FAULTS given to the agent of index `agent` only.
    std::string faultyAgent(int agent, const std::string& faults) const {
        return kvztest::writeFaultyAgent(kestel_.file("faulty-agent"), Kestel::program("backagent"), agent,
                                         faults);
    }

    // A clean transfer exits 0; the service's warning that no performance monitor listens
    // (the tests' service names a tools host without one) makes it 1.
    static int cleanCode(const kvztest::ProgramResult& r) {
        return r.out.find("QZW1224W") == std::string::npos ? 0 : 1;
    }

    // Text, zero runs and random bytes around the block sizes, and a sparse file.
    std::vector<std::string> makeFiles() const {
        return kvztest::makeClassicFiles(data_, 11, 1024 * 1024 + 1, 2 * 1024 * 1024);
    }

    std::string list(const std::string& name, const std::string& text) const {
        const std::string path = kestel_.file(name);
        std::ofstream(path) << text;
        return path;
    }

    // A run of the earlier engine itself (backup, delete), in the test driver program.
    kvztest::ProgramResult classic(const std::string& function, const std::string& input) const {
        return classicRun(kestel_, kestel_.profile(), function, list("classic.lis", input));
    }

    // datamover against the service with V2RESTORE set, and `more` in its environment.
    kvztest::ProgramResult datamover(const std::string& function, const std::string& input,
                                     const std::string& standardInput = "",
                                     const std::vector<std::string>& more = {}) const {
        std::vector<std::string> env = kestel_.clientEnvironment();
        env.insert(env.end(), {"V2RESTORE=1", "ZUQ_CATALOG=/nonexistent", "BI_CALLER=BRRESTORE",
                               "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        env.insert(env.end(), more.begin(), more.end());
        return kvztest::runProgram(
            Kestel::program("datamover"),
            {"-f", function, "-p", kestel_.profile(), "-i", list("in.lis", input), "-c"}, env,
            kestel_.folder(), standardInput);
    }

    // The earlier engine's diagnostic lines for its standard output that a text holds; in a
    // hand-over they go to that engine's trace.
    static std::string classicDiagnostics(const std::string& out) {
        static const char* const kStarts[] = {"FilesToSend:", "QueriedFiles:", "RestoreFiles:",   "NodeList",
                                              "File ",        "\tStatus",      "Setting Process", "Next idle",
                                              "DoRestore():", "DoInquire():",  "file[",           "path[",
                                              "do_restore_",  "Host = ",       "Retry count"};
        std::string found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            for (const char* start : kStarts)
                if (line.starts_with(start)) found += line + "\n";
        return found;
    }

    Kestel kestel_;
    std::string data_;
};

}  // namespace e2e
