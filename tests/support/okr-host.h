// Test support: a host of the real libkvzqx4.so. OkrExports loads the library once per process
// (KVZ_LIB_DIR) and gives its okr exports; OkrService is a real kestel -console with its store, the
// node's password stored for the library's runs and the client environment set in this process;
// threadCount() and socketCount() count what the process holds now, for checks that a run left
// nothing behind. Header only; the test program links platform_os and depends on kvzqx4, kestel,
// vrqadm and datamover.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/wait.h"

namespace kvztest {

struct OkrExports {
    decltype(&okrinit) init = nullptr;
    decltype(&okropen) open = nullptr;
    decltype(&okrwrite) write = nullptr;
    decltype(&okrread) read = nullptr;
    decltype(&okrclose) close = nullptr;
    decltype(&okrremove) remove = nullptr;
    decltype(&okrinfo) info = nullptr;

    // The process's one copy of the library (loaded on the first call); `loaded` false when
    // dlopen failed, with dlerror's text in `why`.
    static const OkrExports& get() {
        static const OkrExports x = [] {
            OkrExports e;
            const char* dir = std::getenv("KVZ_LIB_DIR");
            void* h =
                ::dlopen((std::string(dir ? dir : "lib") + "/libkvzqx4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            e.handle = h;
            if (!h) {
                const char* why = ::dlerror();
                e.why = why ? why : "dlopen failed";
                return e;
            }
            e.init = reinterpret_cast<decltype(&okrinit)>(::dlsym(h, "okrinit"));
            e.open = reinterpret_cast<decltype(&okropen)>(::dlsym(h, "okropen"));
            e.write = reinterpret_cast<decltype(&okrwrite)>(::dlsym(h, "okrwrite"));
            e.read = reinterpret_cast<decltype(&okrread)>(::dlsym(h, "okrread"));
            e.close = reinterpret_cast<decltype(&okrclose)>(::dlsym(h, "okrclose"));
            e.remove = reinterpret_cast<decltype(&okrremove)>(::dlsym(h, "okrremove"));
            e.info = reinterpret_cast<decltype(&okrinfo)>(::dlsym(h, "okrinfo"));
            e.loaded = e.init && e.open && e.write && e.read && e.close && e.remove && e.info;
            return e;
        }();
        return x;
    }

    // okrinit on the local log `logPath` (its trace file beside it); the result.
    int initOn(std::string& logPath, int useExistingTrace = 0) const {
        OkrInitInput in{};
        in.trace_file = logPath.data();
        in.useExistingTrace = useExistingTrace;
        Return err{};
        return init(&err, in, nullptr, nullptr, nullptr);
    }

    // Another symbol of the library; null when it has none or was not loaded.
    void* symbol(const char* name) const { return handle ? ::dlsym(handle, name) : nullptr; }

    void* handle = nullptr;
    bool loaded = false;
    std::string why;
};

// Environment variables of this process set for a while: each is put back as it was (or unset)
// when the object ends.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        const char* was = std::getenv(name.c_str());
        previous_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        const char* was = std::getenv(name.c_str());
        previous_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::unsetenv(name.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

// A real service for library runs: kestel started, the node's password stored with datamover,
// and KESTEL_PORT, ZOLT_PROFILE, VLQI_CONFIG and TMP of this process pointing at it until it ends. Each job
// of the service writes its trace (with every message it received) into a file of its own.
class OkrService {
  public:
    explicit OkrService(const std::string& profileLines = "") {
        writeProfile(profileLines);
        kestel_.start();
        const ProgramResult pw = storeNodePassword(kestel_);
        if (pw.code > 1) throw std::runtime_error("the password was not stored: " + pw.out + pw.err);
        for (const std::string& kv : kestel_.clientEnvironment()) {
            const size_t eq = kv.find('=');
            env_.set(kv.substr(0, eq), kv.substr(eq + 1));
        }
    }
    OkrService(const OkrService&) = delete;
    OkrService& operator=(const OkrService&) = delete;

    KestelProcess& kestel() { return kestel_; }

    // Rewrites the profile (the service reads it for each job); the jobs trace at level 60 into
    // files beside it.
    void writeProfile(const std::string& profileLines = "") const {
        kestel_.writeProfile(profileLines + "TRACE 60\nTRACEFILE " + kestel_.file("job.trc") + "\n");
    }

    // The traces of every job so far, one after the other (a job's file is "job.trc_" and its number).
    std::string jobTraces() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(kestel_.folder()))
            if (e.path().filename().string().rfind("job.trc_", 0) == 0) all += readFile(e.path().string());
        return all;
    }

  private:
    KestelProcess kestel_;
    ScopedEnv env_;
};

// Entries of a /proc folder of this process whose link target begins with `prefix` (all for "").
inline int countProcEntries(const std::string& folder, const std::string& prefix) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (prefix.empty()) {
            ++n;
            continue;
        }
        char target[256] = {};
        const ssize_t len = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(prefix, 0) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

inline int threadCount() {
    return countProcEntries("/proc/self/task", "");
}
inline int socketCount() {
    return countProcEntries("/proc/self/fd", "socket:");
}

// Waits (at most the hang guard) until the process holds no more threads and sockets than given.
inline bool settlesTo(int threads, int sockets) {
    return waitUntil([&] { return threadCount() <= threads && socketCount() <= sockets; });
}

// A suite's one service, made before its first test and stopped after its last; log_ is the local
// log of the suite's library runs.
template <class Base = ::testing::Test>
class OkrServiceSuite : public Base {
  protected:
    static void SetUpTestSuite() {
        service_ = new OkrService();
        log_ = service_->kestel().file("okr.log");
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    static inline OkrService* service_ = nullptr;
    static inline std::string log_;
};

}  // namespace kvztest
