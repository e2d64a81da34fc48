// Test support: an instance of the simulated database whose medium is the real libkvzqx4.so on a
// real kestel -console with its store. start() runs the service and the password job (datamover
// with the node's password), so that the library's runs sign on; qx4() runs the qx4 program with
// the instance, the service's client environment, the diagnostics and temporary folders, and the
// user-exit stand-in (its vault in the folder). Header only; the program depends on kestel,
// vrqadm, datamover, kvzqx4, qx4 and qx4uext2_standin.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "tests/support/kestel-process.h"

extern char** environ;

namespace kvztest {

class Qx4Instance {
  public:
    struct Result {
        int code = -1;
        std::string output;
    };

    // `storeOptions` go to the store's `vrqadm create` (--max-txn-objects N).
    explicit Qx4Instance(int sessions = 4, const std::vector<std::string>& storeOptions = {})
        : kestel_(storeOptions), sessions_(sessions) {
        for (const std::string& d : {home(), diag(), temp(), vault()}) std::filesystem::create_directories(d);
    }

    KestelProcess& kestel() { return kestel_; }
    std::string home() const { return kestel_.file("qx4home"); }
    std::string diag() const { return kestel_.file("diag"); }
    std::string temp() const { return kestel_.file("temp"); }
    std::string vault() const { return kestel_.file("vault"); }
    std::string dbFolder(const std::string& alias = "SAMPLE") const { return home() + "/inst1/" + alias; }
    // What the library's runs logged into the diagnostics folder so far (its kvzqx4_log files).
    std::string libraryLogs() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(diag())) {
            if (e.path().filename().string().rfind("kvzqx4_log", 0) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    static std::string libDir() {
        const char* d = std::getenv("KVZ_LIB_DIR");
        return d ? d : Store::binDir() + "/../lib";
    }

    // The service with a profile of the sessions, and the node's password in its configuration;
    // `serviceEnvironment` goes to the service (serviceEnvironment() for one that runs the database
    // itself, as its application-server jobs do).
    void start(const std::vector<std::string>& serviceEnvironment = {}) {
        kestel_.writeProfile("", sessions_);
        kestel_.start(1, serviceEnvironment);
        std::ofstream(kestel_.file("pw")) << KestelProcess::kPassword << "\n";
        const int code = runWithInput(
            {KestelProcess::program("datamover"), "-p", kestel_.profile(), "-c", "-f", "password"},
            kestel_.clientEnvironment(), kestel_.file("pw"), kestel_.file("password.out"));
        if (code > 1) throw std::runtime_error("the password job failed: " + std::to_string(code));
    }

    // What the service needs to run the instance's database in its own process: the instance's
    // folders and user exit, the profile, and the test programs (checkdb) on PATH. QX4INSTANCE
    // only when `instance` is given ("" sets it empty).
    std::vector<std::string> serviceEnvironment(const std::optional<std::string>& instance = "inst1") const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> env = {"QX4_HOME=" + home(),
                                        "QX4_DIAGPATH=" + diag(),
                                        "TEMP=" + temp(),
                                        "QX4_USEREXIT=" + KestelProcess::program("qx4uext2_standin"),
                                        "KVZ_USEREXIT_VAULT=" + vault(),
                                        "ZOLT_PROFILE=" + kestel_.profile(),
                                        "PATH=" + Store::binDir() + ":" + (path ? path : "/usr/bin:/bin")};
        if (instance) env.push_back("QX4INSTANCE=" + *instance);
        return env;
    }

    // Runs argv with the environment entries added, standard input from a file, output to a file.
    static int runWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& add,
                            const std::string& input, const std::string& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const std::string& a : add)
                replaced = replaced || a.substr(0, a.find('=')) == entry.substr(0, entry.find('='));
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), add.begin(), add.end());
        std::vector<char*> envp, args;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = argv;
        for (std::string& x : a) args.push_back(x.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return 127;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = kestel_.clientEnvironment();
        env.insert(env.end(), {"QX4_HOME=" + home(), "QX4INSTANCE=inst1", "QX4_DIAGPATH=" + diag(),
                               "TEMP=" + temp(), "QX4_VENDOR_LIB=" + libDir() + "/libkvzqx4.so",
                               "QX4_USEREXIT=" + KestelProcess::program("qx4uext2_standin"),
                               "KVZ_USEREXIT_VAULT=" + vault()});
        return env;
    }

    Result qx4(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) const {
        kvz::os::ProcessOptions o = qx4Options(args, extraEnv);
        o.output = kvz::os::ProcessOptions::Output::Pipe;
        auto child = kvz::os::ChildProcess::start(o);
        Result r;
        r.output = child.readAll();
        r.code = child.wait();
        return r;
    }
    // The same started and left running, its output into `outputFile`, leading a process group of
    // its own (child-end.h ends it).
    kvz::os::ChildProcess startQx4(const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv,
                                   const std::string& outputFile) const {
        kvz::os::ProcessOptions o = qx4Options(args, extraEnv);
        o.output = kvz::os::ProcessOptions::Output::File;
        o.outputFile = outputFile;
        o.ownProcessGroup = true;
        return kvz::os::ChildProcess::start(o);
    }

    // The time stamp a successful backup printed.
    static std::string timestampOf(const std::string& output) {
        const std::string key = "image is: ";
        const size_t at = output.find(key);
        return at == std::string::npos ? "" : output.substr(at + key.size(), 14);
    }

  private:
    kvz::os::ProcessOptions qx4Options(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extraEnv) const {
        kvz::os::ProcessOptions o;
        o.argv = {KestelProcess::program("qx4")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.errorToOutput = true;
        o.inputNull = true;
        // An entry of extraEnv takes the place of the instance's entry of that name (QX4INSTANCE, say).
        for (const std::string& e : environment()) {
            const std::string name = e.substr(0, e.find('='));
            bool replaced = false;
            for (const std::string& x : extraEnv) replaced = replaced || x.substr(0, x.find('=')) == name;
            if (!replaced) o.environment.push_back(e);
        }
        o.environment.insert(o.environment.end(), extraEnv.begin(), extraEnv.end());
        return o;
    }

    KestelProcess kestel_;
    int sessions_;
};

}  // namespace kvztest
