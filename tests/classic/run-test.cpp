// Whole runs of backint_main in the driver program, one child process per case, against a store
// made by vrqadm: version and password runs, the command line, the storage checks, FRONTEND and
// BACKEND, the configuration file after a run, and a second run in the same process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "framework/text/password-scramble.h"
#include "platform/os/byte-order.h"
#include "platform/os/process.h"
#include "tests/classic/run-result.h"
#include "tests/storage/wrapper/temp-store.h"
#include "tests/support/terminal-child.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace {

using classictest::RunResult;

// Fixture for whole runs. GoogleTest builds a new object for each test, so no test sees another's
// store or files. A test writes a profile and a configuration file into the folder of the store's
// option file, starts the driver with run(), and then checks the exit status, the merged output
// and the files left in that folder.
class ClassicRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The program looks for a server's option file, such as SRV2.opt, in this same folder, so
        // tests that add servers must put their option files here too.
        dir_ = std::filesystem::path(store_.option_file()).parent_path().string();
        profile_ = dir_ + "/initSID.utl";
        // No test passes this path to the program, yet the version run is expected to report it as
        // its configuration file. The name therefore has to keep matching initSID.utl.
        zuq_ = dir_ + "/initSID.zuq";
    }

    // Replaces any earlier profile. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before a child starts. `text` must bring its own line
    // ends.
    void writeProfile(const std::string& text) {
        std::ofstream(profile_) << "BACKAGENT /bin/true\nMAX_SESSIONS 1\n" << text;
    }
    void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, not as an error.
    std::string readFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        // The stream buffer iterators hand over raw bytes, so the zero bytes and line ends of the
        // configuration file survive. The empty braces stand for the end iterator.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A configuration file with the servers' passwords (layout 2300).
    void writeZuq(const std::vector<std::pair<std::string, std::string>>& servers) {
        // The header has 119 bytes and one record of 134 bytes follows per server, so a file for
        // two servers has 119 + 2 * 134 = 387 bytes. The text takes the first 60 bytes, and
        // whatever is not set below stays zero.
        std::string bytes(119, '\0');
        const std::string text = "Informations for Kavzen for SAP, do not change or delete. \n\n";
        bytes.replace(0, text.size(), text);
        kvz::bytes::putLE32(bytes.data() + 81, 4711);
        kvz::bytes::putLE32(bytes.data() + 85, 2300);
        // The number of records that follow. storedPassword() takes it as its loop bound, so it
        // must agree with the records written below.
        kvz::bytes::putLE32(bytes.data() + 111, static_cast<uint32_t>(servers.size()));
        for (const auto& [name, password] : servers) {
            // The name starts at byte 4 and the password at byte 69 of a record. Both are read
            // back as C strings, so the zero fill has to end them: a name may have at most 64
            // characters, or it would run into the password.
            std::string r(134, '\0');
            r.replace(4, name.size(), name);
            // Scrambling with the same key a second time gives the plain text back, which is why
            // storedPassword() calls the same function to undo it.
            const std::string stored = kvz::scramblePassword(password, kvz::scrambleKey());
            r.replace(69, stored.size(), stored);
            bytes += r;
        }
        writeFile(zuq_, bytes);
    }
    // The stored password of a server in the configuration file, unscrambled.
    std::string storedPassword(const std::string& server) const {
        // Expects a file with a complete header and as many whole records as the header counts,
        // because the offsets below are used directly.
        const std::string bytes = readFile(zuq_);
        const uint32_t count = kvz::bytes::getLE32(bytes.data() + 111);
        for (uint32_t i = 0; i < count; ++i) {
            // Record i starts behind the header: 119 for the first, 119 + 134 = 253 for the
            // second.
            const char* r = bytes.data() + 119 + i * 134;
            if (std::string(r + 4) == server)
                return kvz::scramblePassword(std::string(r + 69), kvz::scrambleKey());
        }
        // Differs from the passwords used in these tests, so a missing server shows up as a failed
        // comparison and not as an empty password.
        return "<none>";
    }

    // The three BI_ variables are present but empty. TraceByLevel relies on that when it expects
    // BI_CALLER to be reported as found with nothing in it.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = {"VLQI_CONFIG=" + store_.option_file(), "ZUQ_CATALOG=/nonexistent",
                                        "BI_CALLER=", "BI_BACKUP=", "BI_REQUEST="};
        for (const std::string& x : extra) {  // an extra entry replaces a standard one of its name
            // The name keeps its '=', so an entry replaces just its exact namesake and not a
            // variable whose name merely begins the same way. An extra entry must contain '=':
            // without one, npos + 1 wraps to 0, the name is empty, and it would match and remove
            // all entries gathered so far.
            const std::string name = x.substr(0, x.find('=') + 1);
            // rfind with position 0 can match at the very start alone, so this tests for a prefix.
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(x);
        }
        return env;
    }

    // Runs the driver to its end and returns everything it printed. Error output goes into the
    // same pipe, so one string holds both streams, together with lines the driver prints itself.
    // Input is null, so functions that have to prompt are started through ClassicPassword::start()
    // instead.
    RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) const {
        kvz::os::ProcessOptions options;
        options.argv = {CLASSIC_DRIVER};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        options.environment = environment(extraEnv);
        auto child = kvz::os::ChildProcess::start(options);
        RunResult r;
        // Reads before waiting: a child that prints more than the pipe can hold blocks until
        // someone reads, and waiting first would then never end.
        r.out = child.readAll();
        r.status = child.wait();
        return r;
    }

    // One SERVER entry spread over two lines. It ends with a line end, so tests can append further
    // entries directly.
    static constexpr const char* kServer =
        "SERVER SRV1 SESSIONS 1 VORNNODE NODE1 BRBACKUPMGTCLASS DEFAULT\n"
        " BRARCHIVEMGTCLASS DEFAULT\n";
    // Constructed before SetUp() runs, which takes dir_ from it.
    TempStore store_;
    std::string dir_, profile_, zuq_;
};

// The plain successful run, from the parameter list to the end messages, followed by a look at the
// configuration file it leaves behind.
TEST_F(ClassicRun, VersionRunsEndToEnd) {
    writeProfile(kServer);
    writeZuq({{"SRV1", TempStore::kPassword}});
    const RunResult r = run({"-p", profile_, "-f", "Version"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("\n  -- Parameters --\n")) << r.out;
    EXPECT_TRUE(r.has("Profile            : " + profile_ + "\n"));
    EXPECT_TRUE(r.has("Configfile         : " + zuq_ + "\n"));
    EXPECT_TRUE(r.has("VORN server        : SRV1 with 1 session configured\n"));
    EXPECT_TRUE(r.has(" VRQ client node  : NODE1\n"));
    EXPECT_TRUE(r.has(" Backup mgmt class : DEFAULT\n"));
    // The date has the form "Tue Mar  4 09:05:00 2025". A day below 10 is padded with a space, so
    // the day field accepts a space as well as digits.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("ZUQ0005I: Start of backint program at: \\w{3} \\w{3} [ 0-9]{2} "
                                            "\\d\\d:\\d\\d:\\d\\d \\d{4}\\.\n")))
        << r.out;
    EXPECT_TRUE(r.has("ZUQ0020I: End of backint program at: "));
    EXPECT_TRUE(r.has("ZUQ0021I: Elapsed time: "));
    EXPECT_TRUE(r.has("driver BACK_RUNID=(unset)"));
    // A successful run must keep the stored password readable under the same layout and key.
    EXPECT_EQ(storedPassword("SRV1"), TempStore::kPassword);
    struct stat st {};
    ASSERT_EQ(::stat(zuq_.c_str(), &st), 0);
    // writeZuq() creates the file with the default mode, usually 0644, so 0600 shows that the run
    // itself narrows the access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs a table of command lines that end early, each with the texts that must and must not appear.
// Where ZUQ0005I is listed as absent, the run has to stop before its start message.
TEST_F(ClassicRun, CommandLineEdges) {
    writeProfile(kServer);
    writeZuq({{"SRV1", TempStore::kPassword}});
    // Taken once and compared after each case, so a change made by any one of them is noticed.
    const std::string before = readFile(zuq_);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Two cases differ in one detail. A missing profile gives ZUQ0002E and ZUQ0011E, while a path
    // of 301 characters, whose file name is longer than the 255 bytes Linux file systems usually
    // allow, gives ZUQ0002E without ZUQ0011E. The last case gets past the start message and still
    // ends with 2.
    const Case cases[] = {
        {{"-f", "version"}, 2, {"ZUQ0000E: Profile not specified.\n", "Command: backint"}, {"ZUQ0005I"}},
        {{"-h"}, 0, {"Command: backint", "-p <ParFileName>"}, {"ZUQ0000E", "ZUQ0005I"}},
        {{"-p", profile_, "-f", "bogus"}, 2, {"ZUQ0004E: Function not defined.\n"}, {"ZUQ0005I"}},
        {{"-p", profile_, "-f", "version", "-t", "tape"}, 2, {"Command: backint"}, {"ZUQ0005I"}},
        {{"-p", profile_, "-f", "version", "-i", dir_ + "/missing.lis"},
         2,
         {"ZUQ0009E: Input file not found or not accessible: '" + dir_ + "/missing.lis'.\n", "ZUQ0020I"},
         {"ZUQ0005I", "-- Parameters --"}},
        {{"-p", dir_ + "/none.utl", "-f", "version"}, 2, {"ZUQ0002E", "ZUQ0011E"}, {"ZUQ0005I"}},
        {{"-p", "/" + std::string(300, 'p'), "-f", "version"},
         2,
         {"ZUQ0002E", "ZUQ0020I"},
         {"ZUQ0011E", "ZUQ0005I"}},
        {{"-p", profile_, "-f", "backup"}, 2, {"ZUQ0003W", "ZUQ0005I", "ZUQ0020I"}, {"Timeout = "}},
    };
    for (const Case& k : cases) {
        // DISK_DO_NOTHING is set in all cases. The backup case shows that it does not bring out
        // the "Timeout = " summary, which the last run of this test gets with TIMEOUT_MILLISEC.
        const RunResult r = run(k.args, {"DISK_DO_NOTHING=plumber"});
        std::string line;
        // The failing case is not visible from the line number inside a loop, so its arguments go
        // into each message.
        for (const auto& a : k.args) line += a + " ";
        EXPECT_EQ(r.status, k.status) << line << r.out;
        for (const auto& p : k.present) EXPECT_TRUE(r.has(p)) << line << ": " << p << "\n" << r.out;
        for (const auto& a : k.absent) EXPECT_FALSE(r.has(a)) << line << ": " << a << "\n" << r.out;
        EXPECT_EQ(readFile(zuq_), before) << line;  // failed runs leave the file
    }
    // Options win over the profile: the command line is read again after it.
    const RunResult s = run({"-p", profile_, "-f", "version", "-s", "3"});
    EXPECT_EQ(s.status, 0) << s.out;
    // writeProfile() put MAX_SESSIONS 1 into the profile, so the 3 can come from the command line
    // alone.
    EXPECT_TRUE(s.has("Parallel sessions  : 3\n")) << s.out;
    // A test time-out alone writes the summaries; the run keeps its own result.
    const RunResult t = run({"-p", profile_, "-f", "backup"}, {"TIMEOUT_MILLISEC=200"});
    // The same status as the backup case in the table, which ran without the time-out.
    EXPECT_EQ(t.status, 2);
    // The two summaries differ by the parenthesis after "sec]", so neither pattern can match the
    // other's line and both must be printed.
    EXPECT_TRUE(t.has("\nTimeout = 200 [1/1000 sec])\n")) << t.out;
    EXPECT_TRUE(t.has("Timeout = 200 [1/1000 sec]\n\nTotal bytes read | compressed = 0.0 | 0.0\n")) << t.out;
}

// Covers three ways for an option file to be missing: VLQI_CONFIG is empty, it names a file that
// does not exist, or it is fine but the file belonging to the server is not there.
TEST_F(ClassicRun, ClientOptionFilesMissing) {
    writeProfile(kServer);
    writeZuq({{"SRV1", TempStore::kPassword}});
    const std::string before = readFile(zuq_);
    struct Case {
        std::string config;
        std::string message;
    };
    const Case cases[] = {
        {"", "ZUQ0059E: You have to set the environment variable VLQI_CONFIG to\n"},
        {dir_ + "/none.opt", "ZUQ0058E: The File '" + dir_ + "/none.opt' does not exist.\n"},
    };
    for (const Case& k : cases) {
        // This entry replaces the standard VLQI_CONFIG in environment(). Without the replacement,
        // the working value would still be in the list.
        const RunResult r = run({"-p", profile_, "-f", "version"}, {"VLQI_CONFIG=" + k.config});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(r.has(k.message)) << r.out;
        EXPECT_FALSE(r.has("ZUQ0005I"));
        EXPECT_EQ(readFile(zuq_), before);
    }
    // The server's own option file is missing.
    writeProfile("SERVER SRV9 SESSIONS 1 VORNNODE NODE1\n");
    // VLQI_CONFIG is valid again here. The path in the message is built from the server's name in
    // the profile: SRV9 becomes SRV9.opt in the same folder.
    const RunResult r = run({"-p", profile_, "-f", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.has("ZUQ0058E: The File '" + dir_ + "/SRV9.opt' does not exist.\n")) << r.out;
}

TEST_F(ClassicRun, CommandLinePasswordMaskedAndUsed) {
    writeProfile(std::string(kServer) + "TRACE 1 TRACEFILE " + dir_ + "/run.trc\n");
    // The file holds a wrong password on purpose: status 0 can then come only from the one given
    // with -pa.
    writeZuq({{"SRV1", "wrong-one"}});
    const RunResult r = run({"-p", profile_, "-f", "version", "-pa", TempStore::kPassword}, {"TEST=YES"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string trace = readFile(dir_ + "/run.trc");
    // The closing quote directly after the asterisks shows that nothing of the password trails
    // behind the mask.
    EXPECT_NE(trace.find("Backint call : backint -p " + profile_ + " -f version -pa ********\""),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find(TempStore::kPassword), std::string::npos);
    EXPECT_EQ(r.out.find(TempStore::kPassword), std::string::npos);
    // The password from the command line has replaced "wrong-one" in the file.
    EXPECT_EQ(storedPassword("SRV1"), TempStore::kPassword);
}

// The first server refuses its password and the second accepts. One usable server is enough for
// status 0, and the refusal is reported without stopping the checks.
TEST_F(ClassicRun, WrongPasswordReportedAndNextServerChecked) {
    // A second store with its own server. Its option file has to be called SRV2.opt and lie in
    // dir_, where the program looks for it.
    store_.admin(
        {"create", "--store", dir_ + "/store2", "--server", "SRV2", "--optfile", dir_ + "/SRV2.opt"});
    // The password file ends with a line end, while the configuration file below stores "pw-two"
    // without one. The sign-on works only if add-node leaves the line end out.
    writeFile(dir_ + "/pw2", "pw-two\n");
    store_.admin(
        {"add-node", "--store", dir_ + "/store2", "--node", "NODE2", "--password-file", dir_ + "/pw2"});
    writeProfile(std::string(kServer) + "SERVER SRV2 SESSIONS 1 VORNNODE NODE2\n");
    writeZuq({{"SRV1", "not-it"}, {"SRV2", "pw-two"}});
    const RunResult r = run({"-p", profile_, "-f", "version"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("ZUQ0018E: There is a problem with Vorquay-Server 'SRV1' :\n")) << r.out;
    EXPECT_TRUE(r.has("          Authentication failure. You entered an incorrect password.\n"));
    // The storage client's own message is quoted on a line of its own. Its number and wording are
    // left open, since just the form matters here.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n'QPT\\d{4}[EWI] [^\n]*'\n"))) << r.out;
    // Brackets mark a server that was configured but could not be used. A usable one is listed
    // without them, as SRV2 is below.
    EXPECT_TRUE(r.has("VORN server        : [SRV1]\n"));
    EXPECT_TRUE(r.has("VORN server        : SRV2 with 1 session configured\n"));
}

TEST_F(ClassicRun, RetriesUnderConnectionFaults) {
    writeZuq({{"SRV1", TempStore::kPassword}});
    // Both rounds share one trace file. Running 0 first keeps its check that "2. retry" is absent
    // independent of anything the other round writes there.
    for (int retry : {0, 2}) {
        writeProfile(std::string(kServer) + "RETRY " + std::to_string(retry) +
                     " TCPWAIT 0 TRACE 1 TRACEFILE " + dir_ + "/retry.trc\n");
        // The first two vlqInit calls are made to fail with -50. With RETRY 2 the trace counts up
        // to "2. retry" and the sign-on then succeeds. With RETRY 0 it stops at "1. retry" and the
        // server is given up, which leaves none.
        const RunResult r = run({"-p", profile_, "-f", "version"}, {"VRQ_FAULTS=vlqInit:1-2:-50"});
        const std::string trace = readFile(dir_ + "/retry.trc");
        EXPECT_NE(trace.find("TCP/IP FAILURE for server 'SRV1' - 1. retry"), std::string::npos) << trace;
        if (retry == 0) {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_EQ(trace.find("2. retry"), std::string::npos);
            EXPECT_TRUE(r.has("ZUQ0018E")) << r.out;
            EXPECT_TRUE(r.has("ZUQ0017E: There are no Vorquay-Servers available.\n")) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(trace.find("TCP/IP FAILURE for server 'SRV1' - 2. retry"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("3. retry"), std::string::npos);
            EXPECT_FALSE(r.has("ZUQ0018E")) << r.out;
        }
    }
}

TEST_F(ClassicRun, DefaultServerWeekdaysClassesAndArchiveDeletion) {
    // A SERVER entry without a name stands for DEFAULT_VORN_SERVER, and the option file is looked
    // up under that name. The copy leads to the same store.
    std::filesystem::copy_file(store_.option_file(), dir_ + "/DEFAULT_VORN_SERVER.opt");
    {
        writeProfile("SERVER SESSIONS 1 VORNNODE NODE1 BRBACKUPMGTCLASS MISSING\nTRACE 1 TRACEFILE " + dir_ +
                     "/d.trc\n");
        writeZuq({{"DEFAULT_VORN_SERVER", TempStore::kPassword}});
        const RunResult r = run({"-p", profile_, "-f", "version"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.has("VORN server        : DEFAULT_VORN_SERVER with 1 session configured\n")) << r.out;
        // The class asked for does not exist, so it is shown in brackets with the class used in
        // its place behind it.
        EXPECT_TRUE(r.has(" Backup mgmt class : [MISSING] DEFAULT\n")) << r.out;
        // The default server is opened without options, while a named one gets '-SERVERNAME=SRV1',
        // as TraceByLevel shows.
        EXPECT_NE(readFile(dir_ + "/d.trc").find("calling vlqInit() ''"), std::string::npos);
    }
    {
        // Today excluded: the server is available but not usable for a backup.
        const time_t now = ::time(nullptr);
        struct tm today {};
        ::localtime_r(&now, &today);
        // Names tomorrow as the one permitted day, so the test holds on whatever day it runs. The
        // remainder wraps the week: Saturday gives (6 + 1) % 7 = 0, which is Sunday.
        writeProfile("SERVER SRV1 SESSIONS 1 VORNNODE NODE1 USE_AT " +
                     std::to_string((today.tm_wday + 1) % 7) + "\nTRACE 1 TRACEFILE " + dir_ + "/w.trc\n");
        writeZuq({{"SRV1", TempStore::kPassword}});
        const RunResult r = run({"-p", profile_, "-f", "backup"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.has("ZUQ0017E")) << r.out;
        EXPECT_NE(readFile(dir_ + "/w.trc").find("Server 'SRV1' not ok"), std::string::npos);
    }
    {
        // The comma expression writes the password file and then yields its path, so the file
        // exists before admin() is called. The node gets the same password as the store's standard
        // one, which lets the configuration entry for SRV1 serve it as well.
        store_.admin({"add-node", "--store", store_.store_dir(), "--node", "NOARCH", "--password-file",
                      (writeFile(dir_ + "/pw3", std::string(TempStore::kPassword) + "\n"), dir_ + "/pw3"),
                      "--no-archive-delete"});
        writeProfile("SERVER SRV1 SESSIONS 1 VORNNODE NOARCH\n");
        writeZuq({{"SRV1", TempStore::kPassword}});
        const RunResult r = run({"-p", profile_, "-f", "version"});
        // The missing right to delete archives is reported as an error message, yet the version
        // run still succeeds.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(
            r.has("ZUQ1114E: You must set archive delete to yes for this node to let 'backint' delete old "
                  "versions.\n"));
        EXPECT_TRUE(r.has("ZUQ1115I: Please run: vlqadmc -se=SRV1 update node NOARCH archdel=yes\n"))
            << r.out;
        // The suggested administrator command must not spell out the password.
        EXPECT_FALSE(r.has(TempStore::kPassword));
    }
}

// Looks into the server's activity log and not into the program's output. The level is ERROR, yet
// the informational start and end messages have to arrive there.
TEST_F(ClassicRun, ActivityLogBySeverityLevel) {
    writeZuq({{"SRV1", TempStore::kPassword}});
    writeProfile(std::string(kServer) + "LOG_SERVER SRV1 ERROR\n");
    const RunResult r = run({"-p", profile_, "-f", "version"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log = store_.activity_log();
    EXPECT_NE(log.find(": SID SAP___: ZUQ0005I: Start of backint program at: "), std::string::npos) << log;
    EXPECT_NE(log.find(": SID SAP___: ZUQ0020I: End of backint program at: "), std::string::npos) << log;
}

TEST_F(ClassicRun, FrontendAndBackendSeeTheRunId) {
    const std::string script = dir_ + "/env.sh";
    // $1 is the word that follows the script's path in the profile, "front" or "back". Appending
    // keeps both calls in one file, in the order they ran.
    writeFile(script, "#!/bin/sh\necho \"$1 BACK_RUNID=$BACK_RUNID\" >> " + dir_ + "/seen\n");
    ::chmod(script.c_str(), 0755);
    writeProfile(std::string(kServer) + "BACKUPIDPREFIX KVZ___ FRONTEND " + script + " front BACKEND " +
                 script + " back\n");
    writeZuq({{"SRV1", TempStore::kPassword}});
    const RunResult r = run({"-p", profile_, "-f", "backup"});
    EXPECT_EQ(r.status, 2) << r.out;  // the backup itself needs the agents
    EXPECT_TRUE(r.has("ZUQ0115I: Starting FRONTEND program.\nZUQ0116I: FRONTEND program finished.\n"))
        << r.out;
    EXPECT_TRUE(r.has("ZUQ0117I: Starting BACKEND program.\nZUQ0118I: BACKEND program finished.\n"));
    // The two programs see the run id, but the driver's own environment must be without it
    // afterwards.
    EXPECT_TRUE(r.has("driver BACK_RUNID=(unset)"));
    const std::string seen = readFile(dir_ + "/seen");
    // regex_match covers the whole file, so each program ran exactly once, FRONTEND first. The id
    // is the 6 characters of the prefix, two hex digits and eight decimal digits: 16 characters,
    // the length backupId() cuts out of a result line.
    EXPECT_TRUE(std::regex_match(seen, std::regex("front BACK_RUNID=KVZ___[0-9A-F]{2}\\d{8}\nback "
                                                  "BACK_RUNID=KVZ___[0-9A-F]{2}\\d{8}\n")))
        << seen;
}

// With --repeat the driver performs the run twice in one process. State left behind by the first
// run, such as open files, children or settings, would make the second one differ.
TEST_F(ClassicRun, SecondRunAfterAFatalEndIsTheSame) {
    writeProfile(kServer);
    writeZuq({{"SRV1", TempStore::kPassword}});
    const std::string out = dir_ + "/out.lis";
    const RunResult r = run({"--repeat", "-p", profile_, "-o", out, "-f", "nonsense"});
    // The match results point into the searched string, so that string has to be a variable that
    // lives on, as r.out and v.out do.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("fds=(\\d+) children=(\\d+)\n[^]*fds=(\\d+) children=(\\d+)")))
        << r.out;
    // The same number of open descriptors after both runs: the second has left none open beyond
    // the first. The child counts below must be zero each time.
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], "0");
    EXPECT_EQ(m[4], "0");
    EXPECT_TRUE(r.has("status=2"));
    // Both runs were given the same -o file, and it holds the message once, so the second run
    // starts the file afresh.
    EXPECT_EQ(readFile(out), "ZUQ0004E: Function not defined.\n");
    const size_t half = r.out.find("\n=== second run ===\n");
    ASSERT_NE(half, std::string::npos);
    // Takes out the lines the driver adds about itself, so that just the program's own output is
    // compared.
    const std::regex counts("fds=\\d+ children=\\d+\n|status=\\d+\n|driver BACK_RUNID=.*\n");
    const std::string first = std::regex_replace(r.out.substr(0, half), counts, "");
    // 20 is the length of the marker searched for above, its two line ends included.
    const std::string second = std::regex_replace(r.out.substr(half + 20), counts, "");
    EXPECT_EQ(first, second);
    // Guards the comparison above, which two empty halves would pass as well.
    EXPECT_NE(first.find("Command: backint"), std::string::npos);
    // And a full run after it in one process: the version run twice.
    const RunResult v = run({"--repeat", "-p", profile_, "-f", "version"});
    ASSERT_TRUE(
        std::regex_search(v.out, m, std::regex("fds=(\\d+) children=(\\d+)\n[^]*fds=(\\d+) children=(\\d+)")))
        << v.out;
    EXPECT_EQ(m[1], m[3]);
    EXPECT_TRUE(v.has("status=0")) << v.out;
}

// A trap receiver on a free loopback port; its output is read as it comes.
class TrapReceiver {
  public:
    // snmptrapd needs a fixed port number on its command line. A socket bound to port 0 lets the
    // system choose a free one, the number is read back, and the socket is closed again so that
    // snmptrapd can bind it.
    explicit TrapReceiver(const std::string& dir) {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::close(s);
        // Makes snmptrapd accept traps without a list of permitted communities.
        std::ofstream(dir + "/snmptrapd.conf") << "disableAuthorization yes\n";
        kvz::os::ProcessOptions o;
        // It stays in the foreground, so the signals sent later reach the receiver itself, and it
        // logs to standard output, which is the pipe. The default configuration is left aside, and
        // without MIBs and with numeric ids the output does not depend on the machine's setup. The
        // expected texts are written in that numeric form.
        o.argv = {"snmptrapd",
                  "-f",
                  "-Lo",
                  "-C",
                  "-c",
                  dir + "/snmptrapd.conf",
                  "-m",
                  "",
                  "-n",
                  "-On",
                  "udp:127.0.0.1:" + std::to_string(port_)};
        o.output = kvz::os::ProcessOptions::Output::Pipe;
        o.errorToOutput = true;
        o.inputNull = true;
        o.environment = {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir};
        child_.emplace(kvz::os::ChildProcess::start(o));
        std::string line;
        // Holds the constructor back until snmptrapd has announced itself, or until its output
        // ends. The lines read here are not kept, and the reader thread starts only afterwards, so
        // one thread at a time reads from the child.
        while (child_->readLine(line) && line.find("NET-SNMP version") == std::string::npos) {
        }
        // The lock is taken for the append alone and not while waiting for a line. Otherwise
        // stop() could not look at out_ between two traps.
        reader_.emplace([this] {
            for (std::string l; child_->readLine(l);) {
                std::lock_guard<std::mutex> lock(mutex_);
                out_ += l + "\n";
                changed_.notify_all();
            }
        });
    }
    // Needed when a test leaves early. After stop() there is no child and nothing is left to do.
    // Killing comes first: it closes the pipe, which ends the reader's loop, so the reader can
    // finish before the child is waited for.
    ~TrapReceiver() {
        if (child_) {
            child_->signal(SIGKILL);
            reader_.reset();
            child_->wait();
        }
    }
    uint16_t port() const { return port_; }
    // Stops the receiver once every one of `texts` has arrived: everything it printed.
    std::string stop(const std::vector<std::string>& texts) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Traps arrive on their own time and may still be on their way when the program has
            // ended, so the receiver stays up until all the wanted texts are there.
            kvztest::waitUntil(changed_, lock, [&] {
                for (const std::string& t : texts)
                    if (out_.find(t) == std::string::npos) return false;
                return true;
            });
        }
        // The lock was released at the end of the block above, and it has to be: the reader needs
        // it to store the last lines before it can end.
        child_->signal(SIGTERM);
        reader_.reset();
        child_->wait();
        child_.reset();
        // No lock is needed any more, since the reader has ended.
        return out_;
    }

  private:
    uint16_t port_ = 0;
    std::optional<kvz::os::ChildProcess> child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    // Declared last so that it is destroyed first: the thread uses the child, the mutex and the
    // text above.
    std::optional<kvztest::JoiningThread> reader_;
};

// The first half runs with a level that lets informational messages through, the second with ERROR
// and a wrong password. Both send to a real snmptrapd, whose printed lines are then checked.
TEST_F(ClassicRun, TrapsAtARealReceiver) {
    writeZuq({{"SRV1", TempStore::kPassword}});
    {
        TrapReceiver receiver(dir_);
        writeProfile(std::string(kServer) +
                     "SNMPTRAP 127.0.0.1 public DETAIL SNMPTRAP localhost public ERROR\n");
        const RunResult r =
            run({"-p", profile_, "-f", "version"}, {"ZOLT_TRAP_PORT=" + std::to_string(receiver.port())});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(
            r.has("ZUQ2023W: Duplicate SNMP Host entry found 'localhost'. The more verbose SNMP Host will be "
                  "used.\n"))
            << r.out;
        EXPECT_TRUE(r.has("SNMPTRAP           : host '127.0.0.1', community '********', level 'DETAIL'\n"));
        EXPECT_FALSE(r.has("'public'"));
        // Waits for the start message and the elapsed time, so the counts below look at a run that
        // was reported from start to end.
        const std::string traps = receiver.stop({"\"MsgID: ZUQ0005I\"", "\"MsgID: ZUQ0021I\""});
        const std::string e = ".1.3.6.1.4.1.32473.1.1";
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0005I\""), 1u)
            << traps;  // merged: one destination
        EXPECT_NE(traps.find(e + " Enterprise Specific Trap (1)"), std::string::npos) << traps;
        EXPECT_NE(
            traps.find(e + " = STRING: \"Kavzen for SAP R/3\"\t" + e + " = STRING: \"SID: SAP___\"\t" + e +
                       " = STRING: \"MsgID: ZUQ0005I\"\t" + e + " = STRING: \"Start of backint program at: "),
            std::string::npos)
            << traps;
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0021I\""), 1u) << traps;
    }
    {
        // An error-level destination: of the informational messages only the run's start and end; errors
        // quoting a storage-client message carry that message's id.
        TrapReceiver receiver(dir_);
        writeProfile(std::string(kServer) + "SNMPTRAP 127.0.0.1 public ERROR\n");
        writeZuq({{"SRV1", "wrong"}});
        const RunResult r =
            run({"-p", profile_, "-f", "version"}, {"ZOLT_TRAP_PORT=" + std::to_string(receiver.port())});
        EXPECT_EQ(r.status, 2) << r.out;
        // These four have to arrive before the receiver stops. The checks for messages that must
        // not come are made on all it printed up to then.
        const std::string traps = receiver.stop(
            {"\"MsgID: ZUQ0020I\"", "\"MsgID: ZUQ0018E\"", "\"MsgID: ZUQ0017E\"", "\"MsgID: QPT"});
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0005I\""), 0u)
            << traps;  // the checks failed before it
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0020I\""), 1u) << traps;
        // The elapsed time was sent at level DETAIL in the first half, but ERROR holds it back.
        // The end message ZUQ0020I still passes.
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0021I\""), 0u) << traps;
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0018E\""), 1u) << traps;
        EXPECT_EQ(kvztest::occurrences(traps, "\"MsgID: ZUQ0017E\""), 1u) << traps;
        EXPECT_TRUE(std::regex_search(traps, std::regex("\"MsgID: QPT\\d{4}E\""))) << traps;
        EXPECT_NE(traps.find("Enterprise Specific Trap (3)"), std::string::npos);
    }
}

// The trace entries of a trace file as "(level) module: text", with the folder as <dir>.
std::vector<std::string> traceEntries(const std::string& trace, const std::string& dir) {
    std::vector<std::string> out;
    // Picks level, module and text and drops what changes from run to run or with the source: a
    // line such as 10:15:30.123 [00] (001) backint.cpp [ 42]: "Server ok" becomes "(001)
    // backint.cpp: Server ok".
    const std::regex entry(
        "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[00\\] \\((\\d{3})\\) (\\S+) *\\[ *\\d+\\]: \"(.*)\"$");
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Trace files also hold headings and copied files, which do not have this form and are
        // passed over.
        if (!std::regex_match(line, m, entry)) continue;
        std::string text = m[3];
        // Replaces the folder wherever it occurs in the text. `dir` must not be empty: an empty
        // text is found again each time and the loop would not end.
        for (size_t p; (p = text.find(dir)) != std::string::npos;) text.replace(p, dir.size(), "<dir>");
        out.push_back("(" + m[1].str() + ") " + m[2].str() + ": " + text);
    }
    return out;
}

TEST_F(ClassicRun, TraceByLevel) {
    writeZuq({{"SRV1", TempStore::kPassword}});
    std::ofstream(store_.option_file(), std::ios::app) << "* PASSWORD hidden-pw\n";
    const std::regex date("\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");
    // The complete list of level 001 entries at trace level 11, in order. An entry added, dropped
    // or moved in the program has to be followed here.
    const std::vector<std::string> level1 = {
        "(001) backint.cpp: Backint call : backint -p <dir>/initSID.utl -f version -pa ********",
        "(001) backint.cpp: Environment Variable 'TEST=YES'",
        "(001) backint.cpp: env-variable SAPBACKUP not found. Disabling file_online backup.",
        "(001) backint.cpp: Para.perf_test: iDiskDoNothing = 0, iCmprDoNothing = 0, iVornDoNothing = 0, "
        "iRandomContent = 0, iTimeoutMillisec = 1000",
        "(001) storage-sessions.cpp: API Library Version = 4.2.1",
        "(001) storage-sessions.cpp: Client Option file: '<dir>/SRV1.opt' is available",
        "(001) storage-sessions.cpp: calling vlqInit() '-SERVERNAME=SRV1'",
        "(001) storage-sessions.cpp: Client Option file: '<dir>/SRV1.opt'.",
        "(001) storage-sessions.cpp: Server 'SRV1' ok",
        "(001) storage-sessions.cpp: Backup-Managementclass 'DEFAULT' available [365]",
        "(001) storage-sessions.cpp: Archive-Managementclass 'DEFAULT' available [365]",
        "(001) messages.cpp: ZUQ0005I: Start of backint program at: <date>.",
        "(001) messages.cpp: ZUQ0020I: End of backint program at: <date>.",
    };
    // An entry appears once the trace level reaches its own number: 11 shows the 001 entries, 201
    // adds those of 101 and 201, and 351 adds 301.
    for (int level : {11, 201, 351}) {
        // Each level gets its own file, so entries from one run cannot satisfy the checks of
        // another.
        const std::string trace = dir_ + "/t" + std::to_string(level) + ".trc";
        writeProfile(std::string(kServer) + "TRACE " + std::to_string(level) + " TRACEFILE " + trace + "\n");
        const RunResult r = run({"-p", profile_, "-f", "version", "-pa", TempStore::kPassword});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string text = readFile(trace);
        EXPECT_EQ(text.find(TempStore::kPassword), std::string::npos) << level;
        EXPECT_NE(text.find("Trace with level " + std::to_string(level) + " started at: "),
                  std::string::npos);
        std::vector<std::string> entries, ones;
        for (const std::string& e : traceEntries(text, dir_)) {
            entries.push_back(std::regex_replace(e, date, "<date>"));
            // The elapsed time differs from run to run and is left out of the fixed list. Other
            // entries differ just by the date, which was replaced above.
            if (entries.back().rfind("(001)", 0) == 0 &&
                entries.back().find("Elapsed time") == std::string::npos)
                ones.push_back(entries.back());
        }
        auto has = [&](const std::string& e) {
            return std::find(entries.begin(), entries.end(), e) != entries.end();
        };
        // Compared at level 11 alone, because at 351 the vlqInit entry carries a further
        // -TRACEFIle option and would not match the list.
        if (level == 11) {
            EXPECT_EQ(ones, level1);
        }
        // Comparing with the condition checks both directions: the entry must be there from level
        // 201 on and must be missing below it.
        EXPECT_EQ(has("(201) backint.cpp: found env-variable BI_CALLER as ."), level >= 201) << level;
        EXPECT_EQ(has("(101) storage-sessions.cpp: Server 'SRV1' available with 1 session configured"),
                  level >= 201);
        EXPECT_EQ(has("(301) storage-sessions.cpp: for node 'NODE1'"), level >= 351);
        EXPECT_EQ(has("(001) storage-sessions.cpp: calling vlqInit() '-SERVERNAME=SRV1 "
                      "-TRACEFIle=backint.vorn_trace'"),
                  level >= 351);
        // From 201 on the profile and the option files are copied into the trace.
        EXPECT_EQ(text.find("\nBegin of File: '" + profile_ + "'\n") != std::string::npos, level >= 201)
            << level;
        EXPECT_EQ(text.find("\nTrace ended at: ") != std::string::npos, true);
    }
}

// The password function prompts and reads with the echo off, so these tests give it a terminal and
// answer it step by step.
class ClassicPassword : public ClassicRun {
  protected:
    // Returns as soon as the child is started. The test then waits for a prompt, waits for the
    // echo to go off, types, and at last collects the status with wait().
    kvztest::TerminalChild start() {
        std::vector<std::string> argv = {CLASSIC_DRIVER, "-p", profile_, "-f", "password"};
        return kvztest::TerminalChild(argv, environment(), kvztest::TerminalChild::Mode::Terminal);
    }
};

// The password entered is checked and stored scrambled. A later server without PASSWORDREQUIRED
// ends the function with ZUQ1119W: no server after it is asked or signed on.
TEST_F(ClassicPassword, StoredScrambledAfterTheCheck) {
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "ended by SRV2" : "one server");
        // SRV2 is the server that ends the function. SRV3 stands behind it to show that the
        // function does not go on.
        writeProfile(std::string(kServer) +
                     (ended ? "SERVER SRV2 SESSIONS 1 VORNNODE NODE1 PASSWORDREQUIRED NO\n"
                              "SERVER SRV3 SESSIONS 1 VORNNODE NODE1\n"
                            : ""));
        writeZuq({{"SRV1", "old-one"}});
        auto child = start();
        ASSERT_TRUE(child.waitFor("ZUQ0034I: Enter your Vorquay-Server password:       ")) << child.output();
        // Typing before the echo is off would put the password on the screen, and the check
        // further down that the output does not contain it would fail.
        ASSERT_TRUE(child.waitForNoEcho());
        child.type(std::string(TempStore::kPassword) + "\r");
        ASSERT_TRUE(child.waitFor("ZUQ0035I: Enter your Vorquay-Server password again: ")) << child.output();
        ASSERT_TRUE(child.waitForNoEcho());
        child.type(std::string(TempStore::kPassword) + "\r");
        EXPECT_EQ(child.wait(), 0) << child.output();
        const std::string out = child.output();
        // The position is kept to show below that SRV1 was dealt with before the warning came.
        const size_t changing = out.find("ZUQ0038I: Changing password for server SRV1.");
        EXPECT_NE(changing, std::string::npos) << out;
        EXPECT_NE(out.find("ZUQ1120I: Password successfully changed for server SRV1."), std::string::npos)
            << out;
        const size_t warned = out.find("ZUQ1119W: You should set PASSWORDREQUIRED to YES");
        EXPECT_EQ(warned != std::string::npos, ended) << out;
        if (ended) {
            EXPECT_LT(changing, warned) << out;
        }
        EXPECT_EQ(out.find("server SRV3"), std::string::npos) << out;
        // Neither option file exists, so a sign-on to one of these servers would have named the
        // missing file, as ClientOptionFilesMissing shows.
        EXPECT_EQ(out.find("SRV2.opt"), std::string::npos) << out;  // neither asked nor signed on
        EXPECT_EQ(out.find("SRV3.opt"), std::string::npos) << out;
        EXPECT_EQ(out.find(TempStore::kPassword), std::string::npos);
        EXPECT_EQ(storedPassword("SRV1"), TempStore::kPassword);
        EXPECT_EQ(readFile(zuq_).find(TempStore::kPassword), std::string::npos);  // scrambled
    }
}

TEST_F(ClassicPassword, MismatchesOrAWrongPasswordLeaveTheFile) {
    writeProfile(kServer);
    writeZuq({{"SRV1", "old-one"}});
    const std::string before = readFile(zuq_);
    {
        auto child = start();
        // Three pairs that do not match use up the attempts, and the function then ends with
        // ZUQ0037I and status 2.
        for (int round = 1; round <= 3; ++round) {
            // The round is the number of times the prompt must have appeared. Without it, the
            // prompt of an earlier round would satisfy the wait at once.
            ASSERT_TRUE(child.waitFor("password:       ", kvztest::kHangGuard, static_cast<size_t>(round)));
            ASSERT_TRUE(child.waitForNoEcho());
            child.type("first\r");
            ASSERT_TRUE(child.waitFor("again: ", kvztest::kHangGuard, static_cast<size_t>(round)));
            ASSERT_TRUE(child.waitForNoEcho());
            child.type("second\r");
        }
        EXPECT_EQ(child.wait(), 2) << child.output();
        EXPECT_NE(child.output().find("ZUQ0036I: The password entry does not match, please try again."),
                  std::string::npos);
        EXPECT_NE(child.output().find("ZUQ0037I: No password entered."), std::string::npos);
        EXPECT_EQ(readFile(zuq_), before);
    }
    {
        // Here both entries agree but the server refuses the password. It is tried before it is
        // stored, so the file keeps its old content.
        auto child = start();
        ASSERT_TRUE(child.waitFor("password:       "));
        ASSERT_TRUE(child.waitForNoEcho());
        child.type("not-the-one\r");
        ASSERT_TRUE(child.waitFor("again: "));
        ASSERT_TRUE(child.waitForNoEcho());
        child.type("not-the-one\r");
        EXPECT_EQ(child.wait(), 2) << child.output();
        EXPECT_NE(child.output().find("ZUQ0018E"), std::string::npos) << child.output();
        EXPECT_EQ(readFile(zuq_), before);
    }
}

// Marks a file read-only for as long as it lives: its mode, and for root, whom the mode does not
// bind, the immutable flag. bound() tells whether either holds for this process.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string& path) : path_(path) {
        ::chmod(path_.c_str(), 0400);
        // For an ordinary user the mode set above is enough.
        if (::geteuid() != 0) {
            bound_ = true;
            return;
        }
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Setting the flag can be refused, for instance by a file system without such flags.
            // Then bound_ stays false and the test can skip itself.
            immutable_ = bound_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ReadOnlyFile() {
        // The flag has to go before the mode is restored, because Linux refuses to change the mode
        // of an immutable file or to delete it.
        if (immutable_) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        ::chmod(path_.c_str(), 0600);
    }
    // A copy would lift the protection when it is destroyed, while the original still counts on
    // it.
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool bound() const { return bound_; }

  private:
    std::string path_;
    bool bound_ = false, immutable_ = false;
};

// A configuration file that cannot be written: the new password is not stored, so the function
// fails without claiming the change; another function keeps its result but warns.
TEST_F(ClassicPassword, AConfigurationFileThatCannotBeWrittenFailsThePasswordFunction) {
    writeProfile(kServer);
    writeZuq({{"SRV1", "old-one"}});
    const std::string before = readFile(zuq_);
    {
        // Protects the file until the end of this block, so both the password run and the version
        // run meet it.
        ReadOnlyFile readOnly(zuq_);
        if (!readOnly.bound()) GTEST_SKIP() << "no way to make a file read-only for root here";
        auto child = start();
        ASSERT_TRUE(child.waitFor("password:       ")) << child.output();
        ASSERT_TRUE(child.waitForNoEcho());
        child.type(std::string(TempStore::kPassword) + "\r");
        ASSERT_TRUE(child.waitFor("again: ")) << child.output();
        ASSERT_TRUE(child.waitForNoEcho());
        child.type(std::string(TempStore::kPassword) + "\r");
        EXPECT_EQ(child.wait(), 2) << child.output();
        const std::string out = child.output();
        EXPECT_NE(out.find("ZUQ0052W: There is something wrong with your CONFIG_FILE '" + zuq_ + "'."),
                  std::string::npos)
            << out;
        // The new password passed the check at the server but was not stored, so success must not
        // be reported.
        EXPECT_EQ(out.find("ZUQ1120I"), std::string::npos) << out;
        EXPECT_EQ(readFile(zuq_), before);

        const RunResult v = run({"-p", profile_, "-f", "version", "-pa", TempStore::kPassword});
        // Status 1 and not 2: the version run did its work and the password from the command line
        // was accepted, but it could not be written to the file.
        EXPECT_EQ(v.status, 1) << v.out;
        EXPECT_TRUE(v.has("ZUQ0052W: There is something wrong with your CONFIG_FILE '" + zuq_ + "'.\n"))
            << v.out;
        EXPECT_EQ(readFile(zuq_), before);
    }
    // No temporary file is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("initSID.zuq."), std::string::npos) << e.path();
}

// No prompt is expected, so run() with its null input is enough. The first server already ends the
// function with the warning, and this still counts as success.
TEST_F(ClassicPassword, NoPasswordRequiredAsksNothing) {
    writeProfile("SERVER SRV1 SESSIONS 1 VORNNODE NODE1 PASSWORDREQUIRED NO\nSERVER SRV2 SESSIONS 1\n");
    writeZuq({{"SRV1", "old-one"}});
    const RunResult r = run({"-p", profile_, "-f", "password"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        r.has("ZUQ1119W: You should set PASSWORDREQUIRED to YES if you want to change the password !\n"));
    EXPECT_FALSE(r.has("ZUQ0034I"));
}

}  // namespace
