// The engine's entry and the order of one run: command line, profile, environment, configuration
// file, server checks, report, FRONTEND, function, BACKEND, summaries and end of run.
#include "classic/backint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "classic/engine/agents.h"
#include "classic/engine/config-file.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/perfmon.h"
#include "classic/engine/profile.h"
#include "classic/engine/run-backup-id.h"
#include "classic/engine/run-state.h"
#include "classic/engine/servers.h"
#include "classic/engine/storage-sessions.h"
#include "classic/engine/traps.h"
#include "classic/engine/utilities.h"
#include "platform/os/os-error.h"
#include "platform/os/process.h"
#include "platform/vrqapi/vrqapi.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Replaces a password in the traced call and in dumped configuration files. The length is fixed,
// so the output does not show how long the password is.
constexpr const char* kMask = "********";

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text from ctime_r is 24 characters followed by a newline. Callers that put it inside a
// message cut it at 24 or at the newline.
std::string ctimeText(time_t when) {
    char buffer[32] = {};
    ::ctime_r(&when, buffer);
    return buffer;
}

// With an output file open, the banner goes to standard output as well as to the file. Without
// one, rs.out is stdout and the test keeps it from appearing twice.
void printBanner(RunState& rs) {
    const std::string text = kvz::format(
        "\nKavzen for SAP R/3\nInterface between SAPDBA Utilities and Vorquay\n- Version %d, Release %d, "
        "Level %d.%d "
        "for %s -\n\n",
        2, 7, 25, 1, "WinNT");
    if (rs.out != stdout) writeStdout(text);
    writeOut(rs, text);
}

void printUsage() {
    // The leading newline counts towards the field width of 40, so the version text starts after
    // 39 visible columns.
    std::string t =
        kvz::format("%-40s(Version %d.%d.%d.%d [Feb 25 2002])\n", "\nCommand: backint", 2, 7, 25, 1);
    t += "    -p <ParFileName>\n";
    t += "    [-u <UserID>]         Vorquay client node\n";
    t += "    [-pa <Password>]      password for this user id\n";
    t += "    [-f <Function>]       backup | restore | inquire | password | delete, default: backup\n";
    t += "    [-t <Type>]           file | file_online | volume, default: file\n";
    t += "    [-b <BackupID>]       backup id for a specific file\n";
    t += "    [-c]                  batch mode\n";
    t += "    [-r]                  additional report\n";
    t += "    [-i <InputFileName>]  default: stdin\n";
    t += "    [-o <OutputFileName>] default: stdout\n";
    t += "    [-s <Sessions>]       default: 1\n";
    writeStdout(t);
}

// The option scanner: "p:u:f:t:b:cri:o:s:vh?" and the long options "pa" (value) and "verbose".
void parseCommandLine(RunState& rs, int argc, char** argv, bool first) {
    // run() calls this twice, before and after the profile is read: the second pass puts the
    // command line's values back over those of the profile. With `first` set it also opens the -i
    // and -o files and reports bad paths, which must not happen twice.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // Words without a leading dash, and a lone "-", are passed over without a message.
        if (arg.size() < 2 || arg[0] != '-') continue;
        const std::string longName = arg.rfind("--", 0) == 0 ? arg.substr(2) : arg.substr(1);
        // The long names must be tested before the single letters, or "-pa" would be read as -p
        // with the value "a". A profile attached as "-pa.utl" still reaches the letters, because
        // it is neither "pa" nor begins with "pa=".
        if (longName == "pa" || longName.rfind("pa=", 0) == 0) {
            std::string value;
            if (longName.size() > 3) {
                value = longName.substr(3);
            } else if (i + 1 < argc) {
                // Stepping i over the value keeps a password that begins with a dash from being
                // scanned as an option.
                value = argv[++i];
            } else {
                printUsage();
                continue;
            }
            rs.commandPassword = cut(value, 64);
            continue;
        }
        // Accepted without effect. Left to the letter loop, "-verbose" would print the usage for
        // e, switch on the report for r and take "ose" as the backup id for b.
        if (longName == "verbose") continue;
        // Letters without a value can be grouped: "-crilist" sets c and r, then i takes the rest,
        // "list", as its value.
        for (size_t k = 1; k < arg.size(); ++k) {
            const char letter = arg[k];
            const bool takesValue = std::strchr("pufbtios", letter) != nullptr;
            std::string value;
            if (takesValue) {
                // The value is the rest of the same word if there is any, otherwise the whole next
                // word, which is then skipped by the outer loop.
                if (k + 1 < arg.size()) {
                    value = arg.substr(k + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    printUsage();
                    break;
                }
            }
            switch (letter) {
                case 'p':
                    // The message appears in the first pass only, but the error is raised in both.
                    // profileGiven is set even so, which keeps the "no profile" ending below from
                    // hiding the real reason.
                    if (value.size() > kPathMax) {
                        if (first) outMessage(rs, ZUQ0002E, value);
                        rs.raise(2);
                    } else {
                        rs.profile = cut(makeAbsolutePath(value), kPathMax);
                    }
                    rs.profileGiven = true;
                    break;
                case 'u':
                    rs.userId = cut(value, 64);
                    break;
                case 'f': {
                    const std::string word = lowered(value);
                    static const std::pair<const char*, int32_t> kWords[] = {
                        {"backup", kBackup},   {"restore", kRestore},
                        {"inquire", kInquire}, {"inquire_detail", kInquireDetail},
                        {"delete", kDelete},   {"password", kPassword},
                        {"version", kVersion}};
                    // Cleared before the search, so that a function set by default, by the profile
                    // or by the first pass cannot pass for a match.
                    rs.function = kUnknownFunction;
                    for (const auto& [name, code] : kWords)
                        if (word == name) rs.function = code;
                    if (rs.function == kUnknownFunction) {
                        logMessage(rs, ZUQ0004E, kToOutput);
                        printUsage();
                        // RunEnd leaves run() at once and is caught in engineRun, which ends the
                        // agents and closes the streams before it returns the status.
                        throw RunEnd{2};
                    }
                    break;
                }
                case 't': {
                    const std::string word = lowered(value);
                    if (word == "file_online")
                        rs.backupType = kTypeFileOnline;
                    else if (word == "file")
                        rs.backupType = kTypeFile;
                    else if (word == "volume")
                        rs.backupType = kTypeVolume;
                    else {
                        printUsage();
                        throw RunEnd{2};
                    }
                    break;
                }
                case 'b':
                    // Replaces the long id that run() makes from the start time before the command
                    // line is read.
                    rs.longBid = cut(value, 64);
                    break;
                case 'c':
                    // completeSettings chooses a batch mode by function while the value is still
                    // -1, so setting it here takes precedence.
                    rs.batch = 1;
                    break;
                case 'r':
                    rs.reportLevel = 1;
                    break;
                case 'i':
                    if (value.size() > kPathMax) {
                        if (first) {
                            writeStdout(idText(ZUQ0009E, value));
                            rs.raise(2);
                        }
                        break;
                    }
                    rs.inputName = value;
                    // Opened once and in the first pass, so the second pass neither reopens the
                    // list nor loses the place already read to. A file that cannot be opened
                    // raises 2, and run() stops after both passes.
                    if (first && !rs.inputOpened) {
                        FILE* f = std::fopen(value.c_str(), "r");
                        if (!f) {
                            writeStdout(idText(ZUQ0009E, value));
                            rs.raise(2);
                        } else {
                            rs.input = f;
                            rs.inputOpened = true;
                        }
                    }
                    break;
                case 'o':
                    if (value.size() > kPathMax) {
                        if (first) {
                            writeStdout(idText(ZUQ0010E, value));
                            rs.raise(2);
                        }
                        break;
                    }
                    rs.outputName = value;
                    // Mode "w" empties an existing file, so a second opening would discard what
                    // was written since the first pass. Opening it this early also lets later
                    // messages of the start phase reach the file.
                    if (first && !rs.outputOpened) {
                        FILE* f = std::fopen(value.c_str(), "w");
                        if (!f) {
                            writeStdout(idText(ZUQ0010E, value));
                            rs.raise(2);
                        } else {
                            rs.out = f;
                            rs.outputOpened = true;
                        }
                    }
                    break;
                case 's':
                    rs.sessions = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
                    break;
                case 'v':
                    break;
                case 'h':
                case '?':
                    printUsage();
                    // Asking for help is not an error: the run ends with status 0, even when no
                    // profile was given.
                    throw RunEnd{0};
                default:
                    // An unknown letter prints the usage but does not end the run. Scanning goes
                    // on with the next letter of the same word.
                    printUsage();
                    break;
            }
            // The value used up the rest of the word, so its characters must not be read as
            // further option letters.
            if (takesValue) break;
        }
    }
    // A profile is required for every run. The flag is tested, not the path, because a path that
    // was too long has already been reported and leaves the path unset.
    if (!rs.profileGiven) {
        printBanner(rs);
        outMessage(rs, ZUQ0000E);
        printUsage();
        throw RunEnd{2};
    }
}

// Rebuilds the command line for the trace with the password masked: "-pa secret" becomes "-pa
// ********" and "-pa=secret" becomes "-pa=********". The trace must already be open.
void traceCall(RunState& rs, int argc, char** argv) {
    std::string call = "Backint call : ";
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (i > 0) call += " ";
        const bool pa = arg == "-pa" || arg == "--pa";
        const bool attached = arg.rfind("-pa=", 0) == 0 || arg.rfind("--pa=", 0) == 0;
        if (attached) {
            call += arg.substr(0, arg.find('=') + 1) + kMask;
            continue;
        }
        call += arg;
        if (pa && i + 1 < argc) {
            call += std::string(" ") + kMask;
            // Skips the password itself, which would otherwise be appended by the next round of
            // the loop.
            ++i;
        }
    }
    CLASSIC_TRACE(rs, 1, "%s", call);
    for (const std::string& entry : rs.environment) CLASSIC_TRACE(rs, 1, "Environment Variable '%s'", entry);
}

// Returns null when the variable is not set, so callers must test before they build a string from
// it. `traceMissing` decides whether the absence is traced here; a caller that passes false can
// trace its own text.
const char* envValue(RunState& rs, const char* name, bool traceMissing) {
    const char* value = std::getenv(name);
    if (value)
        CLASSIC_TRACE(rs, 201, "found env-variable %s as %s.", name, value);
    else if (traceMissing)
        CLASSIC_TRACE(rs, 1, "env-variable %s not found", name);
    return value;
}

// Must run after the command line and profile are read, because several settings depend on the
// function, and before completeSettings, which uses the caller and request found here.
void readEnvironment(RunState& rs) {
    if (const char* dir = envValue(rs, "SAPBACKUP", false)) {
        // The three switch files exist only as paths below SAPBACKUP. Without that directory
        // online backup has no place for them, so the type falls back to plain file, whatever -t
        // asked for.
        rs.switchList = kvz::format("%s/%s", dir, ".switch.lis");
        rs.switchSemaphore = kvz::format("%s/%s", dir, ".switch.sem");
        rs.switchLog = kvz::format("%s/%s", dir, ".switch.log");
        CLASSIC_TRACE(rs, 201, "Setting switchlistfile to '%s'.", rs.switchList);
        CLASSIC_TRACE(rs, 201, "Setting switchsemaphorefile to '%s'.", rs.switchSemaphore);
        CLASSIC_TRACE(rs, 201, "Setting switchlogfile to '%s'.", rs.switchLog);
    } else {
        CLASSIC_TRACE(rs, 1, "env-variable %s not found. Disabling file_online backup.", "SAPBACKUP");
        rs.backupType = kTypeFile;
    }
    // The condition guards against building a std::string from null. An unset variable becomes an
    // empty text, which matches none of the names below.
    const std::string caller = envValue(rs, "BI_CALLER", true) ? std::getenv("BI_CALLER") : "";
    rs.caller = caller == "BRBACKUP"    ? kBrbackup
                : caller == "BRARCHIVE" ? kBrarchive
                : caller == "BRRESTORE" ? kBrrestore
                                        : kNoCaller;
    const std::string backup = envValue(rs, "BI_BACKUP", true) ? std::getenv("BI_BACKUP") : "";
    // The comparison is exact, including case. 0 stands for unset or unknown and keeps versioning
    // off further down.
    rs.biBackup = backup == "FULL" ? 1 : backup == "PARTIAL" ? 2 : backup == "ARCHIVE" ? 3 : 0;
    const std::string request = envValue(rs, "BI_REQUEST", true) ? std::getenv("BI_REQUEST") : "";
    rs.biRequest = request == "NEW" ? 1 : request == "OLD" ? 2 : 0;
    // Keeps the request as the caller made it, since biRequest can be changed from 2 to 1 below.
    rs.firstRequest = rs.biRequest;
    if (const char* v = envValue(rs, "OLDREDOLOGRESTORE", false)) rs.oldRedologRestore = std::atoi(v);
    const char* const switches[3] = {"DISK_DO_NOTHING", "CMPR_DO_NOTHING", "VORN_DO_NOTHING"};
    for (size_t i = 0; i < 3; ++i) {
        const char* v = envValue(rs, switches[i], false);
        // A switch takes effect for this one exact word; any other value leaves the real work in
        // place. The index order is disk, compression, VORN, as the summaries expect.
        if (v && std::strcmp(v, "plumbers") == 0) rs.perfTest[i] = 1;
    }
    if (const char* v = envValue(rs, "RANDOM_CONTENT", false)) rs.randomContent = std::atoi(v);
    if (const char* v = envValue(rs, "TIMEOUT_MILLISEC", false)) rs.timeoutMillisec = std::atoi(v);
    CLASSIC_TRACE(
        rs, 1,
        "Para.perf_test: iDiskDoNothing = %d, iCmprDoNothing = %d, iVornDoNothing = %d, iRandomContent = "
        "%d, iTimeoutMillisec = %d",
        rs.perfTest[0], rs.perfTest[1], rs.perfTest[2], rs.randomContent, rs.timeoutMillisec);
    // A timeout of 1000 is the normal setting, so any other value counts as a test. A value that
    // is not a number is turned into 0 by atoi and therefore counts too.
    const bool anyTest = rs.perfTest[0] || rs.perfTest[1] || rs.perfTest[2] || rs.timeoutMillisec != 1000;
    if (anyTest && (rs.function == kBackup || rs.function == kRestore)) {
        const std::string line(80, '=');
        const char* standard = "standard Kavzen for SAP R/3";
        std::string t =
            line + "\nPerformance tests are switched on: the saved or restored files contain random data.";
        t += kvz::format("\nDisk-IO:     %s", rs.perfTest[0] ? "faked" : standard);
        if (rs.rlCompression > 0) t += kvz::format("\nCompression: %s", rs.perfTest[1] ? "faked" : standard);
        t += kvz::format("\nVORN-IO:     %s", rs.perfTest[2] ? "faked" : standard);
        t += kvz::format("\nRandom content of buffer = %d percent", rs.randomContent);
        t += kvz::format("\nTimeout = %d [1/1000 sec])", rs.timeoutMillisec);
        t += "\n" + line + "\n\n\n";
        writeOut(rs, t);
    }
    // An archive run that asks for OLD is handled as NEW: BRARCHIVE with ARCHIVE and OLD gives 3
    // and 2, and the 2 becomes 1. firstRequest still holds the 2.
    if (rs.caller == kBrarchive && rs.biBackup == 3 && rs.biRequest == 2) {
        rs.biRequest = 1;
        CLASSIC_TRACE(rs, 201, "BI_REQUEST is changed to BI_NEW");
    }
    if (rs.caller != kNoCaller) {
        // Versioning needs a known caller and both values recognised; an unknown word in either
        // leaves it off.
        if (rs.biBackup && rs.biRequest) {
            rs.versioning = 1;
            CLASSIC_TRACE(rs, 1, "Versioning enabled");
        }
        // Only a new full backup by BRBACKUP opens the way to deleting old versions. A partial or
        // repeated one does not. run() adds further conditions before anything is deleted.
        if (rs.caller == kBrbackup && rs.biBackup == 1 && rs.biRequest == 1 && rs.function == kBackup) {
            rs.deleteOldVersions = 1;
            CLASSIC_TRACE(rs, 1, "Version increment enabled");
        }
    } else if (rs.function == kBackup || rs.function == kRestore) {
        outMessage(rs, ZUQ0003W);
    }
}

int completeSettings(RunState& rs) {
    // With no server configured, one default entry is built from the command line's password and
    // sessions, so that the later loops over rs.servers have something to work on.
    if (rs.servers.empty()) {
        ServConf& s = newServConf(rs, kDefaultServerName);
        s.password = rs.commandPassword;
        s.sessions = static_cast<int16_t>(rs.sessions);
        s.passwordRequired = rs.defaultPasswordRequired;
        s.passwordGenerate = rs.defaultPasswordGenerate;
    }
    if (rs.agentProgram == "backagent") outMessage(rs, ZUQ0114W);
    // An archive run or a request of OLD uses one file per stream and no compression, overriding
    // the profile. This relies on readEnvironment having adjusted the caller and request first.
    if (rs.caller == kBrarchive || rs.biRequest == 2) {
        rs.multiplex = 1;
        rs.rlCompression = 0;
    }
    // -1 means nobody chose a mode. A backup then becomes batch, a restore becomes interactive,
    // and other functions keep -1.
    if (rs.batch == -1) {
        if (rs.function == kBackup) rs.batch = 1;
        if (rs.function == kRestore) rs.batch = 0;
    }
    // Interactive mode does not stop on errors. This must follow the choice above: a restore
    // without -c gets batch 0 there and so exitOnError 0 here.
    if (rs.batch == 0) rs.exitOnError = 0;
    return 0;
}

// FRONTEND or BACKEND through the shell, waited for; its result is not used.
void runUserProgram(RunState& rs, const Program& p, bool front) {
    if (p.program.empty()) return;
    std::string command = p.program;
    // The words are joined by blanks without quoting, so the shell splits and expands them again:
    // an argument that contains a blank arrives as two.
    for (const std::string& a : p.arguments) command += " " + a;
    const char* name = front ? "FRONTEND" : "BACKEND";
    CLASSIC_TRACE(rs, 201, "Starting %s Program '%s'.", name, command);
    outMessage(rs, front ? ZUQ0115I : ZUQ0117I);
    // Empties the buffer before the child starts, so that lines already printed come out ahead of
    // anything the program writes.
    std::fflush(stdout);
    try {
        os::ProcessOptions options;
        options.argv = {"/bin/sh", "-c", command};
        options.environment = {"BACK_RUNID=" + rs.runBid, "BACK_FILELIST=" + rs.inputName};
        options.inputNull = true;
        os::ChildProcess child = os::ChildProcess::start(options);
        child.wait();
    } catch (const os::OsError& e) {
        // A program that cannot be started is traced and the run goes on; the closing message
        // below is still written.
        CLASSIC_TRACE(rs, 1, "%s", e.what());
    }
    outMessage(rs, front ? ZUQ0116I : ZUQ0118I);
    CLASSIC_TRACE(rs, 201, "Ending   %s Program '%s'.", name, command);
}

// Asks for and checks the passwords: 0, or 2 when one could not be checked. `taken` receives the
// servers asked.
int checkNewPasswords(RunState& rs, std::vector<size_t>& taken) {
    bool endedEarly = false;
    for (size_t i = 0; i < rs.servers.size(); ++i) {
        ServConf& s = rs.servers[i];
        // The first server without a required password ends the asking. With A required, B not and
        // C required, only A is asked and C keeps its stored password.
        if (s.passwordRequired != 1) {
            outMessage(rs, ZUQ1119W);
            endedEarly = true;
            break;
        }
        outMessage(rs, ZUQ0038I, s.name);
        outMessage(rs, ZUQ0033I);
        s.password = cut(passwordPrompt(rs), 64);
        s.passwordTime = static_cast<uint32_t>(::time(nullptr));
        // Positions are kept instead of pointers, because rs.servers is moved away and rebuilt
        // below, and doPassword uses them after the return.
        taken.push_back(i);
    }
    if (!endedEarly) {
        // Every server was asked, so the whole list is signed on. One unavailable server is enough
        // to make the result 2.
        int result = openVornSession(rs);
        for (size_t i : taken)
            if (rs.servers[i].available != 1) result = 2;
        return result;
    }
    // The very first server needed no password: nothing was entered, so there is nothing to check.
    if (taken.empty()) return 0;
    // Ended by a server without PASSWORDREQUIRED: no server after it is signed on, but the passwords
    // already entered are checked, so that no unchecked password replaces a stored one.
    std::vector<ServConf> all = std::move(rs.servers);
    // A vector that was moved from has unspecified contents, so it is cleared before the servers
    // to check are added.
    rs.servers.clear();
    for (size_t i : taken) rs.servers.push_back(all[i]);
    int result = openVornSession(rs);
    for (size_t k = 0; k < taken.size(); ++k) {
        if (rs.servers[k].available != 1) result = 2;
        // k counts within the reduced list and taken[k] is the place in the full one. Copying back
        // keeps the availability found at sign-on, which doPassword reads.
        all[taken[k]] = rs.servers[k];
    }
    // The full list must be back before the return, because doPassword indexes it and writes the
    // configuration file from this run state.
    rs.servers = std::move(all);
    // After a partial check only 2 counts as failure; any other result of the sign-on is returned
    // as 0.
    return result == 2 ? 2 : 0;
}

// A password is changed once the configuration file holds it: only then is the change reported.
int doPassword(RunState& rs, const ConfigKeep& keep) {
    std::vector<size_t> taken;
    const int result = checkNewPasswords(rs, taken);
    // A failed check leaves the configuration file untouched. Without a configuration file no
    // change is reported, whatever the check gave.
    if (result == 2 || rs.configFile.empty()) return result;
    // A failed write is an error when passwords were entered, since they are lost. With none
    // entered it raises the result to at least 1.
    if (writeConfigFile(rs, keep) != 0) return taken.empty() ? std::max(result, 1) : 2;
    for (size_t i : taken)
        if (rs.servers[i].available == 1) outMessage(rs, ZUQ1120I, rs.servers[i].name);
    return result;
}

// Collects the whole file in one text and hands it to the trace in a single call. A file that
// cannot be opened leaves an error line and does not change the run's result.
void dumpFileToTrace(RunState& rs, const std::string& path, bool maskPasswords) {
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        traceLine(rs, 0, 0, kvz::format("\nError reading File: '%s'\n\n", path));
        return;
    }
    const std::string line(80, '=');
    std::string t = kvz::format("\nBegin of File: '%s'\n", path) + line + "\n";
    int n = 0;
    // Lines are read in pieces of at most 256 characters, each numbered.
    char piece[257];
    while (std::fgets(piece, sizeof piece, in)) {
        std::string l = piece;
        // Only the last piece of a line ends in a newline. A line of 300 characters thus takes two
        // numbers: 256 characters, then 44 and the newline.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (maskPasswords) {
            std::string upper = l;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The search ignores case, while the output keeps the original spelling.
            // PASSWORDACCESS is left readable because it names a way of access, not a password.
            if (upper.find("PASSWORD") != std::string::npos &&
                upper.find("PASSWORDACCESS") == std::string::npos) {
                const size_t end = l.find_first_of(" \t=");
                // Keeps the text before the first blank, tab or "=": "PASSWORD secret" becomes
                // "PASSWORD ********". An indented line has its first blank at 0, so its keyword
                // disappears as well.
                l = l.substr(0, end == std::string::npos ? l.size() : end) + " " + kMask;
            }
        }
        t += kvz::format("%4d: %s\n", ++n, l);
    }
    std::fclose(in);
    t += line + "\n" + kvz::format("End of File: '%s'\n\n", path);
    traceLine(rs, 0, 0, t);
}

// The end of a run's files and traces: the run's result, raised to 1 when the configuration file
// could not be written (the password function writes it itself).
int endOfRun(RunState& rs, int result, const ConfigKeep& keep) {
    // Pointers and flags are reset after closing, so that closeStreams does not close the same
    // file again. From here on, output goes to standard output.
    if (rs.inputOpened && rs.input && rs.input != stdin) std::fclose(rs.input);
    rs.input = stdin;
    rs.inputOpened = false;
    if (rs.outputOpened && rs.out && rs.out != stdout) std::fclose(rs.out);
    rs.out = stdout;
    rs.outputOpened = false;
    // A failed run does not rewrite the configuration file. max keeps an existing warning and
    // turns a 0 into 1 when the write fails.
    if (result != 2 && !rs.configFile.empty() && rs.function != kPassword && writeConfigFile(rs, keep) != 0)
        result = std::max(result, 1);
    if (rs.traceFlags >= 201 && rs.exitCode != 2) {
        dumpFileToTrace(rs, rs.profile, false);
        if (const char* config = std::getenv("VLQI_CONFIG")) {
            // Option files and the API configuration can hold passwords, so they are dumped with
            // masking on.
            for (const ServConf& s : rs.servers) dumpFileToTrace(rs, optionFileOf(config, s.name), true);
            dumpFileToTrace(rs, config, true);
        }
    }
    if (rs.traceFlags >= 351) {
        // The agents have ended by now, so their trace files are complete. Each file is removed
        // even when it is not dumped, so none remains for the next run.
        std::vector<std::string> files = {"backint.vorn_trace"};
        for (int i = 1; i <= rs.sessions; ++i) files.push_back(kvz::format("backagent_%d.vorn_trace", i));
        for (const std::string& f : files) {
            if (rs.exitCode != 2 && ::access(f.c_str(), R_OK) == 0) dumpFileToTrace(rs, f, false);
            ::unlink(f.c_str());
        }
    }
    if (rs.traceFlags >= 201 && rs.trace != stderr) {
        const char* logDir = std::getenv("VLQI_LOG");
        // Without VLQI_LOG the error log is looked for in the current directory.
        const std::string log = logDir ? kvz::format("%s/%s", logDir, "vlqierror.log") : "vlqierror.log";
        if (::access(log.c_str(), R_OK) == 0) dumpFileToTrace(rs, log, false);
    }
    if (rs.traceFlags && rs.trace != stderr)
        CLASSIC_TRACE(rs, 1, "\nTrace ended at: %s with returncode %d.\n", rs.endText.substr(0, 24), result);
    return result;
}

// Runs at the end of every engine run. After a normal end the input and output are already closed
// and only the trace is left; after an exception all three may be open. The standard streams are
// never closed, because the calling process may still use them.
void closeStreams(RunState& rs) {
    if (rs.inputOpened && rs.input && rs.input != stdin) std::fclose(rs.input);
    if (rs.outputOpened && rs.out && rs.out != stdout) std::fclose(rs.out);
    if (rs.trace && rs.trace != stderr && rs.trace != stdout) std::fclose(rs.trace);
    rs.input = stdin;
    rs.out = stdout;
    rs.trace = stderr;
    rs.inputOpened = rs.outputOpened = false;
}

// The performance-test summary. The stage times and byte totals come from the agents; without
// them they are 0.
void writePerformanceSummary(RunState& rs) {
    const std::string line(84, '=');
    const char* standard = "standard Kavzen for SAP R/3";
    const bool rl = rs.rlCompression > 0;
    std::string t = line + "\n";
    t += kvz::format("Disk-IO:     %s\n", rs.perfTest[0] ? "faked" : standard);
    if (rl) t += kvz::format("Compression: %s\n", rs.perfTest[1] ? "faked" : standard);
    t += kvz::format("VORN-IO:     %s\n\n", rs.perfTest[2] ? "faked" : standard);
    t += kvz::format("Timeout = %d [1/1000 sec]\n\n", rs.timeoutMillisec);
    const Work& w = rs.work;
    const auto& st = w.stageTimes;
    const double read = w.bytesDone, compressed = w.compressed;
    // Gives MB per second, and 0 instead of a division by zero when no time was measured. For
    // 104857600 bytes, 10 s active and 40 s waiting give 10.0 for active time and 2.0 for both
    // together.
    auto rate = [](double bytes, double seconds) { return seconds > 0 ? bytes / 1048576.0 / seconds : 0.0; };
    t += kvz::format("Total bytes read | compressed = %.1f | %.1f\n", read, compressed);
    // stageTimes holds pairs of active and waiting seconds: 0 and 1 for disk, 2 and 3 for
    // compression, 4 and 5 for VORN.
    t += kvz::format("\nDISK thread time active | waiting = %.3f | %.3f sec", st[0], st[1]);
    if (rl) t += kvz::format("\nCMPR thread time active | waiting = %.3f | %.3f sec", st[2], st[3]);
    t += kvz::format("\nVORN thread time active | waiting = %.3f | %.3f sec\n", st[4], st[5]);
    t += kvz::format("\nDisk-IO rate (By. read  / DISK t.active or active+wait) = %.3f | %.3f MB/sec",
                     rate(read, st[0]), rate(read, st[0] + st[1]));
    if (rl)
        t += kvz::format("\nCompr.  rate (By. read  / CMPR t.active or active+wait) = %.3f | %.3f MB/sec",
                         rate(read, st[2]), rate(read, st[2] + st[3]));
    // This stage is measured in compressed bytes, while the disk and compression rates use the
    // bytes read.
    t += kvz::format("\nVORN-IO rate (By. compr / VORN t.active or active+wait) = %.3f | %.3f MB/sec\n",
                     rate(compressed, st[4]), rate(compressed, st[4] + st[5]));
    t += "With the performance tests switched on the run always ends with return code 2.\n";
    t += line + "\n\n\n";
    writeOut(rs, t);
}

// `early` means the run stopped before the servers were checked; `checked` means the function may
// be carried out. Neither returns at once, so these endings still pass through the common end
// below. Only exceptions skip it, and engineRun then cleans up.
int run(RunState& rs, int argc, char** argv, ConfigKeep& keep) {
    int result = 0;
    bool early = false;
    rs.startOfRun = ::time(nullptr);
    rs.startSeconds = secondsNow();
    rs.startText = ctimeText(rs.startOfRun);
    // Both ids come from the same start time. They must be made before the command line is read,
    // so that -b can replace the long one.
    rs.runBid = makeBid(rs.prefix, rs.startOfRun, &rs.startSecond);
    rs.longBid = makeLongBid(rs.prefix, rs.startOfRun);
    rs.work.hostName = localHostName();
    open_listen_socket(rs);

    // The first pass finds the profile and opens the files, the profile is read, and the second
    // pass restores the options that the profile overwrote.
    parseCommandLine(rs, argc, argv, true);
    if (!rs.profile.empty()) openUtlProfile(rs, rs.profile);
    if (!rs.snmp.empty()) dumpSnmpConf(rs);
    parseCommandLine(rs, argc, argv, false);

    // Tested after both passes and the profile, so that one run can report several errors before
    // it stops.
    if (rs.exitCode == 2) {
        result = 2;
        early = true;
    }
    if (!early) {
        // The trace opens after the profile and options are known. The steps below write to it,
        // and each relies on values set by the one before.
        traceOpen(rs);
        traceCall(rs, argc, argv);
        readEnvironment(rs);
        result = completeSettings(rs);
        if (result != 0) early = true;
    }
    if (!early) {
        result = openConfigFile(rs, keep);
        if (result != 0) early = true;
    }
    bool checked = !early;
    if (!early) {
        rs.sid = rs.prefix;
        if (rs.snmpFlag && checkSnmpHosts(rs) != 0) rs.snmpFlag = 0;
        rs.snmpChecked = true;
        // The password function does not sign on here, because the stored password may be the one
        // to be replaced. checkNewPasswords signs on with the new ones.
        if (rs.function != kPassword) {
            // Only transfers are reported to the performance monitor.
            if (rs.function != kBackup && rs.function != kRestore)
                rs.perfState = 0;
            else
                connect_perfmon(rs);
            const int sessions = openVornSession(rs);
            // The sessions are checked only after a successful sign-on. The parameters are printed
            // in either case, so that a failed run shows the settings it failed with.
            const int check = sessions == 0 ? checkSessions(rs) : 2;
            printParameters(rs);
            if (sessions != 0 || check != 0) {
                result = 2;
                checked = false;
            }
        }
    }
    if (checked) {
        logMessage(rs, ZUQ0005I, kToAll, cut(rs.startText, 24));
        // No id, nothing stored: a backup whose id another backup may hold is not made.
        if (rs.function == kBackup && takeBackupId(rs) != 0) {
            result = 2;
            checked = false;
        }
    }
    if (checked) {
        const bool transfer = rs.function == kBackup || rs.function == kRestore;
        // FRONTEND runs only once the checks and the backup id have succeeded. BACKEND follows the
        // switch, also when the function itself ended with 2.
        if (transfer) runUserProgram(rs, rs.frontend, true);
        switch (rs.function) {
            case kPassword:
                result = std::max(result, doPassword(rs, keep));
                break;
            case kVersion:
                break;
            case kBackup:
                // A list that cannot be read leaves transferStart and transferEnd alone, so no
                // transfer rate is computed at the end.
                if (readBackupList(rs) != 0) {
                    result = 2;
                    break;
                }
                rs.transferStart = ::time(nullptr);
                result = doBackup(rs);
                rs.transferEnd = ::time(nullptr);
                // Old versions go only after a backup that did not end with 2, so a failed backup
                // costs no older one. The result of the deletion does not change that of the
                // backup.
                if (result != 2 && rs.versionDeletionAllowed && rs.versionsToKeep > 0 && rs.versioning == 1 &&
                    rs.deleteOldVersions)
                    doDeleteVersions(rs);
                break;
            case kRestore:
                if (readRestoreList(rs) != 0) {
                    result = 2;
                    break;
                }
                // Queries that failed give their files "#ERROR"; the others are restored, unless
                // the inquiry was ended by a fatal condition.
                result = doInquire(rs);
                writeStdout("QueriedFiles:\n");
                dumpFileList(rs.work.found);
                writeStdout("Filestodo:\n");
                dumpFileList(rs.work.input);
                writeStdout("FilesToSend:\n");
                dumpFileList(rs.work.send);
                // Needs the finished inquiry, since the restore list comes from what the queries
                // found. The lists before it are dumped first to show the state it starts from.
                buildRestoreList(rs);
                writeStdout("RestoreFiles:\n");
                dumpFileList(rs.work.restore);
                // A fatal end of the inquiry stops the restore here. failLeftovers gives the
                // waiting files their "#ERROR" lines, so the caller gets an answer for them.
                if (rs.work.loopEnded) {
                    failLeftovers(rs);
                    result = 2;
                    break;
                }
                // Nothing to restore counts as a failure, not as an empty success.
                if (rs.work.objects == 0) {
                    result = 2;
                    break;
                }
                rs.transferStart = ::time(nullptr);
                result = doRestore(rs);
                rs.transferEnd = ::time(nullptr);
                break;
            case kInquire:
            case kInquireDetail:
                if (readInquireList(rs) != 0) {
                    result = 2;
                    break;
                }
                // The return value is not used: the result comes from rs.exitCode, read after the
                // result lines are written. Numbering must come before the writing.
                doInquire(rs);
                numberFoundObjects(rs);
                writeResultLines(rs);
                result = rs.exitCode;
                break;
            case kDelete:
                // When deletion is not allowed, the delete list is not even read.
                if (!rs.versionDeletionAllowed || readDeleteList(rs) != 0) {
                    result = 2;
                    break;
                }
                result = doDelete(rs);
                if (result != 2) writeDeletedLines(rs);
                break;
            default:
                logMessage(rs, ZUQ0004E, kToAll);
                result = 2;
                break;
        }
        if (transfer) runUserProgram(rs, rs.backend, false);
    }
    // The agents end before the end time is taken and the totals are reported. engineRun calls
    // this again after every run, so a second call must do no harm.
    endAgents(rs);
    rs.endOfRun = ::time(nullptr);
    rs.endText = ctimeText(rs.endOfRun);
    const bool transferRun = rs.function == kBackup || rs.function == kRestore;
    if (rs.reportLevel > 1 && result != 2 && transferRun) writeRunReport(rs);
    writeOut(rs, "\n");
    if (rs.backupType == kTypeFileOnline && rs.function == kBackup)
        logMessage(rs, ZUQ0065I, kToOutput | kToTrace, static_cast<long>(rs.switchWait));
    logMessage(rs, ZUQ0020I, kToAll, rs.endText.substr(0, rs.endText.find('\n')));
    if (!early) closeLogServer(rs);
    const long transfer = static_cast<long>(rs.transferEnd - rs.transferStart);
    // Times are whole seconds, so a transfer shorter than one second can give 0; the test then
    // drops the rate line and avoids dividing by zero.
    if (transferRun && transfer > 0 && rs.work.objects > 0 && result != 2) {
        const double read = rs.work.bytesDone;
        // The values are GB per hour and MB per second: 1073741824 bytes in 60 seconds give 60 and
        // about 17.07.
        logMessage(rs, ZUQ0022I, kToAll, read / 1073741824.0 / static_cast<double>(transfer) * 3600.0,
                   read / 1048576.0 / static_cast<double>(transfer));
        if (rs.function == kBackup && rs.rlCompression)
            outMessage(rs, ZUQ2019I, rs.work.compressed > 0.5 ? read / rs.work.compressed : 1.0);
    }
    logMessage(rs, ZUQ0021I, kToAll, elapsedText(static_cast<long>(rs.endOfRun - rs.startOfRun)));
    perfmon_send_fin(rs);
    if (result != 2 && rs.caller == kBrarchive && rs.function == kBackup)
        logMessage(rs, ZUQ0100I, kToAll, rs.redologCopies, rs.redologCopies > 1 ? "Copies" : "Copy");
    // Closes the output file, so whatever belongs in it must be written before this call. The
    // performance summary below goes to standard output.
    result = endOfRun(rs, result, keep);
    close_perfmon(rs);
    const bool testing = rs.perfTest[0] || rs.perfTest[1] || rs.perfTest[2];
    if ((testing || rs.timeoutMillisec != 1000) && (rs.function == kBackup || rs.function == kRestore))
        writePerformanceSummary(rs);
    // Data from a run with a faked stage is not usable, so such a run must not report success,
    // whatever its result.
    if (testing) return 2;
    return result;
}

std::mutex& runLock() {
    // A local static is created once, on the first call, even when several threads arrive
    // together.
    static std::mutex lock;
    return lock;
}

}  // namespace

namespace {

// One run; with `handOver` its standard-output diagnostics go to its trace.
int engineRun(int argc, char** argv, char** envp, bool handOver) {
    // Held for the whole run: a second call in the same process waits until the first has closed
    // its streams.
    std::lock_guard<std::mutex> guard(runLock());
    RunState rs;
    // Declared after rs and so destroyed before it, which clears the diagnostics pointer while the
    // run state still exists, on every way out.
    struct Diagnostics {
        explicit Diagnostics(RunState* rs) { setDiagnosticsRun(rs); }
        ~Diagnostics() { setDiagnosticsRun(nullptr); }
    } diagnostics(handOver ? &rs : nullptr);
    // Accepts a null envp. The copy serves the trace of the call; readEnvironment takes its values
    // from getenv.
    for (char** e = envp; e && *e; ++e) rs.environment.emplace_back(*e);
    ConfigKeep keep;
    int status = 2;
    try {
        status = run(rs, argc, argv, keep);
    } catch (const RunEnd& end) {
        // A deliberate end carries its own status, for example 0 after -h and 2 after an unknown
        // function.
        status = end.status;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler must stand first to be
        // reached.
        writeStderr("Memory allocation error\nExiting program.\n");
        status = 2;
    } catch (const std::exception& e) {
        writeStderr(kvz::format("System error [%s]\nExiting program.\n", e.what()));
        status = 2;
    }
    // Repeats the clean-up for runs that an exception ended before run() reached its own. The
    // streams are closed last, so the trace stays available while agents and sessions end.
    endAgents(rs);
    close_perfmon(rs);
    if (rs.logSessionOpen) {
        // A session that run() did not close, for instance after an exception, is ended here. The
        // flag keeps it from being ended twice.
        vlqTerminate(rs.logSession);
        rs.logSessionOpen = false;
    }
    closeStreams(rs);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace

// Diagnostics stay on standard output here, while backint_handover sends them to the trace. Both
// return the status instead of ending the process.
int backint_main(int argc, char** argv, char** envp) {
    return engineRun(argc, argv, envp, false);
}

int backint_handover(int argc, char** argv, char** envp) {
    return engineRun(argc, argv, envp, true);
}

}  // namespace kvz::classic
