/*
 * Signs on to the storage servers of a run, asks each for its management classes and writes what
 * they answer into RunState and its ServConf entries. openVornSession has to come first, because
 * it stores the API version that signOn hands to vlqInit and that closeLogServer tests. For each
 * server checkServer gathers the answers in local values and applies them only once the whole
 * exchange has succeeded, so a second round leaves no half-filled counts. A server's session ends
 * in the function that opened it; the log session alone lives on, as rs.logSession guarded by
 * rs.logSessionOpen, until closeLogServer or reopenLogSession ends it.
 */
#include "classic/engine/storage-sessions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "classic/engine/messages.h"
#include "classic/engine/servers.h"
#include "classic/engine/utilities.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/store-retry.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Where a failed sign-on is reported: every destination, the trace (with the hint and the code's
// text to the output), straight to the output, or the trace alone (a log session lost in a run).
enum class Report { All, TraceOnly, Direct, Quiet };

// F_OK asks for existence only: a directory passes too, and read permission needs a test of its
// own.
bool fileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// VLQI_CONFIG and the server's option file: the option file's path, or 2 with the messages.
int checkOptionFiles(RunState& rs, const std::string& server, std::string& optFile) {
    const char* config = std::getenv("VLQI_CONFIG");
    if (!config || !*config) {
        outMessage(rs, ZUQ0059E);
        return 2;
    }
    if (!fileExists(config)) {
        outMessage(rs, ZUQ0058E, config);
        return 2;
    }
    optFile = optionFileOf(config, server);
    if (!fileExists(optFile)) {
        outMessage(rs, ZUQ0058E, optFile);
        return 2;
    }
    // Existence is settled by now, so a failure is reported as a missing read permission. access
    // judges by the real user id of the process, not the effective one.
    if (::access(optFile.c_str(), R_OK) != 0) {
        writeStderr(kvz::format("Client Option file '%s' has no read permission.\n", optFile));
        writeStderr("Please, set read permission for this file.\n");
        return 2;
    }
    CLASSIC_TRACE(rs, 1, "Client Option file: '%s' is available", optFile);
    return 0;
}

// Each text brings its own line ends, because reportRefused writes it as it is. A code without a
// hint gives an empty string, which the caller skips.
std::string hint(int16_t rc, const std::string& server) {
    switch (rc) {
        case 52:
            return "          Your Vorquay password has expired and must be updated.\n";
        case 53:
            return kvz::format("          The node name you entered is not known by the server %s.\n",
                               server);
        case 137:
            return "          Authentication failure. You entered an incorrect password.\n";
        case 410:
            return kvz::format(
                "          An invalid option keyword was found in the vlq.sys, vlq.opt\n          or "
                "%s.opt.\n",
                server);
        case 610:
            return "          Unable to open message txt file (vlqcameng.txt).\n          Verify that the "
                   "vlqcameng.txt "
                   "file is in the VLQI_DIR directory.\n";
        case 611:
        case 612:
            return "          Unable to use message txt file (vlqcameng.txt).\n          Install the "
                   "vlqcameng.txt file "
                   "again.\n";
        case 2033:
            return kvz::format(
                "          When using PASSWORDACCESS=generate, set NODENAME in vlq.sys\n          or "
                "%s.opt, and not in init<SID>.utl (VORNNODE).\n",
                server);
        default:
            return {};
    }
}

// After a sign-on's last try, or a server check that failed: ZUQ0018E naming the server, the
// hint for the code and the code's text, to the destinations `report` names.
void reportRefused(RunState& rs, const std::string& server, int16_t rc, Report report) {
    const std::string rcText = vornRcString(rc);
    // closeLogServer reports this way, after it has ended the log session, so neither logMessage
    // nor logEvent is used here.
    if (report == Report::Direct) {
        writeOut(rs, kvz::format("%s", idText(ZUQ0018E, server)));
        writeOut(rs, kvz::format("%s\n", rcText));
        return;
    }
    if (report == Report::Quiet) {
        logMessage(rs, ZUQ0018E, kToTrace, server);
        CLASSIC_TRACE(rs, 1, "'%s'", rcText);
        return;
    }
    logMessage(rs, ZUQ0018E, report == Report::All ? kToAll : kToTrace, server);
    const std::string h = hint(rc, server);
    if (!h.empty()) writeOut(rs, h);
    const std::string quoted = kvz::format("'%s'", rcText);
    // The severity is taken from the bare text of the code; the quotes are added for the printed
    // line only.
    logEvent(rs, 18, vornMessageSeverity(rs, rcText), quoted + "\n", kToOutput | kToTrace | kToTraps);
    logEvent(rs, 18, 'W', kvz::format("Server '%s' not available", server), kToTrace);
}

// Signs on by the one rule of storage/wrapper/store-answer.h: vlqInit and vlqQuerySessInfo are one
// step, tried RETRY + 1 times (`tries` when above 0); a code no try mends stops the tries at once.
// 0 with the handle and the session's information, the failing code (reported as `report` says),
// or 2 for unusable option files (failure set then).
int16_t signOn(RunState& rs, const ServConf& server, bool withTrace, Report report, uint32_t& handle,
               vlqSessInfo& info, bool& optionFailure, int tries = 0) {
    // The return value 2 does not by itself tell unusable option files from a code of the library,
    // so callers that must end the run read this flag instead.
    optionFailure = false;
    std::string optFile;
    if (checkOptionFiles(rs, server.name, optFile) != 0) {
        optionFailure = true;
        return 2;
    }
    const std::string options = optionString(rs, server.name, withTrace);
    CLASSIC_TRACE(rs, 1, "calling vlqInit() '%s'", options);
    CLASSIC_TRACE(rs, 1, "Client Option file: '%s'.", optFile);
    CLASSIC_TRACE(rs, 301, "for node '%s'", server.node);
    vlqApiVersion version{static_cast<uint16_t>(rs.apiVersion), static_cast<uint16_t>(rs.apiRelease),
                          static_cast<uint16_t>(rs.apiLevel)};
    int16_t rc = 0;
    // At least one try is guaranteed: retries of 3 give 4 tries, a negative value gives 1. With no
    // try at all the loop would be skipped and rc would still be 0, a success without a session.
    if (tries <= 0) tries = rs.retries < 0 ? 1 : rs.retries + 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // Cleared before each try, so that after a failure a value other than 0 means vlqInit did
        // open a session that has to be ended.
        handle = 0;
        rc = vlqInit(&handle, &version, server.node.empty() ? nullptr : server.node.c_str(), nullptr,
                     server.password.c_str(), nullptr, optFile.c_str(), options.c_str());
        if (rc == 0) {
            // The reset wipes what an earlier try left, and it wipes stVersion too, so the version
            // has to be set after it and before the query.
            info = vlqSessInfo{};
            info.stVersion = 2;
            rc = vlqQuerySessInfo(handle, &info);
            // The session stays open on this return: from here on the caller owns the handle and
            // has to end it with vlqTerminate.
            if (rc == 0) return 0;
            CLASSIC_TRACE(rs, 1, "vlqQuerySessInfo failed (rc = %d)", rc);
        }
        // The two branches differ in their trace text only; whether another try follows is decided
        // by storeAnswer below, for TCP/IP failures as for other codes.
        if (rc == VLQ_RC_TCPIP_FAILURE)
            CLASSIC_TRACE(rs, 1, "TCP/IP FAILURE for server '%s' - %d. retry", server.name, attempt);
        else
            CLASSIC_TRACE(rs, 1, "FAILURE (rc = %d) for server '%s' - %d. retry", rc, server.name, attempt);
        // When vlqInit worked but vlqQuerySessInfo failed, the session is still open; without this
        // call the next try would overwrite its handle and leave it open.
        if (handle != 0) vlqTerminate(handle);
        // checkServer relies on this zero: it tells a failed sign-on, already reported here, from
        // refused class queries on a live session.
        handle = 0;
        if (OKR_Vorn::storeAnswer(OKR_Vorn::StoreCall::Open, rc) == OKR_Vorn::StoreAnswer::Lasting) break;
        // No pause follows the last try. The pause is random from 0 up to and including tcpWait
        // seconds, so with 5 it may be anything from none to 5 seconds.
        if (attempt < tries) {
            const int wait = randomUpto(rs.tcpWait);
            if (wait > 0) std::this_thread::sleep_for(std::chrono::seconds(wait));
        }
    }
    // Reached only after a failure; rc is the code of the last try made, not of the first.
    reportRefused(rs, server.name, rc, report);
    return rc;
}

// A refusal of the store: the code, the call that answered it and what it means by the rule.
struct Refusal {
    // 0 means that nothing was refused, so a default-built Refusal is the success value of
    // askClasses.
    int16_t rc = 0;
    // Points to string literals only, so the struct can be copied and kept without owning
    // anything.
    const char* call = "";
    OKR_Vorn::StoreAnswer answer = OKR_Vorn::StoreAnswer::Goes;
};

// The retention days of each answer of a management-class query, in the order of the server's
// backup list, then its archive list; no answer: the class is not there.
using ClassAnswers = std::vector<std::vector<int16_t>>;

// Asks the server's classes on `handle`: what they answered, or the refusal that broke the
// questions off. Nothing of the server changes: a refused try counts for nothing.
Refusal askClasses(uint32_t handle, const ServConf& server, ClassAnswers& answers) {
    using OKR_Vorn::StoreCall;
    // A second round on a new session passes the same vector. Entries left from the broken round
    // would shift the positions by which takeClasses reads it.
    answers.clear();
    for (const std::vector<MngmClass>* list : {&server.backup, &server.archive})
        for (const MngmClass& mc : *list) {
            // Each class gets its entry before it is asked, even if it stays empty, because
            // takeClasses matches by position alone: with 2 backup classes and 1 archive class,
            // entries 0 and 1 are backup and entry 2 is archive.
            std::vector<int16_t>& days = answers.emplace_back();
            vlqQryMCData query{1, mc.name.c_str(), 1};
            if (const int16_t rc = vlqBeginQuery(handle, qtMC, &query); rc != 0)
                return {rc, "vlqBeginQuery", OKR_Vorn::storeAnswer(StoreCall::QueryBegin, rc)};
            for (;;) {
                // A fresh zeroed buffer for each answer keeps bytes of the previous one out of it.
                // It must stay at least as large as vlqMCResp, since the copy below takes that
                // many bytes.
                char buffer[431] = {};
                vlqDataBlk block{1, sizeof buffer, 0, buffer};
                const int16_t rc = vlqGetNextQObj(handle, &block);
                // Data can come together with the finishing code, so the bytes are taken first and
                // the loop is left afterwards. A code of 0 without bytes is no answer and goes on
                // to the judgement below.
                if ((rc == 0 || rc == VLQ_RC_MORE_DATA || rc == VLQ_RC_FINISHED) && block.numBytes > 0) {
                    // Copied rather than read through a cast pointer, because a char array need
                    // not be aligned for the structure.
                    vlqMCResp answer;
                    std::memcpy(&answer, buffer, sizeof answer);
                    days.push_back(static_cast<int16_t>(answer.archRetainDays));
                    if (rc == VLQ_RC_FINISHED) break;
                    continue;
                }
                // 2025 is the class query's own way to say that nothing matched.
                const int judged = rc == VLQ_RC_MC_NOT_FOUND ? VLQ_RC_ABORT_NO_MATCH : rc;
                // The rule is also told whether the class has answered anything yet. Goes and
                // NothingMatched both end the loop in the normal way; what takeClasses looks at
                // later is whether days stayed empty.
                const OKR_Vorn::StoreAnswer meant =
                    OKR_Vorn::storeAnswer(StoreCall::QueryAnswer, judged, days.empty());
                if (meant == OKR_Vorn::StoreAnswer::Goes || meant == OKR_Vorn::StoreAnswer::NothingMatched)
                    break;
                // The code goes out as the server gave it, not as mapped into judged, so the
                // reported text fits the real answer. The query is left open here, as checkServer
                // ends the whole session after a refusal.
                return {rc, "vlqGetNextQObj", meant};
            }
            // A refusal at this point also discards the answers already collected, since
            // checkServer takes the classes only when the whole round succeeded.
            if (const int16_t rc = vlqEndQuery(handle); rc != 0)
                return {rc, "vlqEndQuery", OKR_Vorn::storeAnswer(StoreCall::QueryEnd, rc)};
        }
    return {};
}

// Gives the server's classes what they answered: the running numbers, and DEFAULT for a list of
// which no class is there.
void takeClasses(RunState& rs, ServConf& server, const ClassAnswers& answers) {
    // Runs on through both lists in the order askClasses used. If the two orders ever differed in
    // length, at() would throw instead of reading past the end.
    size_t next = 0;
    for (int kind = 0; kind < 2; ++kind) {
        const bool backup = kind == 0;
        const char* label = backup ? "Backup" : "Archive";
        for (MngmClass& mc : backup ? server.backup : server.archive) {
            const std::vector<int16_t>& days = answers.at(next++);
            if (days.empty()) {
                CLASSIC_TRACE(rs, 1, "%s-Managementclass '%s' not available", label, mc.name);
                mc.available = 0;
            }
            // Each answer draws new numbers and the last one stays: with rs.classNumber at 5, a
            // class answered twice ends with number 6 and the counter at 7.
            for (const int16_t retention : days) {
                mc.retentionDays = retention;
                CLASSIC_TRACE(rs, 1, "%s-Managementclass '%s' available [%d]", label, mc.name,
                              mc.retentionDays);
                // Has to stand before the assignment below: the class is counted while it is still
                // marked unavailable, so several answers count it once.
                if (mc.available == 0) (backup ? server.availableBackup : server.availableArchive) += 1;
                mc.available = 1;
                mc.second = 1;
                // The counters live in rs, so numbers run on from the backup list to the archive
                // list and from server to server, in the order the servers are checked.
                mc.classNumber = rs.classNumber++;
                mc.copyNumber = backup ? rs.backupCopyNumber++ : 0;
            }
        }
        // Also true for a list that was empty from the start. DEFAULT is appended after the loop,
        // where it can neither disturb the iteration nor the index into answers; it gets the fixed
        // class number 1 and draws nothing from the running counters. Classes that are not there
        // stay in the list, marked unavailable.
        if ((backup ? server.availableBackup : server.availableArchive) == 0) {
            MngmClass def;
            def.name = "DEFAULT";
            def.available = 1;
            def.second = 1;
            def.classNumber = 1;
            def.copyNumber = 0;
            (backup ? server.backup : server.archive).push_back(def);
            (backup ? server.configuredBackup : server.configuredArchive) += 1;
            (backup ? server.availableBackup : server.availableArchive) += 1;
        }
    }
}

// Looks the name up from a dotted IPv4 address. Text in another form ends as "unknown" before any
// lookup is made, and so does an address for which no name is found.
std::string hostNameOf(RunState& rs, const std::string& address) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        CLASSIC_TRACE(rs, 201, "systemerror by inet_addr(): %s", socketErrorText(socketErrorNumber(EINVAL)));
        return "unknown";
    }
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name an error; otherwise the call would succeed and
    // give the numeric address back as the name.
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                                 NI_NAMEREQD);
    if (rc != 0) {
        CLASSIC_TRACE(rs, 201, "systemerror by gethostbyaddr(): %s", socketErrorText(11001));
        return "unknown";
    }
    return name;
}

// The server's session information, as the sign-on found it.
void takeSessionInfo(RunState& rs, ServConf& server, const vlqSessInfo& info) {
    server.version = info.serverVer;
    server.release = info.serverRel;
    server.level = info.serverLev;
    server.sublevel = info.serverSubLev;
    server.compression = info.compression;
    server.archiveDeletion = info.archDel;
    server.backupDeletion = info.backDel;
    server.signIn = cut(info.id, 64);
    server.hostAddress = cut(info.serverHost, 64);
    server.type = cut(info.serverType, 32);
    CLASSIC_TRACE(rs, 201, "info.serverHost = %s", server.hostAddress);
    // Needs hostAddress, so it has to follow the assignment above.
    server.hostName = cut(hostNameOf(rs, server.hostAddress), 64);
    // One server that forbids archive deletion switches it off for the whole run; a later server
    // that allows it does not switch it on again here.
    if (server.archiveDeletion == VLQ_ARCHDEL_NO) {
        rs.versionDeletionAllowed = 0;
        outMessage(rs, ZUQ1114E);
        // Without a configured node the message names the id the server gave for the session,
        // which is why signIn is set earlier.
        outMessage(rs, ZUQ1115I, server.name, server.node.empty() ? server.signIn : server.node);
    }
}

// Checks one server: the sign-on (with the session's information) and its management classes are
// one unit by the rule of storage/wrapper/store-answer.h, asked again once on a new session after
// a transient refusal. A server whose classes could not be asked is not available, with ZUQ0018E
// and the reason; only a class that is not there falls to DEFAULT.
void checkServer(RunState& rs, ServConf& server, bool& optionFailure) {
    // Set before anything can fail, so the early return below leaves the server unavailable
    // without further work.
    server.available = 0;
    uint32_t handle = 0;
    vlqSessInfo info{};
    ClassAnswers answers;
    Refusal refused;
    // The callables share handle, info, answers and refused by reference. The last one must end
    // the old session and clear the handle before the sign-on runs again, or the old handle would
    // be overwritten while its session is open.
    const int rc = OKR_Vorn::retriedOnHandle(
        [&]() -> int { return signOn(rs, server, true, Report::All, handle, info, optionFailure); },
        [&]() -> int {
            // The whole refusal is kept outside, because this callable passes on the code alone,
            // while the next one and the final report need the rest.
            refused = askClasses(handle, server, answers);
            if (refused.rc != 0)
                CLASSIC_TRACE(rs, 1, "%s refused (rc = %d) for server '%s'", refused.call, refused.rc,
                              server.name);
            return refused.rc;
        },
        [&] { return refused.answer; },
        [&](int, int attempt) {
            CLASSIC_TRACE(rs, 1, "Server '%s' asked again on a new session - %d. try", server.name,
                          attempt + 1);
            vlqTerminate(handle);
            handle = 0;
        });
    if (rc != 0) {
        // A refusal of the classes: the sign-on reported its own.
        if (handle != 0) {
            vlqTerminate(handle);
            reportRefused(rs, server.name, refused.rc, Report::All);
        }
        return;
    }
    // The first change to the run's results comes after both the sign-on and the class queries
    // succeeded.
    takeSessionInfo(rs, server, info);
    server.available = 1;
    CLASSIC_TRACE(rs, 101, "Server '%s' available with %d %s configured", server.name, server.sessions,
                  server.sessions > 1 ? "sessions" : "session");
    const time_t now = ::time(nullptr);
    struct tm today {};
    ::localtime_r(&now, &today);
    // tm_wday counts from 0 for Sunday to 6 for Saturday, so weekdays has to hold its entries in
    // that order. Functions other than a backup ignore the weekday.
    if (rs.function == kBackup && server.weekdays[static_cast<size_t>(today.tm_wday)] == 0) {
        // Such a server stays available and still gets its classes below, but it receives no
        // number and its sessions do not enter totalSessions.
        server.ok = 0;
        CLASSIC_TRACE(rs, 1, "Server '%s' not ok", server.name);
    } else {
        server.ok = 1;
        CLASSIC_TRACE(rs, 1, "Server '%s' ok", server.name);
        // Numbers start at 1 and have no gaps, because servers left out by weekday or by a refusal
        // draw none.
        server.number = ++rs.usableServers;
        rs.totalSessions += server.sessions;
    }
    takeClasses(rs, server, answers);
    if (rs.function == kBackup && rs.apiVersion > 2) updateFsHook(handle, 0);
    vlqTerminate(handle);
}

// On success the handle passes to rs, which keeps the session open after the return. A failed
// sign-on changes nothing in rs, so openVornSession can tell the outcome from logSessionOpen.
void initLogServer(RunState& rs, const ServConf* server) {
    if (!server) {
        logMessage(rs, ZUQ9000E, kToTrace, "init_log_server: called with NULL argument");
        return;
    }
    uint32_t handle = 0;
    vlqSessInfo info{};
    bool optionFailure = false;
    if (signOn(rs, *server, false, Report::TraceOnly, handle, info, optionFailure) != 0) return;
    rs.logSession = handle;
    rs.logSessionOpen = true;
}

// Both names go through the same cut before they are compared, and the first match wins. The
// pointer leads into rs.servers and holds only as long as that list is unchanged; null means no
// match.
const ServConf* logServerOf(const RunState& rs) {
    for (const ServConf& s : rs.servers)
        if (cut(s.name, 64) == cut(rs.logServerName, 64)) return &s;
    return nullptr;
}

}  // namespace

// For "/a/b/vlq.cfg" and the server "S1" the result is "/a/b/S1.opt".
std::string optionFileOf(const std::string& vlqiConfig, const std::string& server) {
    return dirName(vlqiConfig) + "/" + server + ".opt";
}

std::string optionString(const RunState& rs, const std::string& server, bool withTrace) {
    std::string options;
    // rfind from position 0 can match at the very start only, so this is a prefix test: a name
    // that begins with the default name gets no -SERVERNAME.
    if (!server.empty() && cut(server, 64).rfind(kDefaultServerName, 0) != 0)
        options = "-SERVERNAME=" + server;
    // The blank separates the two options and is simply the first character when no server name
    // was added. Log sessions pass false and so never ask for the trace file.
    if (withTrace && rs.traceLevel >= 301) options += " -TRACEFIle=backint.vorn_trace";
    return options;
}

int openVornSession(RunState& rs) {
    vlqApiVersion api{};
    vlqQueryApiVersion(&api);
    // Has to happen before the first sign-on, as signOn builds the version it passes to vlqInit
    // from these three values.
    rs.apiVersion = api.version;
    rs.apiRelease = api.release;
    rs.apiLevel = api.level;
    CLASSIC_TRACE(rs, 1, "API Library Version = %d.%d.%d", api.version, api.release, api.level);
    CLASSIC_TRACE(rs, 51, "Application Version = %d.%d.%d", 4, 2, 1);
    // checkOptionFiles repeats these tests at each sign-on; made here, they also catch a run whose
    // server list is empty.
    const char* config = std::getenv("VLQI_CONFIG");
    if (!config || !*config) {
        outMessage(rs, ZUQ0059E);
        return 2;
    }
    if (!fileExists(config)) {
        outMessage(rs, ZUQ0058E, config);
        return 2;
    }
    for (ServConf& server : rs.servers) {
        bool optionFailure = false;
        checkServer(rs, server, optionFailure);
        // A server that merely refused leaves the flag false and the loop goes on. A result of 0
        // therefore does not say that a server is usable; rs.usableServers does.
        if (optionFailure) return 2;
    }
    // A log server that is not found or refuses the sign-on does not change the result: the run
    // goes on without a log session.
    if (rs.logServerFlag) {
        if (const ServConf* found = logServerOf(rs)) {
            initLogServer(rs, found);
            if (rs.logSessionOpen)
                logEvent(rs, 0, 'I', kvz::format("Log session to %s opened.", rs.logServerName), kToTrace);
        } else {
            logMessage(rs, ZUQ9000E, kToTrace, "Log server not found.");
        }
    }
    return 0;
}

int closeLogServer(RunState& rs) {
    if (rs.logSessionOpen) {
        vlqTerminate(rs.logSession);
        // Cleared before the event below, so that the closing message is not handled while rs
        // still names an ended session as open.
        rs.logSessionOpen = false;
        rs.logSession = 0;
        logEvent(rs, 0, 'I', "Log session closed.", kToTrace);
    }
    int result = 0;
    if (rs.function == kBackup && rs.apiVersion >= 3) {
        for (const ServConf& server : rs.servers) {
            uint32_t handle = 0;
            vlqSessInfo info{};
            bool optionFailure = false;
            if (signOn(rs, server, true, Report::Direct, handle, info, optionFailure) != 0) {
                // The failure is remembered while the remaining servers still get their turn.
                result = 2;
                continue;
            }
            updateFsHook(handle, 1);
            vlqTerminate(handle);
        }
    }
    return result;
}

bool reopenLogSession(RunState& rs) {
    if (rs.logSessionOpen) vlqTerminate(rs.logSession);
    rs.logSessionOpen = false;
    rs.logSession = 0;
    const ServConf* server = logServerOf(rs);
    uint32_t handle = 0;
    vlqSessInfo info{};
    bool optionFailure = false;
    // A log server that is not found stops the condition before signOn is called. The final 1
    // replaces the configured number of tries, and with a single try signOn never reaches its
    // pause.
    if (!server || signOn(rs, *server, false, Report::Quiet, handle, info, optionFailure, 1) != 0) {
        CLASSIC_TRACE(rs, 1, "Log session to %s lost: no more events are sent.", rs.logServerName);
        return false;
    }
    rs.logSession = handle;
    rs.logSessionOpen = true;
    CLASSIC_TRACE(rs, 1, "Log session to %s opened again.", rs.logServerName);
    return true;
}

std::string vornRcString(int16_t rc) {
    char buffer[1025] = {};
    vlqRCMsg(1, rc, buffer);
    // The last byte is forced to zero so that the conversion to a string ends within the buffer
    // whatever was written; if nothing was written, the text is empty.
    buffer[1024] = '\0';
    return buffer;
}

void vornRcText(int16_t rc) {
    writeStdout(vornRcString(rc) + "\n");
}

int updateFsHook(uint32_t, int) {
    return 0;
}

}  // namespace kvz::classic
