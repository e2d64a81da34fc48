// What the storage-API benchmarks share: their command line (options with a
// value, --help; anything else prints the usage and exits 2), clocks for wall
// and CPU time, and series of rounds reported by their minimum and median.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace vrqbench {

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
