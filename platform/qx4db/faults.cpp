/*
 * Parses the rules into one process-wide set and serves two lookups from it: the next outcome for
 * a call and the log file to append to. Both take the same mutex and then refresh the rules, so
 * parsing, counting and log writing happen one at a time across threads.
 */
#include "platform/qx4db/faults.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace kvz::qx4db {

namespace {

struct Rules {
    std::string text;
    std::string log;
    std::map<std::string, std::vector<std::string>> outcomes;
    // How many outcomes each call has consumed; an index into its list in outcomes.
    std::map<std::string, size_t> used;
};

std::mutex gLock;
Rules gRules;

// Drops empty parts: "a,,b" gives a and b, and an empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// Brings the rules up to the variable's text; called under gLock.
Rules& current() {
    const char* value = std::getenv("QX4_FAULTS");
    const std::string text = value ? value : "";
    if (text != gRules.text) {
        gRules = Rules{};
        gRules.text = text;
        for (const std::string& rule : split(text, ';')) {
            const size_t eq = rule.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = rule.substr(0, eq);
            if (name == "log")
                gRules.log = rule.substr(eq + 1);
            else
                gRules.outcomes[name] = split(rule.substr(eq + 1), ',');
        }
    }
    return gRules;
}

}  // namespace

std::optional<std::string> nextFault(const std::string& call) {
    std::lock_guard<std::mutex> hold(gLock);
    Rules& rules = current();
    auto it = rules.outcomes.find(call);
    if (it == rules.outcomes.end()) return std::nullopt;
    // With the rule "x=run,-1" the first call of x gets "run", the second "-1", and from the third
    // on the count equals the list's size and none is returned.
    size_t& used = rules.used[call];
    if (used >= it->second.size()) return std::nullopt;
    return it->second[used++];
}

void logCall(const std::string& line) {
    std::lock_guard<std::mutex> hold(gLock);
    const Rules& rules = current();
    if (rules.log.empty()) return;
    std::ofstream(rules.log, std::ios::app) << line << "\n";
}

}  // namespace kvz::qx4db
