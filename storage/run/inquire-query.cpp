#include "storage/run/inquire-query.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/text/file-names.h"
#include "platform/os/env.h"
#include "platform/os/temp-files.h"
#include "storage/run/archive-queries.h"
#include "storage/run/query-retry.h"
#include "storage/run/request-limits.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/vorn-exception.h"

namespace {

int noClassicEngine(int, char**, char**) {
    return 2;
}

ClassicEngineEntry installedEngine = noClassicEngine;

std::string low(const std::u16string& text) {
    return kvz::toMultibyte(text);
}

// One call's private folder with the engine's input and output lists; removed with
// everything in it when the call ends.
class HandOver {
  public:
    HandOver() = default;
    ~HandOver() {
        if (fd_ >= 0) ::close(fd_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    bool open() const { return fd_ >= 0; }
    bool tried() const { return tried_; }
    std::string input() const { return dir_ + "/v2input"; }
    std::string output() const { return dir_ + "/v2stdout"; }

    // The file names of the requests handed over, one per line written.
    const std::vector<std::string>& names() const { return names_; }

    // Writes one request's line, making the folder and the input list on the first.
    void writeLine(const std::string& line, const std::string& name) {
        names_.push_back(name);
        if (!tried_) {
            tried_ = true;
            try {
                dir_ = kvz::os::createPrivateDirectory(kvz::os::temporaryDirectory(), "kvz-v2");
            } catch (const std::exception&) {
                return;
            }
            fd_ = ::open(input().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

    void closeInput() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string dir_;
    int fd_ = -1;
    bool tried_ = false;
    std::vector<std::string> names_;
};

bool passedToHost(const std::string& line) {
    if (line.starts_with("#") || line.starts_with("QPT")) return true;
    return line.starts_with("ZUQ") && line.size() >= 8 && (line[7] == 'E' || line[7] == 'W');
}

// The file a restore's result line names ("#RESTORED <id> <file>", "#NOTFOUND <file>",
// "#ERROR <file>"), or nothing for any other line.
std::optional<std::string> restoreLineFile(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string tag = line.substr(0, blank);
    std::string rest = line.substr(blank + 1);
    if (tag == "#RESTORED") {
        const size_t id = rest.find(' ');
        if (id == std::string::npos) return std::nullopt;
        return rest.substr(id + 1);
    }
    if (tag == "#NOTFOUND" || tag == "#ERROR") return rest;
    return std::nullopt;
}

void runClassicEngine(HandOver& handover, RunContext& run) {
    std::fflush(nullptr);
    std::string profile = low(run.profile).substr(0, 253) + ".v2";
    std::string function = low(run.function_word).substr(0, 19);
    handover.closeInput();
    std::string input = handover.input();
    std::string output = handover.output();
    std::vector<std::string> args = {"v2restore", "-p", profile, "-f", function, "-i", input, "-o", output};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string test = "TEST=YES";
    char* envp[] = {test.data(), nullptr};
    const int result = installedEngine(static_cast<int>(args.size()), argv.data(), envp);
    // A failed engine run fails the run, whatever it wrote. The service never heard of these
    // files, so its stop value cannot say so.
    auto fail = [&run] { run.failRun(); };
    if (result >= 2) fail();

    // Only what this call's engine wrote is read: the folder was new. An engine that wrote no
    // output list leaves it empty.
    const int fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        okr_log_msgid(zuq::ZUQ2500E, nullptr, 0);
        fail();
        return;
    }
    // Every file a restore handed over ends with one result line: those the engine left without
    // one get "#ERROR" and fail the run.
    std::map<std::string, int> unanswered;
    const bool restore = run.function == kFunctionRestore;
    if (restore)
        for (const std::string& name : handover.names())
            if (!name.empty()) ++unanswered[name];
    auto pass = [&](const std::string& line) {
        if (!passedToHost(line)) return;
        if (run.host_output) run.host_output(kvz::fromMultibyte(line));
        if (!restore) return;
        const std::optional<std::string> file = restoreLineFile(line);
        if (!file) return;
        const auto it = unanswered.find(*file);
        if (it != unanswered.end() && it->second > 0) --it->second;
    };
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        std::size_t next = end == std::string::npos ? content.size() : end + 1;
        // A line of more than 2047 characters is handled as several lines.
        while (next - pos > 2047) {
            pass(content.substr(pos, 2047));
            pos += 2047;
        }
        pass(content.substr(pos, next - pos));
        pos = next;
    }
    for (const std::string& name : handover.names()) {
        const auto it = unanswered.find(name);
        if (it == unanswered.end() || it->second == 0) continue;
        --it->second;
        if (run.host_output) run.host_output(kvz::fromMultibyte("#ERROR " + name + "\n"));
        fail();
    }
}

// An internal error of the inquiry fails the run: no warning's exit code can stand for it.
void internalFailure(RunContext& run, const std::string& text) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "queryVlq()", " *** Exception ***: Caught " + text);
    okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, "queryVlq(InquireMessage)", text);
    run.failRun();
}

// Whether the stored object `d` is one that the entry `p` asked for: its stored name (any, for an
// entry without one) and its backup id beginning with the entry's.
bool askedBy(const ZOLT_FilePart& p, const OKR_Object_Description& d) {
    return (p.getFilename().empty() || d.fileName() == p.getFilename()) &&
           d.description().compare(0, p.getDescription().size(), p.getDescription()) == 0;
}

// The entries of `queried` that found a stored object `hit` names, when that object cannot be
// restored (the query of its backup's data objects stayed refused, its stored record is damaged):
// each gets its line and leaves the request (`asked`), file_list and, with every object it found,
// the inquire list, so nothing else reports it. An entry is known by what it asked for (stored name
// and backup id), never by its file name alone: an entry of the same name in another backup keeps
// its objects.
template <class Hit>
void loseReached(const Hit& hit, std::vector<std::pair<ZOLT_FilePart, FileElement*>>& queried,
                 std::vector<ZOLT_FilePart>& asked, RunContext& run) {
    std::vector<ZOLT_FilePart> lost;
    for (auto it = queried.begin(); it != queried.end();) {
        const bool reached = std::any_of(
            run.inquire_list->items().begin(), run.inquire_list->items().end(),
            [&](const auto& e) { return hit(*e.description) && askedBy(it->first, *e.description); });
        if (!reached) {
            ++it;
            continue;
        }
        entryLost(it->first, run);
        run.removeFile(it->second);
        const ZOLT_FilePart part = it->first;
        asked.erase(std::remove_if(asked.begin(), asked.end(),
                                   [&part](const ZOLT_FilePart& p) {
                                       return p.getFilename() == part.getFilename() &&
                                              p.getDescription() == part.getDescription();
                                   }),
                    asked.end());
        lost.push_back(part);
        it = queried.erase(it);
    }
    for (InquiredObject& e : run.inquire_list->take())
        if (!hit(*e.description) && std::none_of(lost.begin(), lost.end(), [&e](const ZOLT_FilePart& p) {
                return askedBy(p, *e.description);
            }))
            run.inquire_list->insert(std::move(e.description), std::move(e.server));
}

}  // namespace

ClassicEngineEntry classicEngine() {
    return installedEngine;
}

void setClassicEngine(ClassicEngineEntry entry) {
    installedEngine = entry ? entry : noClassicEngine;
}

int queryVlq(InquireMessage& m, RunContext& run) {
    OKR_FUNCTION_TRACE(LOG_context_, "queryVlq(InquireMessage)");
    const std::string v2restore =
        kvz::os::Env::standard().environmentValue("V2RESTORE").value_or("").substr(0, 511);
    HandOver handover;
    try {
        std::optional<RetriedQueries> queries;
        queries.emplace(m.getNode(), m.getPassword(), m.getServer());
        const bool backint = run.caller_kind == kBackintCaller;
        const bool restore = run.function == kFunctionRestore;
        std::vector<ZOLT_FilePart> asked;
        // The entries queried, with their elements of file_list.
        std::vector<std::pair<ZOLT_FilePart, FileElement*>> queried;
        bool refusedForGood = false;
        // A query session that cannot open, after its tries, costs each entry still to be asked
        // its own line, without asking again for each.
        bool sessionLost = false;
        bool damagedRecord = false;
        for (const ZOLT_FilePart& part : m.getParts()) {
            if (sessionLost) {
                entryLost(part, run);
                continue;
            }
            if (const std::optional<std::string> refused = queryRefusal(part, backint)) {
                entryRefused(part, *refused, run);
                asked.push_back(part);
                continue;
            }
            const std::u16string& name = part.getFilename();
            const std::u16string& bid = part.getDescription();
            FileElement* element =
                run.addFile(std::make_unique<FileElement>(backint ? name : u"\\" + bid, bid, m.getServer()));
            std::u16string pattern;
            if (name.empty())
                pattern = std::u16string(kDevicePrefix) + u"*";
            else
                pattern = backint ? std::u16string(kDevicePrefix) + name : name;
            int rc = 0;
            bool answered = false;
            try {
                answered = queries->stubs(stubFilespace(), *run.inquire_list, pattern, bid + u"*",
                                          part.getTargetName(), restore, rc);
            } catch (const UnknownObjectInfoVersion& e) {
                // A damaged stored record costs the entry that found it, with its reason, and
                // nothing of its query is kept; the other entries go on.
                run.removeFile(element);
                okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, std::string(e.what()));
                entryLost(part, run);
                damagedRecord = true;
                continue;
            }
            if (!answered) {
                // It stays refused: the entry's own line, and it leaves the request.
                run.removeFile(element);
                okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, queries->refusal());
                entryLost(part, run);
                refusedForGood = true;
                if (queries->sessionRefused()) sessionLost = true;
                continue;
            }
            asked.push_back(part);
            if (rc == 2 && !v2restore.empty()) {
                run.removeFile(element);
                handover.writeLine((bid.size() >= 16 ? low(bid) : std::string("#NULL")) + " " + low(name) +
                                       " " + low(part.getTargetName()) + "\n",
                                   low(name));
                continue;
            }
            queried.emplace_back(part, element);
        }
        if (restore) {
            // A stored stub without a whole backup id names no data object: it costs the entries
            // that found it, with its reason.
            auto damaged = [](const OKR_Object_Description& d) { return d.description().size() < 16; };
            for (const auto& e : run.inquire_list->items()) {
                if (!damaged(*e.description)) continue;
                damagedRecord = true;
                okr_log_msgid(zuq::ZUQ5001E, nullptr, 0,
                              "The stored object " + low(e.description->fileName()) + " has the backup id '" +
                                  low(e.description->description()) + "', shorter than 16 characters.");
            }
            loseReached(damaged, queried, asked, run);
            std::vector<std::u16string> keys;
            for (const auto& e : run.inquire_list->items()) {
                const std::u16string key = e.description->description().substr(0, 16);
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            }
            for (const auto& key : keys) {
                if (queries->sets(muxFilespace(), *run.inquire_set_list, u"\\" + key + u"*", key + u"*"))
                    continue;
                // It stays refused: without their data objects the entries of the backup cannot be
                // restored; each costs itself alone, with its own line, and leaves the request.
                okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, queries->refusal());
                loseReached(
                    [&key](const OKR_Object_Description& d) {
                        return d.description().compare(0, 16, key) == 0;
                    },
                    queried, asked, run);
                refusedForGood = true;
            }
        }
        m.setParts(std::move(asked));
        if (!v2restore.empty() && handover.open()) runClassicEngine(handover, run);
        // Each entry lost here has its own line and has failed the run; the entries found go on to
        // their lines and their restore. A library caller has no result line per entry: a query
        // that stayed refused, a lost session or a damaged record fails its request.
        if ((sessionLost || damagedRecord || refusedForGood) && !backint) return 2;
        return 0;
    } catch (const OKR_Vorn::Exception& e) {
        okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, std::string(e.what()));
        return 2;
    } catch (const OKR_AssertionText& t) {
        internalFailure(run, t.text());
    } catch (const std::exception& e) {
        internalFailure(run, e.what());
    } catch (...) {
        internalFailure(run, "unknown exception");
    }
    return 2;
}
