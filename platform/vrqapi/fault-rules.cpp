/*
 * Turns the rule list in VRQ_FAULTS into simulated failures or process kills at chosen occurrences
 * of named calls. The list is parsed once, at the first check, into a state shared by all threads;
 * each later check raises a per-name counter under the mutex and looks for a rule whose range
 * holds the new count. A kill without a point happens inside the check, while one with a point
 * waits until the caller passes its hit to faultKillAt with the same point. Codes, accept and
 * reason values are only returned, so the caller has to act them out.
 */
#include "platform/vrqapi/fault-rules.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vrq {
namespace {

// Empty pieces are kept: "a;;b" gives three pieces and an empty s gives one. The pieces are views
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// The whole of s must be one number that fits T, so "3x", "+3" and, for a 16-bit field, "70000"
// all fail.
template <typename T>
bool number(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

struct State {
    std::mutex mutex;
    std::vector<FaultRule> rules;
    std::map<std::string, uint64_t, std::less<>> counts;
};

// The state is never destroyed, so a check made while the process exits still finds it.
State& state() {
    static State* s = [] {
        auto* st = new State;
        if (const char* env = std::getenv("VRQ_FAULTS")) {
            try {
                st->rules = parseFaultRules(env);
            } catch (const std::exception&) {
                // A bad rule list injects nothing rather than faults no one asked for.
                st->rules.clear();
            }
        }
        return st;
    }();
    return *s;
}

}  // namespace

// For example, "send:2-4:-50:accept=10" gives code -50 and accept 10 for the second to fourth call
// of send.
std::vector<FaultRule> parseFaultRules(std::string_view text) {
    std::vector<FaultRule> rules;
    for (std::string_view item : split(text, ';')) {
        if (item.empty()) continue;
        auto fields = split(item, ':');
        auto bad = [&] { throw std::invalid_argument("bad fault rule: " + std::string(item)); };
        // bad() throws, so the code below can rely on at least three fields.
        if (fields.size() < 3 || fields.size() > 4 || fields[0].empty()) bad();
        FaultRule r;
        r.call = std::string(fields[0]);
        std::string_view when = fields[1];
        if (when == "*") {
            r.first = 1;
            r.last = UINT64_MAX;
        } else if (!when.empty() && when.back() == '+') {
            if (!number(when.substr(0, when.size() - 1), r.first)) bad();
            r.last = UINT64_MAX;
        } else if (size_t dash = when.find('-'); dash != std::string_view::npos) {
            if (!number(when.substr(0, dash), r.first) || !number(when.substr(dash + 1), r.last)) bad();
        } else {
            if (!number(when, r.first)) bad();
            r.last = r.first;
        }
        // Counts begin at 1, so a range from 0 is refused, as is a reversed one such as "5-2".
        if (r.first == 0 || r.last < r.first) bad();
        if (fields[2] == "kill") {
            r.kill = true;
        } else if (!number(fields[2], r.code)) {
            bad();
        }
        // A trailing colon makes an empty fourth field, whose one empty option has no '=' and is
        // refused.
        if (fields.size() == 4) {
            for (std::string_view opt : split(fields[3], ',')) {
                size_t eq = opt.find('=');
                if (eq == std::string_view::npos) bad();
                std::string_view key = opt.substr(0, eq), value = opt.substr(eq + 1);
                if (key == "accept") {
                    uint32_t v;
                    if (!number(value, v)) bad();
                    r.accept = v;
                } else if (key == "reason") {
                    uint16_t v;
                    if (!number(value, v)) bad();
                    r.reason = v;
                } else if (key == "at") {
                    if (value.empty()) bad();
                    r.at = std::string(value);
                } else {
                    bad();
                }
            }
        }
        rules.push_back(std::move(r));
    }
    return rules;
}

std::optional<FaultHit> faultCheck(const char* call) {
    State& st = state();
    // The rules do not change once state() has built them, so this test needs no lock.
    if (st.rules.empty()) return std::nullopt;
    std::optional<FaultHit> hit;
    {
        std::lock_guard lock(st.mutex);
        uint64_t n = ++st.counts[call];
        // The first matching rule in list order wins.
        for (const FaultRule& r : st.rules) {
            if (r.call != call || n < r.first || n > r.last) continue;
            hit = FaultHit{r.kill, r.code, r.accept, r.reason, r.at};
            break;
        }
    }
    if (hit && hit->kill && hit->at.empty()) ::kill(::getpid(), SIGKILL);
    return hit;
}

void faultKillAt(const std::optional<FaultHit>& hit, std::string_view point) {
    if (hit && hit->kill && hit->at == point) ::kill(::getpid(), SIGKILL);
}

}  // namespace vrq
