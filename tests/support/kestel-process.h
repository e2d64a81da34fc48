// Test support: the real service kestel in console mode on a free loopback port, with a store of
// the embedded storage server and a profile, for end-to-end tests.
//
// The folder holds the store (server SRV1 in SRV1.opt, node NODE1 with kPassword, management class
// SAPMC as the default), the registry file, the service's working directory and its output
// (kestel.out), and whatever the test writes there (profiles, lists). start() runs kestel and
// waits (bounded) until it listens on its port and accepts connections; stop() interrupts it and waits
// (bounded) for its end; the destructor stops it, kills what is left in its process groups and removes the
// folder. clientEnvironment() gives what a client of the
// service (datamover, a test host) needs: KESTEL_PORT, ZOLT_PROFILE, VLQI_CONFIG, TMP.
// Header only; the test program links platform_os and depends on kestel and vrqadm.
#pragma once

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/socket.h"
#include "tests/support/child-end.h"
#include "tests/support/store.h"
#include "tests/support/wait.h"

namespace kvztest {

class KestelProcess {
  public:
    static constexpr const char* kServer = "SRV1";
    static constexpr const char* kNode = "NODE1";
    static constexpr const char* kPassword = "Pa55-word";
    static constexpr const char* kClass = "SAPMC";

    // `createOptions` go to the store's `vrqadm create` (--max-txn-objects N).
    explicit KestelProcess(const std::vector<std::string>& createOptions = {})
        : store_(createOptions, kServer, "SRV1.opt") {
        store_.addNode(kNode, kPassword);
        store_.admin({"define-mc", "--store", store_.storeDir(), "--name", kClass, "--default"});
        std::filesystem::create_directories(workDir());
    }
    ~KestelProcess() {
        try {
            stop();
        } catch (...) {
        }
        for (const pid_t leader : groups_) killGroup(leader);
    }
    KestelProcess(const KestelProcess&) = delete;
    KestelProcess& operator=(const KestelProcess&) = delete;

    static std::string kestel() { return Store::binDir() + "/kestel"; }
    static std::string program(const std::string& name) { return Store::binDir() + "/" + name; }

    const Store& store() const { return store_; }
    const std::string& folder() const { return store_.folder(); }
    std::string file(const std::string& name) const { return folder() + "/" + name; }
    std::string workDir() const { return file("kestel-dir"); }
    std::string profile() const { return file("initQX4.utl"); }
    uint16_t port() const { return port_; }

    // The profile the service reads for the run (ZOLT_PROFILE of the clients): the job's session
    // limit, the server with its sessions, node and management class, an empty configuration file,
    // and the lines given. `path` names another profile of the same service (a client's -p).
    void writeProfile(const std::string& extraLines = "", int sessions = 1,
                      const std::string& path = "") const {
        std::ofstream(file("initQX4.bki"), std::ios::app).close();
        std::ofstream out(path.empty() ? profile() : path);
        out << "MAX_SESSIONS " << sessions << "\n"
            << "SERVER " << kServer << "\n"
            << "SESSIONS " << sessions << "\n"
            << "VORNNODE " << kNode << "\n"
            << "BRBACKUPMGTCLASS " << kClass << "\n"
            << "BRARCHIVEMGTCLASS " << kClass << "\n"
            << "CONFIG_FILE " << file("initQX4.bki") << "\n"
            << extraLines;
    }

    // Starts kestel -console on a free port, announcing itself to the tools port given, with the
    // environment entries added (each replacing a default of its name, KVZ_REGISTRY say); throws
    // when it does not accept within the hang guard.
    void start(uint16_t toolsPort = 1, const std::vector<std::string>& environment = {}) {
        if (child_) return;
        port_ = freePort();
        child_.emplace(launch(port_, toolsPort, environment, file("kestel.out")));
    }

    // Another service of the same host: kestel -console on a free port of its own, with this
    // one's registry file, store and folders (its output in kestel-<n>.out, n from 2); stopped by
    // stop(). Its port, for clientEnvironment(port); throws when it does not accept within the hang guard.
    uint16_t startAnother(uint16_t toolsPort = 1, const std::vector<std::string>& environment = {}) {
        uint16_t port = freePort();
        const std::string out = file("kestel-" + std::to_string(others_.size() + 2) + ".out");
        others_.push_back(launch(port, toolsPort, environment, out));
        return port;
    }

    // Interrupts kestel and waits for its end (killed after the hang guard): its exit code, none
    // when it was not running or had to be killed.
    std::optional<int> stop() {
        for (kvz::os::ChildProcess& other : others_) endChild(other, SIGINT, true);
        others_.clear();
        if (!child_) return std::nullopt;
        const std::optional<int> code = endChild(*child_, SIGINT, true);
        child_.reset();
        return code;
    }
    // Interrupts kestel and waits at most timeoutMs for its end: its exit code, or none when it
    // did not end in time (it is killed then) or was not running.
    std::optional<int> stopWithin(int timeoutMs) {
        if (!child_) return std::nullopt;
        const std::optional<int> code = endChild(*child_, SIGINT, true, std::chrono::milliseconds(timeoutMs));
        child_.reset();
        return code;
    }
    // Ends kestel with the signal at once (SIGKILL: a service that is lost) and reaps it.
    void kill(int signalNumber) {
        if (!child_) return;
        endChild(*child_, signalNumber, true);
        child_.reset();
    }
    bool running() { return child_ && !child_->tryWait(); }

    // What kestel printed so far.
    std::string output() const {
        std::ifstream in(file("kestel.out"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // "NAME=value" entries for a client of this service.
    std::vector<std::string> clientEnvironment() const { return clientEnvironment(port_); }
    // The same for the service on `port` (one started by startAnother).
    std::vector<std::string> clientEnvironment(uint16_t port) const {
        return {"KESTEL_PORT=" + std::to_string(port), "ZOLT_PROFILE=" + profile(),
                "VLQI_CONFIG=" + store_.optionFile(), "TMP=" + folder()};
    }

    // How start() runs kestel -console on `port`: its arguments and environment (in the service's
    // working directory), for a test that starts the service its own way.
    kvz::os::ProcessOptions serviceCommand(uint16_t port, uint16_t toolsPort = 1,
                                           const std::vector<std::string>& environment = {}) const {
        kvz::os::ProcessOptions options;
        options.argv = {
            kestel(), "-console", "-p", std::to_string(port), "127.0.0.1", std::to_string(toolsPort)};
        options.environment = {"KVZ_REGISTRY=" + file("registry.reg"), "KVZ_UNIT_DIR=" + file("units"),
                               "TMP=" + folder(), "VLQI_CONFIG=" + store_.optionFile()};
        // An entry given replaces the default of its name (another registry folder, say).
        for (const std::string& entry : environment)
            std::erase_if(options.environment, [&](const std::string& e) {
                return e.substr(0, e.find('=')) == entry.substr(0, entry.find('='));
            });
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        return options;
    }

    static uint16_t freePort() {
        kvz::os::Socket probe = kvz::os::Socket::listen("127.0.0.1", 0);
        return probe.localAddress().port();
    }

  private:
    // Whether the process `pid` (or one below it) holds a socket listening on `port`: a free port
    // taken by another test's program between freePort() and the service's bind is told apart.
    static bool listensOn(pid_t pid, uint16_t port) {
        std::set<std::string> sockets;  // "socket:[inode]" of every listener on the port
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // the header
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                    timeout >> inode;
                const size_t colon = local.rfind(':');
                if (state != "0A" || colon == std::string::npos) continue;
                if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                    sockets.insert("socket:[" + inode + "]");
            }
        }
        if (sockets.empty()) return false;
        std::vector<pid_t> tree{pid};
        for (size_t i = 0; i < tree.size(); ++i) {
            const std::string proc = "/proc/" + std::to_string(tree[i]);
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
                const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
                if (!error && sockets.count(target.string())) return true;
            }
            for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
                std::ifstream children(task.path() / "children");
                for (pid_t child = 0; children >> child;) tree.push_back(child);
            }
        }
        return false;
    }

    // kestel -console on `port`, in the service's working directory, once it listens there. A
    // service that ended before (the port another program's since freePort(), say) is started
    // again on another free port, a few times; `port` is the one it listens on.
    kvz::os::ChildProcess launch(uint16_t& port, uint16_t toolsPort,
                                 const std::vector<std::string>& environment, const std::string& outputFile) {
        for (int attempt = 1;; ++attempt) {
            kvz::os::ProcessOptions options = serviceCommand(port, toolsPort, environment);
            options.output = kvz::os::ProcessOptions::Output::File;
            options.outputFile = outputFile;
            options.errorToOutput = true;
            options.inputNull = true;
            options.ownProcessGroup = true;
            const std::filesystem::path previous = std::filesystem::current_path();
            std::filesystem::current_path(workDir());  // the service's own files land there
            std::optional<kvz::os::ChildProcess> child;
            try {
                child.emplace(kvz::os::ChildProcess::start(options));
            } catch (...) {
                std::filesystem::current_path(previous);
                throw;
            }
            std::filesystem::current_path(previous);
            bool listens = false;
            waitUntil([&] {
                if (child->tryWait()) return true;
                if (!listensOn(child->pid(), port)) return false;
                try {
                    kvz::os::Socket::connect("127.0.0.1", port);  // it accepts, as before
                    return listens = true;
                } catch (const kvz::os::SocketError&) {
                    return false;
                }
            });
            groups_.push_back(child->pid());
            if (listens) return std::move(*child);
            endChild(*child, SIGINT, true);
            if (attempt < 4) {
                port = freePort();
                continue;
            }
            std::ifstream in(outputFile);
            std::stringstream text;
            text << in.rdbuf();
            throw std::runtime_error("kestel did not accept connections: " + text.str());
        }
    }

    Store store_;
    uint16_t port_ = 0;
    std::optional<kvz::os::ChildProcess> child_;
    std::vector<kvz::os::ChildProcess> others_;
    std::vector<pid_t> groups_;  // of every kestel started, killed by the destructor
};

}  // namespace kvztest
