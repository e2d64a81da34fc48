/*
 * Keeps the run's table of storage servers and their management classes in RunState, and decides
 * which server and class each piece of work uses. The records are made first, a server and then
 * its classes. Once their available and ok marks are set, checkSessions divides the sessions,
 * settles highAvailability and numbers the archive classes. getVornMgmt then relies on those
 * results: it hands out a server and class while inUse is below usedSessions, and relServer gives
 * them back and remembers the pair for the next choice. The listings at the end read the same
 * records and hide the SNMP communities.
 */
#include "classic/engine/servers.h"

#include "classic/engine/messages.h"
#include "classic/engine/utilities.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Picks between a server's two class lists: backup for kBrbackup and for no caller, archive for
// kBrarchive and kBrrestore. getVornMgmt and relServer both ask here, so a class is released in
// the list it was taken from; rs.caller must not change between the two calls.
bool backupLists(const RunState& rs) {
    return rs.caller == kBrbackup || rs.caller == kNoCaller;
}

// A count of 0 gets no "s" either, so it prints as "0 session".
const char* plural(int n) {
    return n > 1 ? "s" : "";
}

}  // namespace

// The reference holds until the next call, because growing the vector may move the records. The
// new record also becomes the one that newMngmClass fills, so a server's classes must be added
// before the next server is made.
ServConf& newServConf(RunState& rs, const std::string& name) {
    ServConf s;
    s.name = cut(name, 64);
    rs.servers.push_back(std::move(s));
    return rs.servers.back();
}

// Returns null when there is no server yet as well as for a duplicate, so the caller must test the
// result. The pointer holds only until the same list grows again.
MngmClass* newMngmClass(RunState& rs, const std::string& name, int kind) {
    if (rs.servers.empty()) return nullptr;
    ServConf& server = rs.servers.back();
    // kBackupKind is 9, which is odd and selects the backup list; kArchiveKind is 10, which is
    // even and selects the archive list.
    const bool backup = (kind & 1) != 0;
    std::string kept = name;
    // The cut comes before the duplicate check, so two long names that agree in their first 30
    // characters count as the same class and the second one is dropped.
    if (kept.size() > 30) {
        outMessage(rs, ZUQ6004E, 31);
        rs.raise(2);
        kept = kept.substr(0, 30);
    }
    auto& list = backup ? server.backup : server.archive;
    for (const MngmClass& mc : list)
        if (mc.name == kept) return nullptr;
    MngmClass mc;
    mc.name = kept;
    list.push_back(mc);
    (backup ? server.configuredBackup : server.configuredArchive) += 1;
    return &list.back();
}

// Returns 0, or 2 when the setup cannot be used. Most failures only set the result and let the
// checks go on, so one call can report several problems. A shortage of archive classes in a
// kBrarchive backup returns at once, before any copy numbers are given.
int checkSessions(RunState& rs) {
    int result = 0;
    if (rs.sessions == 0) {
        outMessage(rs, ZUQ0015E);
        result = 2;
    }
    bool anyUsable = false;
    for (const ServConf& s : rs.servers)
        if (s.available && s.ok) anyUsable = true;
    if (!anyUsable) {
        logMessage(rs, ZUQ0017E, kToAll);
        result = 2;
    }
    // -1 means not set. The general count may stay unset only if the archive, backup and restore
    // counts are all given, since it is what fills the gaps below.
    if (rs.sessions == -1 && (rs.archSessions == -1 || rs.backSessions == -1 || rs.restoreSessions == -1)) {
        CLASSIC_TRACE(rs, 1, "Wrong MAX_SESSIONS setup");
        outMessage(rs, ZUQ2046E);
        result = 2;
    }
    if (rs.archSessions == -1) rs.archSessions = rs.sessions;
    if (rs.backSessions == -1) rs.backSessions = rs.sessions;
    if (rs.restoreSessions == -1) rs.restoreSessions = rs.sessions;
    // The later assignments override the earlier ones, so the order matters. With 4 sessions in
    // general and 2 for archive, a kBrarchive backup first gets the backup count of 4 and then the
    // archive count of 2. A restore without a caller likewise ends with the restore count.
    if (rs.caller == kBrbackup || rs.caller == kNoCaller || rs.function == kBackup)
        rs.sessions = rs.backSessions;
    if (rs.caller == kBrarchive) rs.sessions = rs.archSessions;
    if (rs.caller == kBrrestore || rs.function == kRestore) rs.sessions = rs.restoreSessions;
    if (rs.sessions == -1) rs.sessions = rs.backSessions;
    // Rounds the sessions down to a multiple of the redolog copies, so that every copy can have
    // the same number of sessions: 5 sessions with 2 copies become 4. A count that is not above
    // the number of copies is left alone, so this never yields 0.
    if (rs.caller == kBrarchive && rs.sessions > rs.redologCopies && rs.redologCopies > 1) {
        CLASSIC_TRACE(rs, 201, "Para.sessions (before ajdust) = %d, Para.redologs = %d", rs.sessions,
                      rs.redologCopies);
        rs.sessions -= rs.sessions % rs.redologCopies;
        CLASSIC_TRACE(rs, 201, "Para.sessions (after adjust)  = %d, Para.redologs = %d", rs.sessions,
                      rs.redologCopies);
    }
    // A backup fills the servers in list order, each up to its configured count. With 5 sessions
    // and servers configured for 3 and 4, the first gets 3 and the second 2. Servers after the
    // count is used up get 0, which keeps getVornMgmt from choosing them.
    if (rs.function == kBackup) {
        int left = rs.sessions;
        for (ServConf& s : rs.servers) {
            if (s.available && s.ok && s.sessions > 0) {
                // The lower bound of 0 keeps a count that is still -1 from becoming a negative
                // share.
                s.usedSessions = static_cast<int16_t>(std::min<int>(s.sessions, std::max(left, 0)));
                left -= s.usedSessions;
            } else {
                s.usedSessions = 0;
            }
        }
        // Sessions that found no server are an error. With 8 wanted and servers for 3 and 4, one
        // is left over and the message carries 8 and 7.
        if (left > 0) {
            outMessage(rs, ZUQ0016E, rs.sessions, rs.sessions - left);
            result = 2;
        }
    } else {
        // Other functions do not share out a total, so each server may use all its configured
        // sessions.
        for (ServConf& s : rs.servers) s.usedSessions = s.sessions;
    }
    // The first usable server in list order decides the mode. If none is usable, highAvailability
    // keeps its value and the class checks below are skipped.
    const ServConf* first = nullptr;
    for (const ServConf& s : rs.servers) {
        if (s.available && s.ok) {
            first = &s;
            break;
        }
        CLASSIC_TRACE(rs, 201, "Server '%s': not available", s.name);
    }
    if (first) {
        // One server that can carry all sessions selects high availability. For a backup of 2
        // sessions, a first server configured for 4 has a share of 2 and qualifies; one configured
        // for 1 does not, and the run spreads over several servers.
        if (rs.sessions <= first->usedSessions) {
            rs.highAvailability = 1;
            CLASSIC_TRACE(rs, 201, "Server '%s': HA Mode aktive", first->name);
        } else {
            rs.highAvailability = 0;
            CLASSIC_TRACE(rs, 201, "Server '%s': HP Mode aktive", first->name);
        }
    }
    // Too few archive classes for the redolog copies end the check only when archive logs are
    // being backed up. Any other run gets a warning, because it does not need a class per copy.
    const bool archiveBackup = rs.caller == kBrarchive && rs.function == kBackup;
    // In high availability the first server must hold enough archive classes by itself; otherwise
    // the classes of all servers with a share of sessions are added up.
    if (first && rs.highAvailability) {
        if (first->availableArchive < rs.redologCopies) {
            if (archiveBackup) {
                outMessage(rs, ZUQ0112E, rs.redologCopies, first->name, rs.redologCopies);
                rs.raise(2);
                return 2;
            }
            outMessage(rs, ZUQ0112W, rs.redologCopies, first->name, rs.redologCopies);
        }
    } else if (first) {
        int total = 0;
        for (const ServConf& s : rs.servers)
            if (s.available && s.ok && s.usedSessions > 0) total += s.availableArchive;
        if (total < rs.redologCopies) {
            if (archiveBackup) {
                outMessage(rs, ZUQ0121E, rs.redologCopies, rs.redologCopies);
                rs.raise(2);
                return 2;
            }
            outMessage(rs, ZUQ0120W, rs.redologCopies, rs.redologCopies);
        }
    }
    // Copy numbers of the archive classes.
    if (rs.highAvailability) {
        // Numbers run straight through each server's classes before going on to the next server,
        // so copies 1 and 2 fall on the same server if it has two available classes.
        int16_t next = 1;
        for (ServConf& s : rs.servers) {
            if (!(s.available && s.ok && s.usedSessions > 0)) continue;
            for (MngmClass& mc : s.archive)
                if (mc.available) mc.copyNumber = next++;
        }
    } else {
        int wanted = 0;
        for (ServConf& s : rs.servers)
            if (s.available && s.ok && s.usedSessions > 0)
                for (MngmClass& mc : s.archive)
                    if (mc.available) {
                        // 0 marks a class as not yet numbered, which the round below depends on.
                        mc.copyNumber = 0;
                        ++wanted;
                    }
        int16_t next = 1;
        int visits = 0;
        // Each round numbers at most one class per server, so that successive copies fall on
        // different servers where possible. With classes a1 and a2 on the first server and b1 on
        // the second, a1 gets 1, b1 gets 2 and a2 gets 3.
        while (next <= wanted && !rs.servers.empty()) {
            for (ServConf& s : rs.servers) {
                if (next > wanted) break;
                // Limits the rounds by server visits, counting skipped servers too. Past the limit
                // the check fails with result 2, and the numbers already given stay.
                if (++visits > 10000) break;
                if (!(s.available && s.ok && s.usedSessions > 0)) continue;
                for (MngmClass& mc : s.archive)
                    if (mc.available && mc.copyNumber == 0) {
                        mc.copyNumber = next++;
                        break;
                    }
            }
            if (visits > 10000) {
                CLASSIC_TRACE(rs, 1, "Redologcopy assignement failed !!!");
                outMessage(rs, ZUQ9999E);
                result = 2;
                break;
            }
        }
    }
    return result;
}

int getVornMgmt(RunState& rs, ServConf& out, std::string& mgmt, int copy) {
    if (rs.caller < 0 || rs.caller > 3) writeOut(rs, "ZUQ9999E: Internal system error.\n");
    const bool backup = backupLists(rs);
    // Books the choice: one more use of the class and one more session of the server. The copy for
    // the caller is made after the counts go up, so it includes this use; later changes to the
    // record do not reach it.
    auto take = [&](ServConf& s, size_t index) {
        auto& list = backup ? s.backup : s.archive;
        list[index].useCount += 1;
        s.inUse += 1;
        (backup ? s.backupCursor : s.archiveCursor) = index + 1;
        out = s;
        mgmt = list[index].name;
        return 0;
    };
    // The pair that relServer last gave back is tried first, provided its server has a free
    // session and the class can still be chosen. Otherwise the two passes below decide.
    if (!rs.releasedServer.empty()) {
        for (ServConf& s : rs.servers) {
            if (s.name != rs.releasedServer || !s.available || !s.ok || s.inUse >= s.usedSessions) continue;
            auto& list = backup ? s.backup : s.archive;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].name == rs.releasedClass && list[i].available == 1 && list[i].second == 1) {
                    CLASSIC_TRACE(rs, 201, "Released pair '%s'/'%s', copy %d", s.name, list[i].name, copy);
                    return take(s, i);
                }
        }
    }
    // The copy number matters only to kBrarchive with more than one redolog copy; all other runs
    // accept any class that can be chosen.
    const bool anyCopy = rs.caller != kBrarchive || rs.redologCopies <= 1;
    // The first pass takes only classes nobody is using, the second also shares busy ones. With
    // class A in use once and B free, B is taken; when both are in use, the next call gets A in
    // the second pass.
    for (int pass = 1; pass <= 2; ++pass) {
        for (ServConf& s : rs.servers) {
            if (!s.available || !s.ok || s.inUse >= s.usedSessions) continue;
            CLASSIC_TRACE(rs, 201, "Server = '%s'", s.name);
            CLASSIC_TRACE(rs, 201, "Pass %d", pass);
            auto& list = backup ? s.backup : s.archive;
            const int availableCount = backup ? s.availableBackup : s.availableArchive;
            // A server without available classes of this kind still serves under the name
            // "DEFAULT". Only its session is counted, as there is no class record to count a use
            // in.
            if (availableCount == 0) {
                s.inUse += 1;
                out = s;
                mgmt = "DEFAULT";
                return 0;
            }
            for (size_t i = 0; i < list.size(); ++i) {
                const MngmClass& mc = list[i];
                if (mc.available != 1 || mc.second != 1) continue;
                if (pass == 1 && mc.useCount != 0) continue;
                // A requested copy of 0 matches every class.
                if (copy == 0 || mc.copyNumber == copy || anyCopy) return take(s, i);
            }
            // High availability does not move on to another server because a class is lacking. The
            // first pass leaves the loop so that the second tries the same server with its busy
            // classes, and if that fails too the call gives up. A server whose sessions are all in
            // use is still passed over above.
            if (rs.highAvailability) {
                if (pass == 2) {
                    writeOut(rs, kvz::format("No management class found for server '%s'.\n", s.name));
                    return -1;
                }
                break;
            }
        }
    }
    return -1;
}

// Undoes one getVornMgmt choice. Call it once per choice, as the counts go down without a lower
// bound. If the class is not found, nothing changes and the result is -1.
int relServer(RunState& rs, const std::string& server, const std::string& mgmt) {
    const bool backup = backupLists(rs);
    for (ServConf& s : rs.servers) {
        if (s.name != server || !s.available || !s.ok) continue;
        auto& list = backup ? s.backup : s.archive;
        for (MngmClass& mc : list) {
            if (mc.name != mgmt || !mc.available) continue;
            s.inUse -= 1;
            mc.useCount -= 1;
            writeStdout(kvz::format("RelServer(): VORN-Server = %s, Mgmt = %s used = %d\n", server, mgmt,
                                    mc.useCount));
            // getVornMgmt reads this pair to offer the freed class first.
            rs.releasedServer = server;
            rs.releasedClass = mgmt;
            return 0;
        }
        break;
    }
    CLASSIC_TRACE(rs, 1, "RelServer('%s','%s') = -1", server, mgmt);
    return -1;
}

// Gives back a session that was taken without a class, as getFirstServer does and getVornMgmt does
// for "DEFAULT". It touches no class count and leaves the remembered pair alone.
int relServerSession(RunState& rs, const std::string& server) {
    for (ServConf& s : rs.servers)
        if (s.name == server && s.available && s.ok) {
            s.inUse -= 1;
            return 0;
        }
    return -1;
}

// Takes a session on the first usable server that has one free, so each success needs a matching
// relServerSession. On -1 the output strings are unchanged.
int getFirstServer(RunState& rs, std::string& name, std::string& password, std::string& node) {
    for (ServConf& s : rs.servers)
        if (s.available && s.ok && s.inUse < s.usedSessions) {
            s.inUse += 1;
            name = s.name;
            password = s.password;
            node = s.node;
            return 0;
        }
    return -1;
}

// Looks up only the login and takes no session, so nothing has to be released. Either pointer may
// be null if that value is not wanted.
int getServerLogin(RunState& rs, const std::string& server, std::string* password, std::string* node) {
    for (const ServConf& s : rs.servers)
        if (s.name == server && s.available && s.ok) {
            if (password) *password = s.password;
            if (node) *node = s.node;
            return 0;
        }
    return -1;
}

// The fixed text shows neither the community nor its length.
std::string maskedCommunity(const std::string&) {
    return "********";
}

void dumpSnmpConf(const RunState& rs) {
    if (rs.snmp.empty()) {
        writeStdout("Snmp_Conf empty.\n");
        return;
    }
    // The link column is "ok" while another entry follows and "null" on the last one.
    for (size_t i = 0; i < rs.snmp.size(); ++i)
        writeStdout(kvz::format("Snmp_Conf: host = '%s', community = '%s', level = %d, link = %s\n",
                                rs.snmp[i].host, maskedCommunity(rs.snmp[i].community), rs.snmp[i].level,
                                i + 1 < rs.snmp.size() ? "ok" : "null"));
    writeStdout("Snmp_Conf ended.\n");
}

// Collects the whole report in one string and writes it with a single call. It belongs after
// checkSessions, which settles the session counts; before that, usedSessions still shows its
// default of 1.
void printParameters(RunState& rs) {
    std::string t = "\n  -- Parameters --\n";
    t += kvz::format("Input File         : %s\n", rs.inputName.empty() ? "stdin" : rs.inputName);
    t += kvz::format("Output File        : %s\n", rs.outputName.empty() ? "stdout" : rs.outputName);
    t += kvz::format("Profile            : %s\n", rs.profile);
    if (!rs.configFile.empty()) t += kvz::format("Configfile         : %s\n", rs.configFile);
    t += rs.sortFileFlag ? kvz::format("Manual sorting file: %s\n", rs.sortFile)
                         : "Manual sorting file: disabled\n";
    if (rs.traceFlags) {
        if (!rs.traceFile.empty()) t += kvz::format("Tracefile          : %s\n", rs.traceFile);
        t += kvz::format("Traceflags         : %d\n", rs.traceFlags);
    } else {
        t += "Tracefile          : none\nTraceflags         : disabled\n";
    }
    t += kvz::format("Parallel sessions  : %d\n", rs.sessions);
    if (rs.function == kBackup) {
        t += kvz::format("Multiplexed files  : %d\n", rs.multiplex);
        t += kvz::format("RL compression     : %s\n", rs.rlCompression > 0 ? "enabled" : "disabled");
    } else {
        t += "Multiplexed files  : N/A\nRL compression     : N/A\n";
    }
    if (rs.reportLevel >= 1) {
        t += kvz::format("TCPWait            : %d sec.\n", rs.tcpWait);
        t += kvz::format("Retries to  VORN   : %d\n", rs.retries);
        t += rs.fileRetries == -1 ? std::string("Retries for files  : unlimited\n")
                                  : kvz::format("Retries for files  : %d\n", rs.fileRetries);
    }
    t += rs.exitOnError == 0 ? std::string("Exit on error      : disabled\n")
                             : kvz::format("Exit on error      : enabled (exit after %d %s)\n",
                                           rs.exitOnError, rs.exitOnError > 1 ? "errors" : "error");
    t += rs.batch == 1   ? "BATCH              : enabled\n"
         : rs.batch == 0 ? "BATCH              : disabled\n"
                         : "BATCH              : unknown\n";
    t += rs.caller == kBrarchive ? kvz::format("Redologcopies      : %d\n", rs.redologCopies)
                                 : std::string("Redologcopies      : N/A\n");
    const bool versioning = rs.versioning && rs.versionsToKeep > 0;
    t += kvz::format("Versioning         : %s\n", versioning ? "enabled" : "disabled");
    if (rs.versioning == 1 && rs.versionsToKeep > 0) {
        t += kvz::format(" Current Version   : %d\n", rs.currentVersion);
        if (rs.deleteOldVersions) {
            t += kvz::format(" Versions to keep  : %d\n", rs.versionsToKeep);
            // With current version 5 and 3 to keep, versions up to 2 are listed for deletion; the
            // bound stops at 0 while there are fewer versions than that.
            t += kvz::format(" Delete Versions   : <= %d\n",
                             std::max(0, rs.currentVersion - rs.versionsToKeep));
        }
    }
    if (rs.caller == kBrbackup) {
        const char* type = rs.backupType == kTypeFile         ? "file"
                           : rs.backupType == kTypeFileOnline ? "file_online"
                           : rs.backupType == kTypeVolume     ? "volume"
                                                              : "unknown";
        t += kvz::format("Backup Type        : %s\n", type);
    } else {
        t += "Backup Type        : N/A\n";
    }
    if (!rs.snmp.empty()) {
        for (const SnmpConf& d : rs.snmp) {
            const char* level = d.level == 1   ? "DETAIL"
                                : d.level == 2 ? "WARNING"
                                : d.level == 3 ? "ERROR"
                                               : "unknown";
            t += kvz::format("SNMPTRAP           : host '%s', community '%s', level '%s'\n", d.host,
                             maskedCommunity(d.community), level);
        }
    } else {
        t += "SNMPTRAP           : disabled\n";
    }
    if (rs.perfState == 1)
        t += kvz::format("Performance Monitor: host '%s', port '%d'\n", rs.perfHost, rs.perfPort);
    else if (rs.perfState == 2)
        t += "Performance Monitor: connection refused\n";
    else
        t += "Performance Monitor: disabled\n";
    if (rs.logServerFlag) {
        const char* level = rs.logLevel == 1 ? "DETAIL" : rs.logLevel == 2 ? "WARNING" : "ERROR";
        t += kvz::format("VORN log server    : host '%s', level '%s'\n", rs.logServerName, level);
    } else {
        t += "VORN log server    : disabled\n";
    }
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (const ServConf& s : rs.servers) {
        // Square brackets mark what cannot be used. An unavailable server gets only its bracketed
        // name, without details or classes, and unavailable classes of the other servers are
        // bracketed in the lists below.
        if (!s.available) {
            t += kvz::format("VORN server        : [%s]\n", s.name);
            continue;
        }
        if (!s.name.empty()) {
            if (rs.function == kBackup)
                t += kvz::format("VORN server        : %s with %d session%s configured, using %d session%s\n",
                                 s.name, s.sessions, plural(s.sessions), s.usedSessions,
                                 plural(s.usedSessions));
            else
                t += kvz::format("VORN server        : %s with %d session%s configured\n", s.name, s.sessions,
                                 plural(s.sessions));
        }
        if (!s.node.empty()) t += kvz::format(" VRQ client node  : %s\n", s.node);
        if (rs.reportLevel >= 1) {
            t += kvz::format(" Server-Version    : %d.%d.%d.%d\n", s.version, s.release, s.level, s.sublevel);
            t += kvz::format(" Server Host IP    : %s\n", s.hostAddress);
            t += kvz::format(" Server Host name  : %s\n", s.hostName);
            t += kvz::format(" Server Type       : %s\n", s.type);
            t += kvz::format(" Sign-in id name   : %s\n", s.signIn);
            const char* comp = s.compression == 1   ? "client must"
                               : s.compression == 2 ? "client must NOT"
                               : s.compression == 3 ? "client determined"
                                                    : "unknown";
            t += kvz::format(" Compression       : %s\n", comp);
            const char* del = s.archiveDeletion == 1   ? "allowed"
                              : s.archiveDeletion == 2 ? "NOT allowed"
                                                       : "unknown";
            t += kvz::format(" Archive deletion  : %s\n", del);
            t += " Days for backups  : ";
            for (size_t d = 0; d < 7; ++d)
                if (s.weekdays[d]) t += kvz::format("%s ", kDays[d]);
            t += "\n";
        }
        const bool named = !s.name.empty();
        t += kvz::format("%sBackup mgmt class%s :", named ? " " : "", named ? "" : " ");
        for (const MngmClass& mc : s.backup) t += kvz::format(mc.available ? " %s" : " [%s]", mc.name);
        t += kvz::format("\n%sArchiv mgmt class%s :", named ? " " : "", named ? "" : " ");
        for (const MngmClass& mc : s.archive) t += kvz::format(mc.available ? " %s" : " [%s]", mc.name);
        t += "\n";
    }
    t += "\n";
    writeOut(rs, t);
}

}  // namespace kvz::classic
