// Reading the profile with its configuration file, the server checks, and the checks of the
// job's sessions, modes and classes.
#include "service/core/para-setup.h"

#include <algorithm>
#include <chrono>

#include "framework/log/function-trace.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/config-file.h"
#include "service/core/para.h"
#include "storage/wrapper/vorn-exception.h"

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

}  // namespace

std::mutex& jobInitLock() {
    static std::mutex lock;  // held by the init handler around the server checks
    return lock;
}

int32_t Para::parse(std::u16string profile) {
    const int32_t read = readProfile(std::move(profile));
    if (read != 0) return read;
    if (!configFileAccessible(kvz::toMultibyte(parameter.configfile))) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1012E, parameter.configfile));
        return -1;
    }
    const int32_t loaded = loadzuqfile();
    // The profile itself was read, but a failed load of its configuration file takes the parsed
    // mark back.
    if (loaded != 0) parsed = 0;
    return loaded;
}

// Returns 0 even when servers fail: the outcome is the count in servers_ok, which check_setup
// tests first. The count is added to and not reset here.
int32_t Para::vorn_init() {
    for (const auto& server : parameter.servers) {
        OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::vorn_init", u"checking server " + server->name);
        try {
            if (server->setVornServerInfo(vlqi_dir, vlqi_config, vlqi_log, init_int1)) {
                ++servers_ok;
                OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::vorn_init", u"server is ok : " + server->name);
            }
        } catch (const OKR_Vorn::Exception& e) {
            // A server that throws costs only a warning, and the loop goes on to the next one.
            report(setupMessage(Kind::Warning, zuq::ZUQ1214E, std::string(e.what())));
        }
        // The pause follows each server, failed ones and the last included, so three servers add
        // six seconds. A caller that holds jobInitLock keeps other jobs waiting for that time.
        kvz::clock().sleepFor(std::chrono::milliseconds(2000));
    }
    return 0;
}

// Needs the results of vorn_init. Turns the configured limits into the job's session number, each
// server's share, the mode and the copy numbers of the archive classes, in that order, since each
// step uses the ones before. It changes parameter and the server entries even when it ends with
// -1.
int32_t Para::check_setup() {
    Parameter& p = parameter;
    const char* const op = "Para::check_setup";
    bool stopped = false;
    // Records the failure without leaving, so that later checks can still report theirs; the early
    // returns are for cases where the later steps would have no usable numbers.
    auto stop = [&](ParaMessage message) {
        report(std::move(message));
        stopped = true;
    };

    // Servers and session parameters.
    if (servers_ok == 0) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1201E));
        return -1;
    }
    // -1 stands for a limit that was not set. The general limit may be missing only when all three
    // special ones are given.
    if (p.max_sessions == -1 &&
        (p.max_arch_sessions == -1 || p.max_back_sessions == -1 || p.max_restore_sessions == -1)) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1202E));
        return -1;
    }

    // Sessions of this job; a later rule overrides an earlier one.
    if (p.max_arch_sessions == -1) p.max_arch_sessions = p.max_sessions;
    if (p.max_back_sessions == -1) p.max_back_sessions = p.max_sessions;
    if (p.max_restore_sessions == -1) p.max_restore_sessions = p.max_sessions;
    // For example, CALLER_BRBACKUP with FUNCTION_RESTORE first selects the backup limit, and the
    // restore rule then replaces it.
    int32_t sessionsOfJob = p.max_sessions;
    if (p.bi_caller == CALLER_BRBACKUP || p.bi_caller == 0 || p.bi_function == FUNCTION_BACKUP)
        sessionsOfJob = p.max_back_sessions;
    if (p.bi_caller == CALLER_BRARCHIVE) sessionsOfJob = p.max_arch_sessions;
    if (p.bi_caller == CALLER_BRRESTORE || p.bi_function == FUNCTION_RESTORE)
        sessionsOfJob = p.max_restore_sessions;
    // Still -1 only if no rule above applied and max_sessions was not set; in that case
    // max_back_sessions is known to be set.
    if (sessionsOfJob == -1) sessionsOfJob = p.max_back_sessions;
    if (p.bi_caller == CALLER_BRARCHIVE && p.redologs > 1 && sessionsOfJob > p.redologs) {
        OKR_TRACE_LINE(LOG__DEBUG, log.get(), op,
                       kvz::format("sessions (before adjust) = %d", sessionsOfJob));
        // Integer division rounds down to a multiple of redologs, so each copy can get the same
        // number of sessions: 5 sessions with 2 copies become 4. The result is not below redologs,
        // because the condition asks for more sessions than copies.
        sessionsOfJob = sessionsOfJob / p.redologs * p.redologs;
        OKR_TRACE_LINE(LOG__DEBUG, log.get(), op, kvz::format("sessions (after adjust) = %d", sessionsOfJob));
    }
    // From here on max_sessions is this job's number, which getParallelSessions hands out.
    p.max_sessions = sessionsOfJob;
    const int32_t S = sessionsOfJob;
    const bool backup = p.bi_function == FUNCTION_BACKUP;

    // Shares.
    int32_t rest = S;
    for (const auto& server : p.servers) {
        if (backup) {
            if (server->isAvailable(FUNCTION_BACKUP) && server->session_limit > 0) {
                server->assigned_sessions = std::min(server->session_limit, rest);
                rest -= server->assigned_sessions;
            } else {
                server->assigned_sessions = 0;
                // Also takes the server out for serverFacts, which tests ok.
                server->ok = 0;
            }
        } else {
            server->assigned_sessions = server->session_limit;
            rest -= server->session_limit;
        }
    }
    // Sessions are left that no server can take. With 6 sessions and limits 3 and 2, rest is 1 and
    // the message names 6 and 5.
    if (rest > 0 && (backup || p.bi_function == FUNCTION_RESTORE)) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1203E, S, S - rest));
        return -1;
    }

    // Mode: the first usable server decides.
    auto usable = [&](const Vornserver& s) { return s.isAvailable(p.bi_function); };
    for (const auto& server : p.servers) {
        if (!usable(*server)) {
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), op, u"server '" + server->name + u"' not available.");
            continue;
        }
        // With 4 sessions, a share of 4 gives mode 0 and a share of 3 gives mode 1. If no server
        // is usable, mode keeps its value.
        if (S <= server->assigned_sessions) {
            mode = 0;
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), op, u"server '" + server->name + u"' HA mode active.");
        } else {
            mode = 1;
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), op, u"server '" + server->name + u"' HP mode active.");
        }
        break;
    }

    const bool archiveBackup = backup && p.bi_caller == CALLER_BRARCHIVE;
    auto tooFewArchiveClasses = [&](const std::u16string& server) {
        // Too few classes stop only a redo-log backup; other jobs get a warning and go on.
        if (archiveBackup)
            stop(setupMessage(Kind::Stop, zuq::ZUQ1205E, p.redologs, server, p.redologs));
        else
            report(setupMessage(Kind::Warning, zuq::ZUQ1206W, p.redologs, server, p.redologs));
    };

    // Classes in HA mode: one server takes all sessions and should have a class per copy.
    if (mode == 0) {
        for (const auto& server : p.servers) {
            if (!usable(*server) || server->assigned_sessions < S) continue;
            // The first server with enough classes ends the search; those that fell short before
            // it have been reported.
            if (server->countAvailableArchiveMgmtclasses() >= p.redologs) break;
            tooFewArchiveClasses(server->name);
        }
    }

    // Class counts.
    int32_t totalArchive = 0, backupWithShare = 0, archiveWithShare = 0;
    for (const auto& server : p.servers) {
        if (!usable(*server)) continue;
        totalArchive += server->countAvailableArchiveMgmtclasses();
        // A usable server without a share counts for totalArchive only, so its classes cannot
        // satisfy the two checks below.
        if (server->assigned_sessions > 0) {
            backupWithShare += server->countAvailableBackupMgmtclasses();
            archiveWithShare += server->countAvailableArchiveMgmtclasses();
        }
    }
    if (backupWithShare == 0) stop(setupMessage(Kind::Stop, zuq::ZUQ1216E));
    if (archiveWithShare == 0) stop(setupMessage(Kind::Stop, zuq::ZUQ1217E));
    // In mode 1 the copies may be spread over several servers, so the sum of their classes is
    // compared with redologs.
    if (mode == 1 && totalArchive < p.redologs && !p.servers.empty())
        tooFewArchiveClasses(p.servers.back()->name);

    // Copy numbers of the archive classes.
    if (mode == 0) {
        // Numbers run on from server to server: two available classes on the first and one on the
        // second get 1, 2 and 3.
        int16_t n = 1;
        for (const auto& server : p.servers) {
            if (!usable(*server)) continue;
            for (const auto& c : server->archive_classes) {
                if (c->available == 1) c->copy = n++;
            }
        }
    } else if (totalArchive >= 1) {
        int32_t n = 1;
        // Each round numbers at most one class per server, so neighbouring copies go to different
        // servers where possible: classes a1 and a2 on one server and b1 on another get a1 = 1, b1
        // = 2, a2 = 3. The round limit ends the loop if no unnumbered class is left before n
        // passes totalArchive.
        for (int32_t round = 0; round < 10000 && n <= totalArchive; ++round) {
            for (const auto& server : p.servers) {
                for (const auto& c : server->archive_classes) {
                    if (c->available == 1 && c->copy == 0) {
                        c->copy = static_cast<int16_t>(n++);
                        break;
                    }
                }
            }
        }
    }

    // Tested first so that the class lists are not put together when the trace would drop them.
    if (log && log->verbosity() >= LOG__DEBUG) {
        for (const auto& server : p.servers) {
            std::u16string line =
                kvz::wformat(u"server '%s': sessions %d, backup classes: %s, archive classes:", server->name,
                             server->assigned_sessions, server->getBackupMgmtclassList());
            for (const auto& c : server->archive_classes)
                line += kvz::wformat(u" %s (copy %d)", c->name, c->copy);
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), op, line);
        }
    }
    return stopped ? -1 : 0;
}

}  // namespace kestel
