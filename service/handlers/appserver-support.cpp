/*
 * Runs datamover for a request and keeps a process-wide record of the children and temporary lists
 * in use, so that the stop can end them from another thread. A request makes its lists, passes
 * them to the run, which blocks until the child has ended, and then removes them. One mutex guards
 * the record; once its ended mark is set, neither lists nor children are added. The remaining
 * functions look up settings and read the lists line by line.
 */
#include "service/handlers/appserver-support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/os/process.h"
#include "platform/os/registry.h"
#include "platform/os/temp-files.h"
#include "service/core/path-parts.h"
#include "service/core/service-settings.h"
#include "service/core/service-state.h"

namespace kestel {

int32_t getRegistryValue(const std::string& key, const std::string& name, std::string& out) {
    try {
        std::optional<std::string> value = kvz::os::Registry::standard().text(key, name);
        if (!value) return 2;
        // Appended, so a caller wanting the value alone passes an empty string.
        out += *value;
        return 0;
    } catch (const std::exception&) {
        // A registry failure looks the same to the caller as a missing value.
        return 2;
    }
}

std::string serviceFolder() {
    std::string image;
    if (getRegistryValue(serviceKeyPath(), "ImagePath", image) == 0 && image.find('/') != std::string::npos)
        return directoryOfPath(image);
    // Reached when ImagePath is missing or has no "/"; if the link cannot be read either, the
    // current directory serves.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

namespace {

// The children and lists of the requests in progress. A child stays here until its job has reaped
// it, so a signal never reaches a process that took over its number; one marked exited has ended
// and waits to be reaped. Left alive at exit: jobs given up may still use it then.
struct Runs {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<pid_t, bool> children;  // pid, exited
    std::set<std::string> lists;
    bool ended = false;

    static Runs& get() {
        static Runs* runs = new Runs;
        return *runs;
    }
    // Removes the list once, whoever comes first.
    void removeList(const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (lists.erase(path) != 0) ::unlink(path.c_str());
        }
        // Wakes endAppServerRuns, which may be waiting for the lists to run out.
        changed.notify_all();
    }
    // The caller holds the mutex, so no child can be marked or reaped between the test and the
    // kill.
    void signalRunning(int signalNumber) {
        for (const auto& [pid, exited] : children)
            if (!exited) ::kill(pid, signalNumber);
    }
};

}  // namespace

AppServerLists::AppServerLists() {
    Runs& runs = Runs::get();
    try {
        std::lock_guard<std::mutex> lock(runs.mutex);
        if (runs.ended) throw std::runtime_error("the service is stopping");
        const std::string folder = kvz::os::temporaryDirectory();
        input_ = kvz::os::createTemporaryFile(folder, "kvzor");
        // Recorded at once, so that a failure on the second list still removes the first.
        runs.lists.insert(input_);
        output_ = kvz::os::createTemporaryFile(folder, "kvzor");
        runs.lists.insert(output_);
    } catch (const std::exception& e) {
        std::cerr << "application-server job: " << e.what() << std::endl;
        // The try block has released the mutex by now; removeList locks it again.
        remove();
    }
}

AppServerLists::~AppServerLists() {
    remove();
}

void AppServerLists::remove() {
    if (!input_.empty()) Runs::get().removeList(input_);
    if (!output_.empty()) Runs::get().removeList(output_);
    input_.clear();
    output_.clear();
}

int runDatamover(const std::string& function, const AppServerLists& lists) {
    kvz::os::ProcessOptions options;
    options.argv = {"datamover",   "-p",          serviceFolder() + "/initORQ.utl",
                    "-f",          function,      "-i",
                    lists.input(), "-m",          "data",
                    "-o",          lists.output()};
    options.inputNull = true;
    options.environment = {"KESTEL_PORT=" + std::to_string(serviceState().servicePort)};
    Runs& runs = Runs::get();
    std::optional<kvz::os::ChildProcess> child;
    try {
        std::lock_guard<std::mutex> lock(runs.mutex);
        // Checked under the same lock as the start and the entry in children: a child is either
        // seen by the stop or never started.
        if (runs.ended) throw std::runtime_error("the service is stopping");
        // The output list of an earlier run must not be read as this one's.
        std::ofstream(lists.output(), std::ios::binary | std::ios::trunc).close();
        child.emplace(kvz::os::ChildProcess::start(options));
        runs.children[child->pid()] = false;
    } catch (const std::exception& e) {
        std::cerr << "application-server job: datamover not started: " << e.what() << std::endl;
        return 127;
    }
    // Waits without reaping first: the number stays the child's while the stop may signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(runs.mutex);
        // Must come before the reaping below, after which the number may belong to another
        // process.
        runs.children[child->pid()] = true;
    }
    const int code = child->wait();
    {
        std::lock_guard<std::mutex> lock(runs.mutex);
        runs.children.erase(child->pid());
    }
    runs.changed.notify_all();
    return code;
}

void endAppServerRuns(std::chrono::milliseconds grace) {
    // Bounds each of the two later waits: with a grace of 2000 ms the waits add up to about 6
    // seconds at most.
    constexpr std::chrono::milliseconds kReapLimit(2000);
    Runs& runs = Runs::get();
    std::unique_lock<std::mutex> lock(runs.mutex);
    runs.ended = true;
    const auto noChild = [&runs] { return runs.children.empty(); };
    if (!runs.children.empty()) {
        std::cerr << "kestel: ending " << runs.children.size() << " datamover run(s) of jobs given up"
                  << std::endl;
        runs.signalRunning(SIGTERM);
        // Waiting releases the mutex, which the jobs need to mark and erase their children.
        if (!runs.changed.wait_for(lock, grace, noChild)) {
            runs.signalRunning(SIGKILL);
            runs.changed.wait_for(lock, kReapLimit, noChild);
        }
        // Their jobs remove their own lists next (a list they write again meanwhile included).
        runs.changed.wait_for(lock, kReapLimit, [&runs] { return runs.lists.empty(); });
    }
    for (const std::string& path : runs.lists) ::unlink(path.c_str());
    // A job that calls removeList later finds its path gone and does not unlink it a second time.
    runs.lists.clear();
}

bool readLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // Reaching the end sets eof and fail but not bad, so only a real read error counts; lines read
    // before it stay in the vector.
    return !in.bad();
}

bool isDatamoverMessage(const std::string& line) {
    // The length test comes first because line[7] needs eight characters: "QZW1234E" matches,
    // "QZW123E" is too short.
    return line.size() >= 8 && line.compare(0, 3, "QZW") == 0 && (line[7] == 'E' || line[7] == 'W');
}

}  // namespace kestel
