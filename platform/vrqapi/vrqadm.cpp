// vrqadm: administration of an embedded store.  Passwords come from a file
// (--password-file, "-" for standard input) or the terminal, never from the
// command line, and are never printed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/os/console-password.h"
#include "platform/os/os-error.h"
#include "platform/os/standard-descriptors.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/return-codes.h"
#include "platform/vrqapi/session.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

using vrq::Error;

// The option names here repeat those in kValueOptions and kFlagOptions. A name added only to this
// text is still refused by parse, so a new option has to go into both places.
const char* kUsage =
    "usage: vrqadm <command> [options]\n"
    "  create          --store DIR [--server NAME --optfile FILE] [--max-txn-objects N] [--delimiter C]\n"
    "  add-node        STORE --node NAME [--password-file FILE|-] [--expired] [--no-archive-delete]\n"
    "  set-password    STORE --node NAME [--password-file FILE|-]\n"
    "  expire-password STORE --node NAME\n"
    "  define-mc       STORE --name NAME [--description TEXT] [--default]\n"
    "                  [--archive-days N|nolimit] [--no-archive]\n"
    "                  [--backup-versions N] [--backup-days N] [--no-backup]\n"
    "  list-filespaces STORE [--node NAME]\n"
    "  list-objects    STORE [--node NAME] [--fs PATTERN] [--ll PATTERN]\n"
    "  list-mcs        STORE\n"
    "  remove-object   STORE --id N\n"
    "  list-log        STORE\n"
    "STORE is --store DIR, or --server NAME [--optfile FILE] (default: VLQI_CONFIG).\n";

// The maps are keyed by the option as typed, dashes included. An option given twice keeps its last
// value, and a flag has an entry only when it was given.
struct Args {
    std::string command;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
};

// Options that take the next argument as their value. The list is common to all commands: parse
// does not check whether the command uses an option.
const char* kValueOptions[] = {"--store",
                               "--server",
                               "--optfile",
                               "--max-txn-objects",
                               "--delimiter",
                               "--node",
                               "--password-file",
                               "--name",
                               "--description",
                               "--archive-days",
                               "--backup-versions",
                               "--backup-days",
                               "--fs",
                               "--id",
                               "--ll"};
const char* kFlagOptions[] = {"--expired", "--no-archive-delete", "--default", "--no-archive", "--no-backup"};

// Exits with status 2, while main returns 1 for a failed operation. Being noreturn, it can end a
// function that owes a result. std::exit does not unwind, so the callers' locals, such as the open
// Store in run, are not destroyed on this path.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vrqadm: " << why << "\n" << kUsage;
    std::exit(2);
}

// The command is taken unchecked from argv[1]; run decides whether it exists. For example
// "add-node --node n1 --expired" gives command "add-node", values {"--node": "n1"} and flags
// {"--expired": true}.
Args parse(int argc, char** argv) {
    if (argc < 2) usage("no command");
    Args a;
    a.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        bool known = false;
        for (const char* v : kValueOptions)
            if (opt == v) {
                if (i + 1 >= argc) usage(opt + " needs a value");
                // Stepping i past the value keeps it from being read as an option, so a value may
                // itself begin with a dash, as "--password-file -" needs.
                a.values[opt] = argv[++i];
                known = true;
            }
        for (const char* f : kFlagOptions)
            if (opt == f) {
                a.flags[opt] = true;
                known = true;
            }
        // Bare words after the command end here too, since there are no positional arguments.
        if (!known) usage("unknown option " + opt);
    }
    return a;
}

// The fallback stands in only for an absent option. One given as an empty string yields the empty
// string.
std::string value(const Args& a, const char* key, const std::string& fallback = {}) {
    auto it = a.values.find(key);
    return it == a.values.end() ? fallback : it->second;
}

// An empty value counts as missing, so callers get at least one character.
std::string required(const Args& a, const char* key) {
    auto it = a.values.find(key);
    if (it == a.values.end() || it->second.empty()) usage(std::string(key) + " is required");
    return it->second;
}

bool flag(const Args& a, const char* key) {
    return a.flags.count(key) != 0;
}

// Accepts s only when the whole string is a decimal number within lo and hi: "12x" stops at "x"
// and is refused. strtol reports overflow only through errno and does not clear it on success,
// hence the reset before the call. The empty string needs its own test, because strtol would
// return 0 with *end at the terminator.
int number(const std::string& s, const char* what, int lo, int hi) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || v < lo || v > hi)
        usage(std::string(what) + " must be a number from " + std::to_string(lo) + " to " +
              std::to_string(hi));
    return static_cast<int>(v);
}

// --store wins over --server. With --server the directory comes from that server's stanza in the
// option file, which is --optfile or else VLQI_CONFIG; an empty variable counts as unset.
std::string storeDir(const Args& a) {
    if (auto s = value(a, "--store"); !s.empty()) return s;
    std::string server = value(a, "--server");
    if (server.empty()) usage("--store or --server is required");
    std::string optfile = value(a, "--optfile");
    if (optfile.empty()) {
        const char* env = std::getenv("VLQI_CONFIG");
        if (!env || !*env) usage("--optfile is required when VLQI_CONFIG is not set");
        optfile = env;
    }
    return vrq::pickStanza(vrq::readOptionFile(optfile), server).storeDir;
}

// std::getline already drops the "\n", so for password files this mainly removes the "\r" of a
// CRLF line. Blanks stay, as they may belong to the password.
std::string stripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// One password from the terminal, without echo (the shared prompt restores the terminal's mode
// on every way out, signals included).
std::string readTerminal(const char* prompt) {
    // The prompt goes to the terminal itself, so it stays visible and out of the output when
    // standard output is redirected. The open fails when the process has no controlling terminal.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw Error{VLQ_RC_NULL_ARGUMENT, "no terminal to read the password from; use --password-file"};
    // A prompt that cannot be written is no error; the password is read all the same.
    if (::write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    kvz::os::PasswordInputOptions options;
    options.maxLength = 256;
    kvz::os::PasswordInput input;
    try {
        input = kvz::os::readPassword(options);
    } catch (const kvz::os::OsError&) {
        ::close(fd);
        throw Error{VLQ_RC_NULL_ARGUMENT, "no terminal to read the password from; use --password-file"};
    }
    // The user's Enter is not echoed, so this ends the prompt's line.
    if (::write(fd, "\n", 1) < 0) {
    }
    ::close(fd);
    // Input marked as ended loses its text and becomes the empty string, which readPassword does
    // not accept as a password.
    return input.ended ? std::string() : input.text;
}

// Takes the first line of standard input or of the file, or asks at the terminal. Only the
// terminal is asked a second time, because a typing error cannot be seen there. The result is not
// empty.
std::string readPassword(const Args& a, bool twice) {
    std::string file = value(a, "--password-file");
    std::string pw;
    // Tested before the path case, so a file really named "-" has to be given as "./-".
    if (file == "-") {
        std::getline(std::cin, pw);
        pw = stripLineEnd(pw);
    } else if (!file.empty()) {
        std::ifstream in(file);
        if (!in) throw Error{VLQ_RC_OPTFILE_NOT_FOUND, "cannot read password file " + file};
        std::getline(in, pw);
        pw = stripLineEnd(pw);
    } else {
        pw = readTerminal("Password: ");
        if (twice && readTerminal("Password again: ") != pw)
            throw Error{VLQ_RC_AUTH_FAILURE, "the passwords differ"};
    }
    // Covers all sources, including a getline that read nothing and left pw empty.
    if (pw.empty()) throw Error{VLQ_RC_AUTH_FAILURE, "the password is empty"};
    return pw;
}

// Time 0 stands for a date that was not set and prints as "-". The longest text the field types
// allow is 25 characters (a five-digit year and five three-digit parts), so buf is large enough.
std::string dateText(int64_t t) {
    if (t == 0) return "-";
    vlqDate d = vrq::toDate(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return buf;
}

// Returns 0 on success; failures leave as exceptions or through usage. "create" comes first
// because the other commands open a store that must already exist.
int run(const Args& a) {
    const std::string& cmd = a.command;
    if (cmd == "create") {
        std::string dir = required(a, "--store");
        vrq::StoreSettings st;
        // The bounds are those of uint16_t, so the cast loses nothing.
        if (auto n = value(a, "--max-txn-objects"); !n.empty())
            st.maxObjPerTxn = static_cast<uint16_t>(number(n, "--max-txn-objects", 1, 65535));
        if (auto d = value(a, "--delimiter"); !d.empty()) {
            // Counts bytes, so a character that takes two bytes in UTF-8 is refused.
            if (d.size() != 1) usage("--delimiter must be one character");
            st.delimiter = d[0];
        }
        std::string server = value(a, "--server"), optfile = value(a, "--optfile");
        // Checked before the store is made, so a wrong command line leaves no directory behind.
        if (server.empty() != optfile.empty()) usage("--server and --optfile go together");
        vrq::Store::create(dir, st);
        char real[PATH_MAX];
        // realpath needs an existing path, so it follows create. The stanza then holds an absolute
        // path that works from any working directory: "data" given in /srv becomes /srv/data. If
        // realpath fails, the path is kept as typed.
        std::string abs = ::realpath(dir.c_str(), real) ? std::string(real) : dir;
        if (!server.empty()) vrq::addStanza(optfile, vrq::Stanza{server, abs});
        std::cout << "Store created in " << abs << "\n";
        return 0;
    }
    // Checking the name first keeps an unknown command from opening a store. A new command needs
    // an entry here and a branch before the final else, which otherwise treats it as list-log.
    if (cmd == "add-node" || cmd == "set-password" || cmd == "expire-password" || cmd == "define-mc" ||
        cmd == "list-filespaces" || cmd == "list-objects" || cmd == "list-mcs" || cmd == "list-log" ||
        cmd == "remove-object") {
        // Opening a store also clears up after dead sessions, so even the list commands may change
        // the directory.
        vrq::Store store(storeDir(a));
        vrq::Catalog& c = store.catalog();
        if (cmd == "add-node") {
            std::string node = required(a, "--node");
            std::string pw = readPassword(a, true);
            store.addNode(node, pw, flag(a, "--expired"), !flag(a, "--no-archive-delete"));
            std::cout << "Node " << vrq::upperName(node) << " added\n";
        } else if (cmd == "set-password") {
            std::string node = required(a, "--node");
            store.setPassword(node, readPassword(a, true));
            std::cout << "Password of node " << vrq::upperName(node) << " changed\n";
        } else if (cmd == "expire-password") {
            std::string node = required(a, "--node");
            store.expirePassword(node);
            std::cout << "Password of node " << vrq::upperName(node) << " expired\n";
        } else if (cmd == "define-mc") {
            // Options left out keep the defaults of McDefinition, such as 365 archive days and 2
            // backup versions.
            vrq::McDefinition mc;
            mc.name = required(a, "--name");
            mc.description = value(a, "--description");
            mc.isDefault = flag(a, "--default");
            mc.archive = !flag(a, "--no-archive");
            mc.backup = !flag(a, "--no-backup");
            // "nolimit" and the number 9999 mean the same, as VLQ_RETAIN_NOLIMIT is 9999.
            if (auto d = value(a, "--archive-days"); !d.empty())
                mc.archiveDays =
                    d == "nolimit" ? VLQ_RETAIN_NOLIMIT : number(d, "--archive-days", 0, VLQ_RETAIN_NOLIMIT);
            if (auto v = value(a, "--backup-versions"); !v.empty())
                mc.backupVersions = number(v, "--backup-versions", 1, VLQ_RETAIN_NOLIMIT);
            // One option sets both retentions: "--backup-days 10" replaces the defaults 30 and 60
            // with 10 and 10.
            if (auto d = value(a, "--backup-days"); !d.empty())
                mc.backupExtraDays = mc.backupOnlyDays = number(d, "--backup-days", 0, VLQ_RETAIN_NOLIMIT);
            store.defineMc(mc);
            std::cout << "Management class " << vrq::upperName(mc.name) << " defined\n";
        } else if (cmd == "list-filespaces") {
            std::string node = vrq::upperName(value(a, "--node"));
            vrq::Statement s = c.prepare(
                "SELECT n.name, f.name, f.type, f.occupancy, f.capacity, f.reg_date, f.back_start, "
                "f.back_complete"
                " FROM filespaces f JOIN nodes n ON n.id = f.node_id WHERE (?1 = '' OR n.name = ?1)"
                " ORDER BY n.name, f.name");
            // The query uses ?1 twice, so one bind serves both. An empty node turns the filter
            // off.
            s.bind(1, node);
            std::cout << "node\tfilespace\ttype\toccupancy\tcapacity\tregistered\tbackup-start\tbackup-end\n";
            while (s.step())
                std::cout << s.text(0) << '\t' << s.text(1) << '\t' << s.text(2) << '\t' << s.i64(3) << '\t'
                          << s.i64(4) << '\t' << dateText(s.i64(5)) << '\t' << dateText(s.i64(6)) << '\t'
                          << dateText(s.i64(7)) << '\n';
        } else if (cmd == "list-objects") {
            std::string node = vrq::upperName(value(a, "--node"));
            std::string fsPat = value(a, "--fs", "*"), llPat = value(a, "--ll", "*");
            vrq::Statement s = c.prepare(
                "SELECT o.id, n.name, f.name, o.hl, o.ll, o.kind, o.state, o.mc, o.size, o.ins_date, o.descr"
                " FROM objects o JOIN filespaces f ON f.id = o.fs_id JOIN nodes n ON n.id = f.node_id"
                " WHERE (?1 = '' OR n.name = ?1) ORDER BY o.id");
            s.bind(1, node);
            std::cout << "id\tnode\tfilespace\thl\tll\tkind\tmc\tsize\tinserted\tdescription\n";
            while (s.step()) {
                // The node is filtered in the SQL, these two patterns here; both default to "*",
                // which matches everything.
                if (!vrq::patternMatch(fsPat, s.text(2)) || !vrq::patternMatch(llPat, s.text(4))) continue;
                // Kind and state share one output column: kind 1 is "archive" whatever its state,
                // another kind is "backup" when active and "backup-inactive" otherwise.
                const char* kind =
                    s.i64(5) == 1 ? "archive" : (s.i64(6) == VLQ_STATE_ACTIVE ? "backup" : "backup-inactive");
                std::cout << s.i64(0) << '\t' << s.text(1) << '\t' << s.text(2) << '\t' << s.text(3) << '\t'
                          << s.text(4) << '\t' << kind << '\t' << s.text(7) << '\t' << s.i64(8) << '\t'
                          << dateText(s.i64(9)) << '\t' << s.text(10) << '\n';
            }
        } else if (cmd == "remove-object") {
            const std::string id = required(a, "--id");
            // removeObject throws for an unknown id, so the line below is printed only after a
            // removal.
            store.removeObject(number(id, "--id", 1, INT32_MAX));
            std::cout << "Object " << id << " removed\n";
        } else if (cmd == "list-mcs") {
            vrq::Statement s = c.prepare(
                "SELECT name, is_default, archive, archive_days, backup, backup_versions, backup_extra_days, "
                "description"
                " FROM mgmt_classes ORDER BY name");
            std::cout << "class\tdefault\tarchive-days\tbackup-versions\tbackup-days\tdescription\n";
            while (s.step()) {
                // Without an archive copy group the days mean nothing and print as "-"; 9999
                // prints as "nolimit".
                std::string days =
                    !s.i64(2) ? "-" : (s.i64(3) == VLQ_RETAIN_NOLIMIT ? "nolimit" : std::to_string(s.i64(3)));
                // The backup-days column shows backup_extra_days alone, so a class with the
                // defaults 30 and 60 shows 30.
                std::cout << s.text(0) << '\t' << (s.i64(1) ? "yes" : "no") << '\t' << days << '\t'
                          << (s.i64(4) ? std::to_string(s.i64(5)) : "-") << '\t'
                          << (s.i64(4) ? std::to_string(s.i64(6)) : "-") << '\t' << s.text(7) << '\n';
            }
        } else {
            vrq::Statement s = c.prepare(
                "SELECT time, node, severity, msg_id, log_type, message FROM activity_log ORDER BY id");
            std::cout << "time\tnode\tseverity\tmessage-id\tmessage\n";
            static const char* sev[] = {"I", "W", "E", "S"};
            while (s.step()) {
                // The value comes from the catalog, so its range is checked before it indexes sev;
                // a 4 prints as "?".
                int64_t v = s.i64(2);
                std::cout << dateText(s.i64(0)) << '\t' << s.text(1) << '\t'
                          << (v >= 0 && v <= 3 ? sev[v] : "?") << '\t' << s.text(3) << '\t' << s.text(5)
                          << '\n';
            }
        }
        return 0;
    }
    usage("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any file is opened: if descriptor 2 were closed, a later open could receive
    // that number and error texts would go into that file.
    kvz::os::ensureStandardDescriptors();
    Args a = parse(argc, argv);
    try {
        return run(a);
    } catch (const Error& e) {
        // Error does not derive from std::exception, so it needs its own handler. Its detail is
        // preferred, and the general text of the code is used when there is none.
        std::cerr << "vrqadm: " << (e.detail.empty() ? vrq::rcMessage(e.rc) : e.detail) << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vrqadm: " << e.what() << "\n";
        return 1;
    }
}
