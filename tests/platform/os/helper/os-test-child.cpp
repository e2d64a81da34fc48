// A child process for the OS layer's tests; the first argument picks what it does.
//   args A B ...            writes each argument followed by NUL to standard output
//   exit N | signal N       ends with exit code N, or by signal N
//   lines                   writes "one\r\ntwo\nthree" to standard output and "err" to standard error
//   env NAME                writes the variable's value, or "<unset>"
//   fds                     writes the numbers of its open descriptors above 2, one per line
//   registry PATH PREFIX N  sets N values PREFIX0.. under SOFTWARE\Test, one update each
//   service NAME [stubborn] runs the dispatcher; the service waits for SIGTERM (stubborn: ignores it)
//   console                 takes SIGINT and SIGQUIT on a signal thread; prints "took N"; ends after SIGQUIT
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/os/os-error.h"
#include "platform/os/registry.h"
#include "platform/os/service-control.h"
#include "platform/os/signal-thread.h"

namespace {

struct StopFlag {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    void set() {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop; });
    }
};

int service(const std::string& name, bool stubborn) {
    using namespace kvz::os;
    StopFlag flag;
    SignalThread signals({SIGTERM}, [&](int) {
        if (!stubborn) flag.set();
    });
    ServiceControl control;
    try {
        control.runDispatcher(name, [&] {
            reportServiceStatus(ServiceState::StartPending, 0, 3000);
            reportServiceStatus(ServiceState::Running, 0, 0);
            flag.wait();
            reportServiceStatus(ServiceState::StopPending, 0, 0);
        });
    } catch (const OsError& e) {
        std::cout << "dispatcher failed " << e.code() << std::endl;
        return 3;
    }
    reportServiceStatus(ServiceState::Stopped, 0, 0);
    return 0;
}

int console() {
    StopFlag flag;
    kvz::os::SignalThread signals({SIGINT, SIGQUIT}, [&](int s) {
        std::cout << "took " << s << std::endl;
        if (s == SIGQUIT) flag.set();
    });
    std::cout << "ready" << std::endl;
    flag.wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::cout << argv[i] << '\0';
        return 0;
    }
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "signal" && argc > 2) {
        std::signal(std::atoi(argv[2]), SIG_DFL);
        std::raise(std::atoi(argv[2]));
        return 99;
    }
    if (mode == "lines") {
        std::cout << "one\r\ntwo\nthree" << std::flush;
        std::cerr << "err" << std::flush;
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::cout << (value ? value : "<unset>");
        return 0;
    }
    if (mode == "fds") {
        DIR* dir = opendir("/proc/self/fd");
        int self = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != self) std::cout << fd << "\n";
        }
        closedir(dir);
        return 0;
    }
    if (mode == "registry" && argc > 4) {
        kvz::os::Registry registry(argv[2]);
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            registry.setText("SOFTWARE\\Test", std::string(argv[3]) + std::to_string(i), std::to_string(i));
        return 0;
    }
    if (mode == "service" && argc > 2)
        return service(argv[2], argc > 3 && std::strcmp(argv[3], "stubborn") == 0);
    if (mode == "console") return console();
    std::cerr << "unknown mode\n";
    return 2;
}
