// qx4uext2 run as a child process: its exit code and what its log holds for the calls and settings
// that decide the code before any request reaches datamover.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/os/file-util.h"
#include "tests/support/temp-dir.h"

namespace {

// A KVZ_BIN_DIR that is set but empty counts as unset, since it would otherwise give the path
// "/qx4uext2". Without it the program is expected beside the running test executable, whose
// location comes from /proc/self/exe.
std::string program() {
    if (const char* d = std::getenv("KVZ_BIN_DIR"); d != nullptr && *d != '\0')
        return std::string(d) + "/qx4uext2";
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qx4uext2";
}

// Runs qx4uext2 with `args` and exactly the environment `env` (no other variable), its standard
// output and error going to `console`: its exit code.
int runUserExit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& console) {
    // argv and envp hold bare pointers into these strings, so both vectors must be complete before
    // the first data() call. Adding a string later could move the others and leave the pointers
    // dangling.
    std::vector<std::string> argStrings{program()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(a.data());
    for (std::string& e : envStrings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // All allocation is done before the fork, so the child only opens, duplicates and executes. It
    // leaves by _exit, because a normal exit would flush the test's own buffered output a second
    // time.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC makes the file hold the output of the latest run alone. O_CLOEXEC closes this
        // descriptor at the exec, while the copies made by dup2 stay open as 1 and 2.
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // 126 (no console file) and 127 (exec failed) differ from 0, 16 and 20, the codes the
        // tests expect, so a failed start cannot pass for an answer of the program.
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal returns -1 and is repeated, since status is not filled in
    // until the wait succeeds.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Death by a signal is reported as in a shell: signal 11 gives 128 + 11 = 139, which no test
    // expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The text of every file in `dir` whose name begins with `prefix`.
std::string filesText(const std::string& dir, const std::string& prefix) {
    std::string all;
    // Files are joined in whatever order the directory gives them, so callers may search the text
    // but not rely on the order of files. A file that cannot be read adds nothing, and a missing
    // directory throws.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            all += kvz::os::readWholeFile(e.path().string()).value_or("");
    return all;
}

// Gives each test its own directory tree and builds the arguments, profile and environment that
// point into it. A test calls environment() first, which writes the profile, and then run(); logs
// and console are read afterwards.
class ExitCodes : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"logs", "arch", "uelog", "temp", "diag"})
            std::filesystem::create_directories(path(d));
        // The one log on disk. Requests for S0000009.LOG therefore find nothing to archive and end
        // with a warning and code 0, while requests for this one go on to the settings that
        // datamover needs.
        std::ofstream(path("logs/S0000002.LOG")) << "log\n";
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
        return runUserExit(args, env, path("console"));
    }
    std::string console() const { return kvz::os::readWholeFile(path("console")).value_or(""); }
    // `extra` comes last, so it can add a keyword or repeat one from above. A repeated keyword
    // raises 8934W and the later value is the one used, which is how tests redirect
    // LOG_USEREXIT_LOGPATH.
    std::string section(const std::string& extra = "") const {
        return "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH " + path("arch") +
               "\nLOG_USEREXIT_LOGPATH " + path("uelog") + "\nLOG_TRACE DETAIL\n" + extra;
    }
    // A complete call with all seven required options. The database and node must stay equal to
    // LOG_DB_NAME and LOG_DB_NODE in section(), or the profile would hold no section for the call.
    std::vector<std::string> call(const std::string& request, const std::string& log) const {
        return {"-OSLINUX",           "-RL1",     "-RQ" + request, "-DBSAMPLE", "-NNNODE0000",
                "-LP" + path("logs"), "-LN" + log};
    }
    // Writes the profile as a side effect, so a second call replaces what the first wrote.
    // ZUQ_CATALOG names a file that does not exist, and ZOLT_PROFILE is absent, which stops an
    // archive of an existing log with code 16.
    std::map<std::string, std::string> environment(const std::string& profileText) const {
        std::ofstream(path("uext.ini")) << profileText;
        return {{"PATH", "/usr/bin:/bin"},
                {"QX4_UEXT2_PROFILE", path("uext.ini")},
                {"QX4_DIAGPATH", path("diag")},
                {"TEMP", path("temp")},
                {"ZUQ_CATALOG", path("no-catalog")}};
    }

    kvztest::TempDir dir_;
};

TEST_F(ExitCodes, CallsAndSettingsDecideTheCodeAndTheLogSaysWhy) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string profile;
        std::map<std::string, std::string> envChanges;  // an empty value removes the variable
        int code;
        // This is "uelog" once the profile has supplied a usable log path, and "temp", the
        // directory in TEMP, when the arguments or the profile fail before that.
        std::string logDir;  // where the log lands
        std::vector<std::string> inLog;
    };
    const std::vector<std::string> archiveMissing = call("ARCHIVE", "S0000009.LOG");
    // Code 20 means the call or profile was refused, 16 that the request lacked a setting, and 0
    // that it ran, if only to warn. The "log path missing" row expects 8934W beside 8924E because
    // its extra line also repeats a keyword.
    const Case cases[] = {
        {"no arguments",
         {},
         section(),
         {},
         20,
         "temp",
         {"8913E", "-OS-RL-RQ-DB-NN-LP-LN", "Calling format", "Call was:"}},
        {"second argument refused",
         {"-OSLINUX", "-RQSTORE", "-DBSAMPLE"},
         section(),
         {},
         20,
         "temp",
         {"8912E", "-OSLINUX -RQSTORE ..."}},
        {"profile variable unset",
         archiveMissing,
         section(),
         {{"QX4_UEXT2_PROFILE", ""}},
         20,
         "temp",
         {"8950E", "QX4_UEXT2_PROFILE", "LOG_USEREXIT_LOGPATH missing"}},
        {"profile error", archiveMissing, section("LOG_KEEP 3\n"), {}, 20, "uelog", {"8931E", "LOG_KEEP"}},
        {"profile warning only: the request runs",
         archiveMissing,
         section("LOG_TRACE YES\n"),
         {},
         0,
         "uelog",
         {"8934W", "8925W", "return code 0"}},
        {"log path missing: the default directory",
         archiveMissing,
         section("LOG_USEREXIT_LOGPATH " + path("no/such") + "\n"),
         {},
         20,
         "temp",
         {"8924E", "8934W"}},
        {"retrieve without the recovery-log directory",
         call("RETRIEVE", "S0000002.LOG"),
         section(),
         {{"QX4_DIAGPATH", ""}},
         16,
         "uelog",
         {"8950E", "QX4_DIAGPATH", "return code 16"}},
        {"archive without datamover's profile",
         call("ARCHIVE", "S0000002.LOG"),
         section(),
         {{"ZOLT_PROFILE", ""}},
         16,
         "uelog",
         {"8950E", "ZOLT_PROFILE", "return code 16"}},
        {"catalog missing", archiveMissing, section(), {}, 0, "uelog", {"8908W"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both log directories start empty for each case, so a message left by an earlier one
        // cannot satisfy this one's expectations.
        std::filesystem::remove_all(path("uelog"));
        std::filesystem::remove_all(path("temp"));
        std::filesystem::create_directories(path("uelog"));
        std::filesystem::create_directories(path("temp"));
        auto env = environment(c.profile);
        for (const auto& [name, value] : c.envChanges) {
            if (value.empty())
                env.erase(name);
            else
                env[name] = value;
        }
        EXPECT_EQ(run(c.args, env), c.code);
        const std::string log = filesText(path(c.logDir), "qx4uext2.log");
        for (const std::string& text : c.inLog)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        // No case may leave a copy behind, not even those naming a log that exists.
        EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
        EXPECT_EQ(console(), "");
    }
}

TEST_F(ExitCodes, CatalogVersionIsChecked) {
    // Both entries must fit: 3206 with build_0_151_G is accepted, while a different value in
    // either one brings the warning.
    struct Case {
        std::string catalog;
        bool warned;
    } cases[] = {
        {"2\t3206\n3\tbuild_0_151_G\n", false},
        {"2\t3206\n3\tbuild_0_152_G\n", true},
        {"2\t9999\n3\tbuild_0_151_G\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.catalog);
        std::filesystem::remove_all(path("uelog"));
        std::filesystem::create_directories(path("uelog"));
        std::ofstream(path("catalog")) << c.catalog;
        auto env = environment(section());
        env["ZUQ_CATALOG"] = path("catalog");
        // The code stays 0 in all three cases, so an unsuitable catalog is a warning and does not
        // stop the request.
        EXPECT_EQ(run(call("ARCHIVE", "S0000009.LOG"), env), 0);
        const std::string log = filesText(path("uelog"), "qx4uext2.log");
        // 8908W reports a missing catalog. This one exists, so it must not appear even when the
        // version is wrong.
        EXPECT_EQ(log.find("8908W"), std::string::npos) << log;
        if (c.warned) {
            // The catalog is unloaded: built-in texts from then on.
            EXPECT_NE(
                log.find("QZW8907W:  WARNING: The installed message catalog has an incompatible version "
                         "[3.2.0.6]"),
                std::string::npos)
                << log;
            EXPECT_NE(log.find("File " + path("logs/S0000009.LOG") + " was not found"), std::string::npos)
                << log;
            EXPECT_NE(console().find("wrong message catalog"), std::string::npos) << console();
        } else {
            // The catalog holds no text of the user exit's messages: identifiers alone.
            EXPECT_EQ(log.find("8907W"), std::string::npos) << log;
            EXPECT_NE(log.find("QZW8925W"), std::string::npos) << log;
            EXPECT_EQ(log.find("was not found"), std::string::npos) << log;
            EXPECT_EQ(console(), "");
        }
    }
}

// The log directory named in the profile is a file: the log cannot be opened there.
TEST_F(ExitCodes, EmergencyLogOnlyRunsNoRequestAndNoLogAtAllWritesNothing) {
    std::ofstream(path("not-a-dir")) << "";
    const auto env = environment(section("LOG_USEREXIT_LOGPATH " + path("not-a-dir") + "\n"));
    const auto args = call("ARCHIVE", "S0000002.LOG");
    // S0000002.LOG exists, so the 16 comes from the log that could not be opened and not from a
    // missing file.
    EXPECT_EQ(run(args, env), 16);
    const std::string emergency = kvz::os::readWholeFile(path("temp/qx4uext2_emergency.log")).value_or("");
    EXPECT_NE(emergency.find("8904I"), std::string::npos) << emergency;
    EXPECT_NE(emergency.find("return code 16"), std::string::npos) << emergency;
    EXPECT_EQ(emergency.find("8925W"), std::string::npos) << emergency;
    EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
    // Appended to by every run.
    EXPECT_EQ(run(args, env), 16);
    const std::string twice = kvz::os::readWholeFile(path("temp/qx4uext2_emergency.log")).value_or("");
    EXPECT_GT(twice.size(), emergency.size());
    // The first run's text must still be the beginning of the file, which shows that the second
    // run added to it and did not rewrite it.
    EXPECT_EQ(twice.rfind(emergency, 0), 0u);

    // The emergency log is no regular file: nothing at all can be written.
    std::filesystem::remove(path("temp/qx4uext2_emergency.log"));
    // A directory under that name makes opening it for writing fail for any user, root included.
    std::filesystem::create_directory(path("temp/qx4uext2_emergency.log"));
    EXPECT_EQ(run(args, env), 16);
    EXPECT_TRUE(std::filesystem::is_empty(path("temp/qx4uext2_emergency.log")));
    // The fallback "x" makes an unreadable file fail the check, where "" would look like an
    // untouched one.
    EXPECT_EQ(kvz::os::readWholeFile(path("not-a-dir")).value_or("x"), "");
    EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path("temp")))
        names.push_back(e.path().filename());
    // No substitute file under another name may appear in the temporary directory either.
    EXPECT_EQ(names, std::vector<std::string>{"qx4uext2_emergency.log"});
}

TEST_F(ExitCodes, PasswordOptionReachesNeitherLogNorTrace) {
    auto args = call("ARCHIVE", "S0000009.LOG");
    args.push_back("-APsecret-pw");
    EXPECT_EQ(run(args, environment(section())), 0);
    args.push_back("-XX");  // a refused argument after it: the call text shows it masked
    // This run is refused, yet the check below looks for its call text in uelog: with database and
    // node given, the profile's log directory is still used.
    EXPECT_EQ(run(args, environment(section())), 20);
    const std::string log = filesText(path("uelog"), "qx4uext2.log");
    const std::string trace = filesText(path("uelog"), "qx4uext2.trace");
    EXPECT_NE(log.find("8925W"), std::string::npos) << log;
    // The mask is eight asterisks for a password of nine characters, so it does not show the
    // length. The text ends with "..." after the refused argument.
    EXPECT_NE(log.find("-LNS0000009.LOG -AP******** -XX ..."), std::string::npos) << log;
    // Without this check an absent trace would let the search for the password pass without
    // testing anything.
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ((log + trace).find("secret"), std::string::npos);
}

}  // namespace
