// What the storage-API benchmarks share: failing, removing their stores, their command line (options with a
// value, --help; anything else prints the usage and exits 2), clocks for wall
// and CPU time, and series of rounds reported by their minimum and median.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrqbench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

inline void check(int16_t rc, const char* call) {
    if (rc != VLQ_RC_OK) die(std::string(call) + " returned " + std::to_string(rc));
}

// Removes a file or a folder with all it holds; links are removed, not followed.
inline void removeTree(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(p.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    removeTree(p + "/" + e->d_name);
            ::closedir(d);
        }
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// User and system CPU time of the process so far.
inline double cpuSeconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// A store of node BENCH at `store` with its option file `opt`, and an API session on it with the
// file space `fs` registered: the session's handle.
inline uint32_t openBenchStore(const std::string& store, const std::string& opt, const char* fs) {
    try {
        vrq::Store::create(store, vrq::StoreSettings{});
        vrq::Store(store).addNode("BENCH", "bench-password", false, true);
        vrq::addStanza(opt, vrq::Stanza{"BENCH", store});
    } catch (const vrq::Error& e) {
        die("cannot set up the store: " + e.detail);
    }
    uint32_t h = 0;
    vlqApiVersion v{4, 2, 1};
    check(vlqInit(&h, &v, "BENCH", nullptr, "bench-password", "BENCH", opt.c_str(), "-se=BENCH"), "vlqInit");
    vlqRegFSData reg{};
    reg.stVersion = 1;
    reg.fsName = fs;
    reg.fsType = "BENCH";
    check(vlqRegisterFS(h, &reg), "vlqRegisterFS");
    return h;
}

// The folder the --dir option names, else TMPDIR, else /tmp.
inline std::string baseFolder(const std::string& dir) {
    if (!dir.empty()) return dir;
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A fresh folder "vrqbench-XXXXXX" in `base`.
inline std::string makeBenchFolder(const std::string& base) {
    std::string tmpl = base + "/vrqbench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("cannot create a folder in " + base);
    return tmpl;
}

class Series {
  public:
    void add(double x) { v_.push_back(x); }
    double min() const { return v_.empty() ? 0 : *std::min_element(v_.begin(), v_.end()); }
    double last() const { return v_.empty() ? 0 : v_.back(); }
    double median() const {
        if (v_.empty()) return 0;
        std::vector<double> s = v_;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }

  private:
    std::vector<double> v_;
};

// "--name value" options; `values` holds the defaults and receives what is given.
inline void parseOptions(int argc, char** argv, const char* usage,
                         std::map<std::string, std::string>& values) {
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        if (o == "--help" || o == "-h") {
            std::printf("%s\n", usage);
            std::exit(0);
        }
        if (o.rfind("--", 0) != 0 || !values.count(o.substr(2)) || i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s %s\n%s\n", argv[0],
                         i + 1 >= argc && values.count(o.substr(2)) ? "no value for" : "unknown argument",
                         o.c_str(), usage);
            std::exit(2);
        }
        values[o.substr(2)] = argv[++i];
    }
}

// A positive whole number of an option, else the usage and exit 2.
inline unsigned long positive(const std::map<std::string, std::string>& values, const char* name,
                              const char* usage) {
    const std::string& s = values.at(name);
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v == 0) {
        std::fprintf(stderr, "--%s must be a positive number\n%s\n", name, usage);
        std::exit(2);
    }
    return v;
}

}  // namespace vrqbench
