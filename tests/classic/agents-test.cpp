// Whole runs with agents: backup, restore, inquire and delete through the driver program, with
// the scripted agent as BACKAGENT, against a store made by vrqadm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/classic/run-result.h"
#include "tests/support/classic-config.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/temp-dir.h"
#include "tests/support/temp-store.h"
#include "tests/support/wait.h"

namespace {

using kvztest::TempStore;

using classictest::RunResult;

// Runs the driver program as a child process with the scripted agent behind it, and judges the run
// by its exit status, its output and the agent's log. SetUp lays out one directory beside the
// store's option file; writeProfile, script and files then fill in the profile, the agent's orders
// and the input. run hands these to the driver by arguments and environment and returns output and
// status together. The profile has to be written before a run, and archiveClasses_ before the
// profile; batch_ and handover_ are read when run builds the argument list.
class AgentRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The paths hang off the store's option file, so profile, script, log and data share the
        // directory the store made for this test.
        dir_ = std::filesystem::path(store_.option_file()).parent_path().string();
        profile_ = dir_ + "/initSID.utl";
        script_ = dir_ + "/agent.script";
        log_ = dir_ + "/agent.log";
        data_ = dir_ + "/data";
        std::filesystem::create_directories(data_);
        writeZuq();
        // Truncates the script and makes the log order its first line; agentLog has nothing to
        // read unless the script the agent gets still carries this line.
        std::ofstream(script_) << "log " << log_ << "\n";
    }

    // Replaces the whole profile. The session count goes into both MAX_SESSIONS and the server's
    // SESSIONS, so neither limits the run below the other. The text comes last, after the server's
    // lines, and each order in it must bring its own line end.
    void writeProfile(const std::string& text, int sessions = 4) {
        std::ofstream(profile_) << "BACKAGENT " << SCRIPTED_AGENT << "\nMAX_SESSIONS " << sessions << "\n"
                                << "SERVER SRV1 SESSIONS " << sessions
                                << " VORNNODE NODE1 BRBACKUPMGTCLASS DEFAULT\n BRARCHIVEMGTCLASS "
                                << archiveClasses_ << "\n"
                                << text;
    }
    // Appends, so orders add up over a test: a second call keeps what the first one asked for. A
    // test that needs a fresh script removes or overwrites the file first, and then loses the log
    // order of SetUp as well.
    void script(const std::string& lines) { std::ofstream(script_, std::ios::app) << lines; }
    std::string agentLog() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // n data files of the given sizes; the input list names them one a line.
    std::string files(int n, size_t size = 1000) {
        std::string list;
        for (int i = 1; i <= n; ++i) {
            const std::string path = data_ + "/f" + std::to_string(i);
            // The file's number is added to its size so that no two are equally long: files(2)
            // makes f1 with 1001 bytes and f2 with 1002. The stream is a temporary, closed at the
            // end of the statement, so the content is on file before a driver starts.
            std::ofstream(path) << std::string(size + static_cast<size_t>(i), 'a');
            list += path + "\n";
        }
        return list;
    }
    void writeZuq() { kvztest::writeClassicConfig(dir_ + "/initSID.zuq", "SRV1", TempStore::kPassword); }

    // Writes the input list, builds the command line from the fixture's switches, starts the
    // driver and blocks until it has ended. Values in env take the place of the empty defaults
    // below; extraArgs go at the end of the command line.
    RunResult run(const std::string& function, const std::string& input, std::vector<std::string> env = {},
                  std::vector<std::string> extraArgs = {}, bool repeat = false) {
        const std::string in = dir_ + "/input.lis";
        std::ofstream(in) << input;
        kvz::os::ProcessOptions options;
        options.argv = {CLASSIC_DRIVER};
        if (repeat) options.argv.push_back("--repeat");
        if (handover_) options.argv.push_back("--handover");
        for (const std::string& a :
             {std::string("-p"), profile_, std::string("-f"), function, std::string("-i"), in})
            options.argv.push_back(a);
        if (batch_) options.argv.push_back("-c");
        options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        // Error output joins the same pipe, so a test finds result lines and messages of both
        // streams in one text.
        options.errorToOutput = true;
        options.inputNull = true;
        options.environment = {"VLQI_CONFIG=" + store_.option_file(), "ZUQ_CATALOG=/nonexistent",
                               "KVZ_AGENT_SCRIPT=" + script_};
        // Sets these variables to empty unless the test gives them, so a value from the shell that
        // started the tests is not meant to steer a run. The comparison includes the "=" and must
        // match at position 0: "BI_BACKUP=FULL" counts as given for BI_BACKUP and for no other
        // name here.
        for (const char* name : {"BI_CALLER", "BI_BACKUP", "BI_REQUEST", "SAPBACKUP", "ORACLE_SID"}) {
            bool given = false;
            for (const std::string& e : env) given = given || e.rfind(std::string(name) + "=", 0) == 0;
            if (!given) options.environment.push_back(std::string(name) + "=");
        }
        options.environment.insert(options.environment.end(), env.begin(), env.end());
        auto child = kvz::os::ChildProcess::start(options);
        RunResult r;
        // Reads to the end before waiting: a child that fills the pipe blocks until someone reads,
        // so waiting first could hang both sides on a long output.
        r.out = child.readAll();
        r.status = child.wait();
        return r;
    }

    // Two runs in one driver process; the output ends with "status=<second run's status>".
    RunResult runRepeated(const std::string& function, const std::string& input) {
        return run(function, input, {}, {}, true);
    }

    // The result lines of the output ("#..." lines), in order.
    static std::string resultLines(const std::string& out) {
        std::string lines;
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            // A last piece without a line end is still looked at and gets one in the result, so
            // the text returned can be compared with expected lines that all end in a line end.
            // Order and duplicates are kept.
            const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line[0] == '#') lines += line + "\n";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

    // The management classes for archive files, copied into the profile by writeProfile; changing
    // it afterwards has no effect until the profile is written again.
    std::string archiveClasses_ = "DEFAULT";
    // Passes -c to the driver.
    bool batch_ = true;
    bool handover_ = false;  // the library's entry
    TempStore store_;
    std::string dir_, profile_, script_, log_, data_;
};

TEST_F(AgentRun, BackupOfTenFilesWithThreeAgents) {
    writeProfile("MULTIPLEXING 4\n");
    const RunResult r = run("backup", files(10));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.count("#SAVED "), 10) << r.out;
    EXPECT_EQ(r.count("ZUQ0053I: "), 10);
    EXPECT_GE(r.count("ZUQ0023I: "), 10);
    EXPECT_TRUE(r.has("ZUQ0013I: 10 Objects to backup.")) << r.out;
    EXPECT_TRUE(r.has("hostname='")) << r.out;
    // Ten files at four to an agent need three agents (4 + 4 + 2), so a third must show up and a
    // fourth must not, although the profile allows four sessions.
    EXPECT_TRUE(r.has(", index=3, ")) << r.out;
    EXPECT_FALSE(r.has(", index=4, ")) << r.out;
    EXPECT_FALSE(r.has("#ERROR")) << r.out;
}

TEST_F(AgentRun, TwoFilesStartTwoAgentsAndNoChildOutlivesARun) {
    writeProfile("");
    const RunResult r = runRepeated("backup", files(2));
    // Both runs of the one driver process are in the output, so two files give four saved lines,
    // and the count of children left must be zero after each run.
    EXPECT_EQ(r.count("#SAVED "), 4) << r.out;
    EXPECT_TRUE(r.has(", index=2, ")) << r.out;
    EXPECT_FALSE(r.has(", index=3, ")) << r.out;
    EXPECT_EQ(r.count("children=0"), 2) << r.out;
    EXPECT_TRUE(r.has("\nstatus=0\n")) << r.out;
}

// Backups where agents fail, drop out or report errors.
TEST_F(AgentRun, FailuresOfAgents) {
    struct Case {
        const char* name;
        const char* profile;
        int sessions;
        const char* script;
        int files;
        int status;
        // Numbers for one run; the checks double them because the driver does the backup twice. A
        // retried of -1 stands for a number that is not fixed: then at least two retry messages
        // over both runs are enough.
        int saved, errors, retried;
        const char* message;
    };
    // In the single-agent cases FILE_RETRIES counts tries rather than repeats: with 3, f2 is
    // retried twice and then fails, giving one saved, one error and two retry messages; with 1
    // there is no retry at all. With EXITONERROR the failure of f4 costs all four files. The
    // version order 2072500 reads as 2, 07, 25, 00 and appears in the message as 2.7.25.0.
    const Case cases[] = {
        {"retried twice, then failed", "FILE_RETRIES 3\n", 1, "fail f2\n", 2, 2, 1, 1, 2, ""},
        {"exit on the first error", "FILE_RETRIES 1\nEXITONERROR 1\n", 1, "fail f4\n", 4, 2, 0, 4, 0, ""},
        {"agent closing, others go on", "", 2, "close 1\n", 4, 1, 4, 0, -1,
         "ZUQ9100E: BACKINT error 'The connection to session 1 was lost.'.\n"},
        // A lost last agent is replaced: the file it had fails for good (no retries left), the
        // other is saved by the new agent; with retries left both are saved.
        {"agent closing alone", "FILE_RETRIES 1\n", 1, "close 1\n", 2, 2, 1, 1, 0,
         "ZUQ9100E: BACKINT error 'The connection to session 1 was lost.'.\n"},
        {"agent closing alone, retried", "", 1, "close 1\n", 2, 1, 2, 0, 1,
         "ZUQ9100E: BACKINT error 'The connection to session 1 was lost.'.\n"},
        {"never connecting", "", 2, "noconnect 2\n", 2, 2, 0, 0, 0,
         " : The backagent process did not connect\nExiting program.\n"},
        {"system error ends the loop", "", 1, "error 3 0 0\n", 1, 2, 0, 1, 0,
         "ZUQ9000E: System error 'scripted'."},
        {"inconsistent data warns", "", 1, "error 6 0 0\n", 1, 1, 1, 0, 0, "ZUQ9300W: "},
        {"internal error is reported", "", 1, "error 2 0 0\n", 1, 0, 1, 0, 0,
         "ZUQ9200E: Internal error 'scripted'."},
        {"other version", "", 1, "version 2072500\n", 1, 2, 0, 1, 0,
         "ZUQ2047E: Error: 'backint' (2.7.25.1) and 'backagent' (2.7.25.0) are of different versions!"},
        {"unknown types are skipped", "", 1, "extra\n", 2, 0, 2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // script appends, so without this the orders of earlier cases would still apply. The log
        // order goes with them, which is fine here because no case reads the agent's log.
        std::filesystem::remove(script_);
        script(c.script);
        writeProfile(c.profile, c.sessions);
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        const RunResult r = runRepeated("backup", files(c.files));
        // The line ends on both sides make the match exact: a status of 2 is not found in
        // "status=20".
        EXPECT_TRUE(r.has("\nstatus=" + std::to_string(c.status) + "\n")) << r.out;
        EXPECT_EQ(r.count("#SAVED "), 2 * c.saved) << r.out;
        EXPECT_EQ(r.count("#ERROR "), 2 * c.errors) << r.out;
        if (c.retried >= 0) {
            EXPECT_EQ(r.count("ZUQ1125W: "), 2 * c.retried) << r.out;
        } else {
            EXPECT_GE(r.count("ZUQ1125W: "), 2) << r.out;
        }
        EXPECT_TRUE(r.has(c.message)) << r.out;
        EXPECT_EQ(r.count("children=0"), 2) << r.out;
    }
}

// What the scripted store holds: f1 in two backups, f2 only in the later one, and f1 once more
// under an object name with another prefix. That last object must stay out of the listings, so a
// listing of all backups shows two ids and not three.
constexpr const char* kObjects =
    "object SRV1 SAP___B412021200_SRV1@DEFAULT#000001+0001 /db/f1 20241202 20251202 100\n"
    "object SRV1 SAP___B412021200_SRV1@DEFAULT#000002+0001 /db/f2 20241202 20251202 200\n"
    "object SRV1 SAP___B412011200_SRV1@DEFAULT#000001+0002 /db/f1 20241201 20251201 100\n"
    "object SRV1 OTHERPB412011200_SRV1@DEFAULT#000001+0001 /db/f1 20241201 20251201 100\n";

TEST_F(AgentRun, InquireForms) {
    struct Case {
        const char* function;
        const char* input;
        const char* lines;
    };
    // The first word picks the backup id and the second the file, with #NULL for either left open;
    // backups come back with the later one first. An id must match whole: SAP___B4120 begins both
    // stored ids and is still not found. The detail form adds a running number to a list of
    // backups and a date to a list of files.
    const Case cases[] = {
        {"inquire", "#NULL #NULL\n", "#BACKUP SAP___B412021200\n#BACKUP SAP___B412011200\n"},
        {"inquire_detail", "#NULL #NULL\n", "#BACKUP SAP___B412021200 1\n#BACKUP SAP___B412011200 2\n"},
        {"inquire", "#NULL /db/f1\n", "#BACKUP SAP___B412021200 /db/f1\n#BACKUP SAP___B412011200 /db/f1\n"},
        {"inquire", "#NULL /db/none\n", "#NOTFOUND /db/none\n"},
        {"inquire", "SAP___B412011200\n", "#BACKUP SAP___B412011200 /db/f1\n"},
        {"inquire_detail", "SAP___B412011200 #NULL\n", "#BACKUP SAP___B412011200 /db/f1 20251201\n"},
        {"inquire", "SAP___B4120\n", "#NOTFOUND      SAP___B4120\n"},
        {"inquire", "SAP___B412021200 /db/f2\n", "#BACKUP SAP___B412021200 /db/f2\n"},
        {"inquire", "SAP___B412011200 /db/f2\n", "#NOTFOUND SAP___B412011200 /db/f2\n"},
    };
    script(kObjects);
    writeProfile("", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.input);
        const RunResult r = run(c.function, c.input);
        // Nothing found is a normal answer to an inquiry and leaves the status at 0, whereas a
        // restore of an unknown file ends with 2.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(resultLines(r.out), c.lines) << r.out;
        EXPECT_TRUE(r.has(", index=1, ")) << r.out;
    }
}

// Copy 1 of f1 fails twice (one retry), then its copy 2 is restored; the copy of each request comes
// from the file list, by the preferred copy or, with OLDREDOLOGRESTORE, the old handling.
// Run by the library's entry the engine's standard-output diagnostics go to its trace (none without
// one); its result lines stay where they were.
TEST_F(AgentRun, HandedOverRunsKeepTheirDiagnosticsInTheTrace) {
    script(kObjects);
    const std::string trace = dir_ + "/engine.trc";
    const struct {
        bool handover;
        const char* profile;
        bool onStdout, inTrace;
    } cases[] = {
        {false, "TRACE 1\n", true, false},
        {true, "TRACE 1\n", false, true},
        {true, "TRACE 0\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.handover ? "hand-over, " : "program, ") + c.profile);
        // A trace kept from the second case would hold the very text that the third case expects
        // to be absent.
        std::filesystem::remove(trace);
        // The trace file is named in all three cases, so the first one shows that a plain program
        // run keeps its diagnostics on standard output even then.
        writeProfile(std::string(c.profile) + "TRACEFILE " + trace + "\n", 1);
        handover_ = c.handover;
        const RunResult r = run("inquire", "#NULL /db/f2\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(resultLines(r.out), "#BACKUP SAP___B412021200 /db/f2\n") << r.out;
        EXPECT_EQ(r.has("DoInquire():\n"), c.onStdout) << r.out;
        const std::string traced = kvztest::readFile(trace);
        EXPECT_EQ(traced.find("DoInquire():\n") != std::string::npos, c.inTrace) << traced;
    }
    handover_ = false;
}

TEST_F(AgentRun, RestoreSwitchesToTheSecondCopy) {
    script(
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000001+1.COPY+0001 /db/f1 20241202 20251202 100\n"
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000001+2.COPY+0001 /db/f1 20241202 20251202 100\n"
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000002+1.COPY+0001 /db/f2 20241202 20251202 200\n"
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000002+2.COPY+0001 /db/f2 20241202 20251202 200\n"
        "fail #000001 1.COPY\n");
    writeProfile("REDOLOG_COPIES 2\nFILE_RETRIES 1\nTRACE 1\n");
    const std::string target = dir_ + "/target/";
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "old handling" : "preferred copy");
        // Both rounds look for the same log text, so a log kept from the first round would let the
        // second pass without having asked for copy 2.
        std::filesystem::remove(log_);
        const RunResult r = run("restore", "#NULL /db/f1 " + target + "\n#NULL /db/f2\n",
                                {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW",
                                 std::string("OLDREDOLOGRESTORE=") + (old ? "1" : "0")});
        // Both files arrive, but the failed tries on the way raise the status to 1, a warning and
        // not an error.
        EXPECT_EQ(r.status, 1) << r.out;
        // The profile allows the default four sessions, yet two files can keep only two agents
        // busy.
        EXPECT_TRUE(r.has("ZUQ2045I: Restore Sessions reduced to 2.")) << r.out;
        EXPECT_TRUE(r.has("ZUQ0014I: 2 Objects to restore.")) << r.out;
        EXPECT_TRUE(r.has("#RESTORED SAP___B412021200 /db/f1\n")) << r.out;
        EXPECT_TRUE(r.has("#RESTORED SAP___B412021200 /db/f2\n")) << r.out;
        EXPECT_FALSE(r.has("#ERROR")) << r.out;
        // The retries counted in the file list: one retry of copy 1, then the switch.
        EXPECT_EQ(r.count("Retry count for file '/db/f1' copy 1 is 0.\n"), 1) << r.out;
        EXPECT_EQ(r.count("Retry count for file '/db/f1' copy 1 is 1.\n"), 1) << r.out;
        EXPECT_EQ(r.count("ZUQ1125W: The object '/db/f1 (1.Copy)' will be retried [0].\n"), 1) << r.out;
        EXPECT_EQ(r.has("Using old RedoLogCopy-Handling."), old) << r.out;
        EXPECT_EQ(r.has("GetActiveRedolog(): Found file '/db/f1' copy 2 with 31.\n"), old) << r.out;
        EXPECT_EQ(r.has("Prefered RedoLogCopy is 2."), !old) << r.out;
        const std::string log = agentLog();
        // The output alone doesn't prove which copy was used; the agent's log shows that the
        // object of copy 2 was really requested.
        EXPECT_NE(log.find("/db/f1/SAP___B412021200_SRV1@DEFAULT#000001 2.COPY 0001"), std::string::npos)
            << log;
    }
}

// A name or target folder longer than a request to an agent carries cannot be asked for: its line
// fails with "#ERROR", the reason and exit code 2, and the other lines are served.
TEST_F(AgentRun, NamesBeyondWhatARequestCarriesFailWithTheirReason) {
    script(kObjects);
    writeProfile("", 1);
    // The lengths come back in the messages: "/db/" and 300 letters make 304 characters, "/" and
    // 300 letters make 301.
    const std::string longName = "/db/" + std::string(300, 'n'), longFolder = "/" + std::string(300, 'd');
    const struct {
        const char* function;
        std::string input, lines, reason;
    } cases[] = {
        {"inquire", "#NULL " + longName + "\n#NULL /db/f2\n",
         "#ERROR " + longName + "\n#BACKUP SAP___B412021200 /db/f2\n", "file name is 304 characters long"},
        {"inquire", "SAP___B412021200 " + longName + "\n", "#ERROR " + longName + "\n",
         "file name is 304 characters long"},
        {"restore", "#NULL " + longName + "\n", "#ERROR " + longName + "\n",
         "file name is 304 characters long"},
        {"restore", "#NULL /db/f1 " + longFolder + "\n#NULL /db/f2\n",
         "#ERROR /db/f1\n#RESTORED SAP___B412021200 /db/f2\n", "target folder is 301 characters long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.input.substr(0, 40));
        const RunResult r =
            run(c.function, c.input, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        // One refused line is enough for exit code 2, even where the other line of the same list
        // was answered or restored.
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(resultLines(r.out), c.lines) << r.out;
        EXPECT_TRUE(r.has("ZUQ9100E: BACKINT error 'The " + c.reason)) << r.out;
    }
}

TEST_F(AgentRun, RestoreOfAnUnknownFile) {
    script(kObjects);
    writeProfile("", 1);
    const RunResult r = run("restore", "#NULL /db/none\n");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(resultLines(r.out), "#NOTFOUND /db/none\n") << r.out;
}

TEST_F(AgentRun, ArchiveWithTwoCopies) {
    // The class has to exist in the store before the profile names it, because the second copies
    // are bound to it.
    store_.admin({"define-mc", "--store", store_.store_dir(), "--name", "ARCH2"});
    archiveClasses_ = "DEFAULT ARCH2";
    writeProfile("REDOLOG_COPIES 2\n", 2);
    const RunResult r =
        run("backup", files(3), {"BI_CALLER=BRARCHIVE", "BI_BACKUP=ARCHIVE", "BI_REQUEST=NEW"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Three files in two copies count as six objects, each with its own ZUQ0053I, but a file gets
    // its one result line for both copies: hence six here and three saved lines below.
    EXPECT_TRUE(r.has("ZUQ0013I: 6 Objects to backup.")) << r.out;
    EXPECT_EQ(r.count("#SAVED "), 3) << r.out;
    EXPECT_EQ(r.count("ZUQ0053I: "), 6) << r.out;
    EXPECT_TRUE(r.has("ZUQ0100I: 2 Copies of each file saved.")) << r.out;
    const std::string log = agentLog();
    for (int i = 1; i <= 3; ++i)
        for (int copy = 1; copy <= 2; ++copy)
            EXPECT_NE(log.find(data_ + "/f" + std::to_string(i) + "/" + std::to_string(copy)),
                      std::string::npos)
                << log;
}

TEST_F(AgentRun, DeleteReportsTheDeletedObjects) {
    script(
        "deleted SAP___B412011200_SRV1@DEFAULT#000001+0001 /db/f1\n"
        "deleted SAP___B412011200_SRV1@DEFAULT#000002+0001 -\n"
        "deleted SAP___B412021200_SRV1@DEFAULT#000002+0001 /db/f2\n");
    writeProfile("", 1);
    const RunResult r = run("delete", "SAP___B412011200\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // Only the two objects of the requested id are reported; the third scripted object belongs to
    // another backup. The object scripted with "-" has no file name, so its line ends in the blank
    // after the id.
    EXPECT_EQ(resultLines(r.out), "#DELETED SAP___B412011200 /db/f1\n#DELETED SAP___B412011200 \n") << r.out;
}

// A delete the agent reports refused was asked again by the agent already (classic/agent): the
// engine does not ask it again; the run says so and fails (a failed delete run writes no result
// lines), and the next backup id is still asked.
TEST_F(AgentRun, ADeleteTheAgentReportsRefusedFailsWithALineAndTheNextIsStillAsked) {
    std::filesystem::remove(log_);
    // Opened without append, this replaces the script of SetUp, so the log order has to be written
    // again.
    std::ofstream(script_) << "log " << log_ << "\n"
                           << "refusedeletes 1\n"
                           << "deleted SAP___B412011200_SRV1@DEFAULT#000001+0001 /db/f1\n";
    writeProfile("", 1);
    const RunResult r = run("delete", "SAP___B412011201\nSAP___B412011200\n");
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string log = agentLog();
    // The agent logs one line for a request, so two lines mean one request for each id; a repeat
    // of the refused delete would make a third.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(resultLines(r.out), "") << r.out;
    EXPECT_EQ(r.count("ZUQ1133E: The server SRV1 refused to delete 'SAP___B412011201': refused by the store"),
              1)
        << r.out;
}

TEST_F(AgentRun, BackupListEdges) {
    writeProfile("", 1);
    const std::string good = data_ + "/good";
    std::ofstream(good) << "data";
    const std::string longName = data_ + "/" + std::string(300, 'n');
    // Five entries: a missing file, a directory, a name of 300 letters, a good file followed by a
    // second word, and an empty line. The second word does not become part of the name, and the
    // empty line is an entry of its own that fails with an empty name.
    const RunResult r =
        run("backup", data_ + "/missing\n" + data_ + "\n" + longName + "\n" + good + " second-word\n\n");
    EXPECT_EQ(r.status, 2) << r.out;
    // The backup id is made during the run, so it is cut out of the output: 7 skips "#SAVED " and
    // 16 is the length of an id such as SAP___B412021200. The failed entries come before the saved
    // file, even the empty line that follows it in the list.
    EXPECT_EQ(resultLines(r.out), "#ERROR " + data_ + "/missing\n#ERROR " + data_ + "\n#ERROR " + longName +
                                      "\n#ERROR \n#SAVED " + r.out.substr(r.out.find("#SAVED ") + 7, 16) +
                                      " " + good + "\n")
        << r.out;
    // The missing file, the overlong name and the empty line; the directory has its own message,
    // ZUQ0032E.
    EXPECT_EQ(r.count("ZUQ0031E: Object not found or not accessible: '"), 3) << r.out;
    EXPECT_TRUE(r.has("ZUQ0032E: Directory backup not supported.")) << r.out;
    EXPECT_TRUE(r.has("ZUQ0013I: 1 Objects to backup.")) << r.out;
}

// Messages that carry a path long enough to be cut keep their line end: each result line of the
// list starts a line of its own, after the cut message of the entry before it. The names of the
// engine's files stop at 255 characters, so a longer path reaches the output only in the
// backup list's ZUQ0031E and in a restore list's refusal.
TEST_F(AgentRun, CutMessagesKeepTheirLineEndSoEveryResultLineStartsALine) {
    writeProfile("", 1);
    const std::string good = data_ + "/good";
    std::ofstream(good) << "data";
    // Makes the path 1031 characters long wherever the test directory lies: with a data_ of 30
    // characters, a slash and 1000 letters follow. data_ itself has to be shorter than that, or
    // the unsigned subtraction wraps.
    const std::string path = data_ + "/" + std::string(1031 - data_.size() - 1, 'n');
    struct Case {
        const char* function;
        std::string input;
        const char* message;
        int status;
        int results;  // result lines
    };
    const Case cases[] = {
        {"backup", path + "\n" + path + "\n" + good + "\n", "ZUQ0031E: ", 0, 3},
        {"restore", "#NULL " + path + "\n#NULL " + path + "\n", "ZUQ9100E: ", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const RunResult r = run(c.function, c.input);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.count(c.message), 2) << r.out;
        // The result line carries the whole path; only the message before it is cut.
        EXPECT_EQ(r.count("#ERROR " + path + "\n"), 2) << r.out;
        // Every "#" of a result line stands at a line start.
        const std::string lines = resultLines(r.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.results) << r.out;
        // Counts "#" anywhere in the output; one that had slipped into the middle of a cut
        // message's line would be missing from the result lines and make the two numbers differ.
        EXPECT_EQ(r.count("#"), c.results) << r.out;
    }
}

TEST_F(AgentRun, NothingDoneYetHasNoEstimate) {
    writeProfile("", 1);
    const std::string empty = data_ + "/empty";
    std::ofstream(empty) << "";
    const RunResult r = run("backup", empty + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // With no bytes to save the share is shown as complete, and as there is no rate to reckon an
    // end time from, dashes stand in its place.
    EXPECT_TRUE(r.has("(100.0%) of 0 Bytes. Estimated end time: --:--:--.")) << r.out;
}

TEST_F(AgentRun, MoreAgentsThanTheWatchedSetHolds) {
    writeProfile("", 65);
    // 65 files as well as 65 sessions, since fewer files would start fewer agents and never reach
    // the limit. They hold 2 to 66 bytes, as only their number matters.
    const RunResult r = run("backup", files(65, 1));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.has("ZUQ0016E: Not enough sessions available (65 required and 64 available).")) << r.out;
    // The run gives up before the backup itself begins, so not one file is sent.
    EXPECT_FALSE(r.has("DoBackup():")) << r.out;
}

TEST_F(AgentRun, StorageReasonElevenAsksTheOperator) {
    // Added behind the objects in one call, so the store has the files asked for and the stop can
    // only come from the reported reason.
    script(std::string(kObjects) + "error 0 0 11\n");
    writeProfile("", 1);
    batch_ = false;  // a restore without -c asks; standard input has ended, so the answer is "stop"
    const RunResult r = run("restore", "#NULL /db/f1\n#NULL /db/f2\n");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.has("ZUQ0101I: Session 1: Please enter 'cont' to continue, 'stop' to cancel the program:"))
        << r.out;
    EXPECT_TRUE(r.has("ZUQ0102I: Your reply: 'stop'.")) << r.out;
    // Stopped while the objects were asked for: the restore does not start.
    EXPECT_FALSE(r.has("#RESTORED")) << r.out;
    EXPECT_FALSE(r.has("DoRestore():")) << r.out;
}

TEST_F(AgentRun, FilesOfOneObjectGoInOneRestoreRequest) {
    script(
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000005+0001 /db/f1 20241202 20251202 100\n"
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000005+0001 /db/f2 20241202 20251202 200\n"
        "object SRV1 SAP___B412021200_SRV1@DEFAULT#000006+0001 /db/f3 20241202 20251202 200\n");
    writeProfile("", 1);
    const RunResult r = run("restore", "#NULL /db/f1\n#NULL /db/f2 /target/\n#NULL /db/f3\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.count("#RESTORED SAP___B412021200 "), 3) << r.out;
    const std::string log = agentLog();
    // f1 and f2 lie in the same object, 000005, and must stand in one log line although only f2
    // names a target folder. The line end closes the searched text, so nothing else is in that
    // request; f3, from object 000006, goes in another.
    EXPECT_NE(
        log.find(" 30 /db/f1/SAP___B412021200_SRV1@DEFAULT#000005 0001 /db/f2/SAP___B412021200_SRV1@DEFAULT#"
                 "000005 0001\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(" 30 /db/f3/"), std::string::npos) << log;
}

TEST_F(AgentRun, PerformanceRecordsOfARun) {
    // Must be listening before the profile is written, since its port goes into PERF_MONITOR.
    kvztest::NorvistaRecorder recorder;
    script("progress\n");
    writeProfile("PERF_MONITOR 127.0.0.1 " + std::to_string(recorder.port()) + "\n", 1);
    const RunResult r = run("backup", files(2), {"ORACLE_SID=C11"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The records are read only once the connection has closed; before that the closing "fin"
    // record could still be on its way.
    ASSERT_TRUE(recorder.waitClosed(0)) << r.out;
    const std::string got = recorder.received(0);
    EXPECT_EQ(got.rfind("stat\n1.1\nC11\nbackup\n", 0), 0u) << got;
    EXPECT_NE(got.find("\nagentinfo\n1.0\n1\nstart\n1\n\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nfile\n1.0\n1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\ndyn\n1.0\n2\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nagentinfo\n1.0\n1\nstop\n\nfin\n1.0\n"), std::string::npos) << got;
    // An inquiry writes no records.
    script(kObjects);
    const RunResult q = run("inquire", "#NULL #NULL\n");
    EXPECT_EQ(q.status, 0) << q.out;
    // Still the one connection of the backup: the inquiry did not even open another, though the
    // same profile names the recorder.
    EXPECT_EQ(recorder.connections(), 1u);
}

TEST_F(AgentRun, FileOnlineBackupSwitchesEachFileWithBrbackup) {
    writeProfile("", 1);
    const std::string sapbackup = dir_ + "/sapbackup";
    std::filesystem::create_directories(sapbackup);
    const std::string list = sapbackup + "/.switch.lis", sem = sapbackup + "/.switch.sem",
                      log = sapbackup + "/.switch.log";
    std::vector<std::string> seen;
    // Plays brbackup's side of the switch. It has to run beside the driver, because run blocks
    // until the driver ends and the driver waits for each answer.
    std::thread brbackup([&] {
        kvztest::waitUntil([&] {
            // The semaphore file says that the list is ready, and its removal says that the answer
            // is. So it is removed last, after the list is gone and the log is written; removed
            // earlier, it could let the engine read a log that isn't there yet.
            if (std::filesystem::exists(sem)) {
                std::ifstream in(list);
                std::string line;
                std::getline(in, line);
                seen.push_back(line);
                std::filesystem::remove(list);
                std::ofstream(log) << "BR0280I switched\n#SUCCESS\n";
                std::filesystem::remove(sem);
            }
            // One file means two switches, one to begin and one to end its backup.
            return seen.size() >= 2;
        });
    });
    const std::string input = files(1);
    // Drops the line end that files puts after the path, to compare with the bare lines the thread
    // read.
    const std::string file = input.substr(0, input.size() - 1);
    const RunResult r = run(
        "backup", input, {"SAPBACKUP=" + sapbackup, "BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"},
        {"-t", "file_online"});
    // The thread fills seen without a lock, so it may be read only after the join.
    brbackup.join();
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(seen.size(), 2u) << r.out;
    EXPECT_EQ(seen[0], "#BEGIN " + file);
    EXPECT_EQ(seen[1], "#END " + file);
    EXPECT_EQ(r.count("BR0280I switched\n"), 2) << r.out;
    EXPECT_EQ(r.count("#SAVED "), 1) << r.out;
    EXPECT_TRUE(r.has("ZUQ0065I: Kavzen for SAP R/3 waited ")) << r.out;
    // The answer file of the last switch must be gone too, so that a later switch can't take it
    // for its own.
    EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
