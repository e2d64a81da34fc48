/*
 * Reads the profile, keeps the settings of the section that matches the command line's database
 * name and node, and checks the paths they name. Problems add messages and severities, and parse
 * acts on the highest severity: 0 returns, 1 throws Qx4uext2ProfileIgnoredException, and more
 * throws Qx4uext2ProfileContentsException. The path checks run after reading, also when the file
 * could not be opened. Values stay in the object after such a throw, with the log path possibly
 * replaced by a default directory.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "userexit/userexit.h"

namespace uext {

namespace {
std::string upper(std::string s) {
    // toupper is undefined for negative char values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}
bool writable(const std::string& p) {
    return !p.empty() && ::access(p.c_str(), W_OK) == 0;
}
const char* traceText(int32_t level) {
    switch (level) {
        case 0:
            return "NO";
        case 1:
            return "YES";
        case 2:
            return "DETAIL";
        default:
            return "";
    }
}
}  // namespace

std::string Qx4uext2Param::getTraceText() const {
    return traceText(trace_);
}

std::string Qx4uext2Param::getDefaultLogDir() {
    for (const char* name : {"TEMP", "TMP"}) {
        const std::string v = tools::envGet(name);
        if (writable(v)) return v;
    }
    return writable("/tmp/") ? "/tmp/" : "";
}

int Qx4uext2Param::setPath(std::string& field, int32_t& line, const char* keyword, const std::string& value) {
    int r = 0;
    if (line != 0) {
        addMessage(msg(zuq::ZUQ8934W, profile_, line, keyword, field));
        r = 1;
    }
    field = value;
    line = line_;
    return r;
}

int Qx4uext2Param::setTrace(const std::string& value) {
    int r = 0;
    if (traceLine_ != 0) {
        addMessage(msg(zuq::ZUQ8934W, profile_, traceLine_, "LOG_TRACE", traceText(trace_)));
        r = 1;
    }
    // The line is recorded before the value is judged, so a bad value also counts as a setting
    // when the keyword comes again. It leaves trace_ unchanged.
    traceLine_ = line_;
    const std::string v = upper(value);
    if (v == "YES")
        trace_ = 1;
    else if (v == "NO")
        trace_ = 0;
    else if (v == "DETAIL")
        trace_ = 2;
    else {
        addMessage(msg(zuq::ZUQ8935E, profile_, line_, v, "LOG_TRACE"));
        r = 4;
    }
    return r;
}

void Qx4uext2Param::parse(const std::string& profile) {
    // An object parses once; parsed_ is set before reading, so a parse that threw cannot be
    // repeated either.
    if (parsed_) throw Qx4uext2InternalProfileException(internalError("Qx4uext2Param::parse()", ""));
    parsed_ = true;
    profile_ = profile;
    int highest = 0;
    auto note = [&](int s) { highest = std::max(highest, s); };
    if (!profile.empty()) {
        FILE* f = std::fopen(profile.c_str(), "rbe");
        if (!f) {
            addMessage(msg(zuq::ZUQ8920E, profile, "rb", tools::systemMessage(errno)));
            note(7);
        } else {
            bool inSection = false, found = false;
            std::string secDb, secNode;
            int32_t dbLine = 0;
            char buf[2049];
            line_ = 0;
            while (std::fgets(buf, sizeof buf, f)) {
                ++line_;
                const auto w = tools::words(buf);
                if (w.empty() || w[0][0] == '#') continue;
                const std::string key = upper(w[0]);
                if (w.size() < 2 || w[1][0] == '#') {
                    addMessage(msg(zuq::ZUQ8932E, profile_, line_, w[0]));
                    note(3);
                    continue;
                }
                // Extra words are reported, but the value is still used.
                if (w.size() > 2 && w[2][0] != '#') {
                    addMessage(msg(zuq::ZUQ8930E, profile_, line_));
                    note(2);
                }
                const std::string& value = w[1];
                // A database name alone selects nothing: inSection changes at the LOG_DB_NODE
                // line, so the name has to come first. Several nodes may follow one name.
                if (key == "LOG_DB_NAME") {
                    secDb = value;
                    secNode.clear();
                    dbLine = line_;
                    continue;
                }
                if (key == "LOG_DB_NODE") {
                    secNode = value;
                    if (secDb == cmd_.getDbName() && secNode == cmd_.getNode()) {
                        // Only the first matching section counts; a later one is reported as a
                        // duplicate and its settings are passed over.
                        if (!found) {
                            inSection = found = true;
                        } else {
                            inSection = false;
                            addMessage(msg(zuq::ZUQ8934W, profile_, dbLine, "LOG_DB_NAME", secDb));
                            addMessage(msg(zuq::ZUQ8934W, profile_, line_, "LOG_DB_NODE", secNode));
                            note(1);
                        }
                    } else {
                        inSection = false;
                    }
                    continue;
                }
                // Unknown keywords are reported just for the matching section; lines of other
                // sections end here.
                if (!inSection) continue;
                if (key == "LOG_RETRIEVE_PATH")
                    note(setPath(retrieve_, retrieveLine_, "LOG_RETRIEVE_PATH", value));
                else if (key == "LOG_ARCHIVE_PATH")
                    note(setPath(archive_, archiveLine_, "LOG_ARCHIVE_PATH", value));
                else if (key == "LOG_USEREXIT_LOGPATH")
                    note(setPath(logPath_, logPathLine_, "LOG_USEREXIT_LOGPATH", value));
                else if (key == "LOG_TRACE")
                    note(setTrace(value));
                else {
                    addMessage(msg(zuq::ZUQ8931E, profile_, line_, key));
                    note(5);
                }
            }
            if (!found) {
                addMessage(msg(zuq::ZUQ8933E, cmd_.getDbName(), cmd_.getNode(), profile_));
                note(6);
            }
            std::fclose(f);
        }
    }
    note(checkRequired());
    if (highest == 0) return;
    if (highest == 1) throw Qx4uext2ProfileIgnoredException(getMessage());
    throw Qx4uext2ProfileContentsException(getMessage());
}

int Qx4uext2Param::checkPath(const char* keyword, const std::string& path, int mode) {
    if (path.empty()) {
        addMessage(msg(zuq::ZUQ8937E, keyword, cmd_.getDbName(), cmd_.getNode(), profile_));
        return 3;
    }
    if (::access(path.c_str(), mode == 2 ? W_OK : R_OK) != 0) {
        addMessage(msg(zuq::ZUQ8924E, mode == 2 ? "write" : "read", path, tools::systemMessage(errno)));
        return 4;
    }
    return 0;
}

int Qx4uext2Param::checkLogPath() {
    const int r = checkPath("LOG_USEREXIT_LOGPATH", logPath_, 2);
    // The fallback gives a place to log to, but r is still returned, so parse throws all the same.
    if (r == 3 || r == 4) logPath_ = getDefaultLogDir();
    return r;
}

int Qx4uext2Param::checkRequired() {
    // h is 3 or 4 when the log path had to be replaced; an empty replacement raises it to 4 below.
    int h = checkLogPath();
    int a = checkPath("LOG_ARCHIVE_PATH", archive_, 2);
    // The archive path needs both rights. The read test runs only after the write test passed, so
    // this path adds at most one message.
    if (a == 0) a = checkPath("LOG_ARCHIVE_PATH", archive_, 4);
    h = std::max(h, a);
    if (!retrieve_.empty()) h = std::max(h, checkPath("LOG_RETRIEVE_PATH", retrieve_, 2));
    // A fallback to the default directory is checked too; its failure adds no second report.
    if (logPath_.empty()) h = std::max(h, 4);
    return h;
}

std::string Qx4uext2Param::getSummary() const {
    return profile_ + "\n\n LOG_DB_NAME " + cmd_.getDbName() + "\n LOG_DB_NODE " + cmd_.getNode() +
           "\n\n LOG_RETRIEVE_PATH " + retrieve_ + "\n LOG_ARCHIVE_PATH " + archive_ +
           "\n LOG_USEREXIT_LOGPATH " + logPath_ + "\n LOG_TRACE " + getTraceText();
}

}  // namespace uext
