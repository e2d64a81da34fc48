// qx4: the simulated database's command line.
//
//   qx4 create ALIAS [--name NAME] [--node N] [--folder DIR] [--log-size BYTES]
//   qx4 catalog [ALIAS --name NAME --node N --folder DIR]
//   qx4 log ALIAS TEXT...
//   qx4 backup ALIAS [-n SESSIONS] [-b BYTES] [--medium LIBRARY]
//   qx4 restore ALIAS -t TIMESTAMP [-n SESSIONS] [-b BYTES] [--into DIR] [--medium LIBRARY]
//   qx4 rollforward ALIAS
//
// The medium defaults to $QX4_VENDOR_LIB, else libkvzqx4.so. Exit 0 on success, 1 for a database
// or medium error (its SQL code and text on standard error), 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/os/standard-descriptors.h"
#include "platform/qx4db/engine.h"
#include "platform/qx4db/instance.h"
#include "platform/qx4db/qx4app.h"

using namespace kvz::qx4db;

namespace {

// Ends every wrong command line: main calls it with the text of a caught UsageError and returns
// its 2 as the exit code, so scripts can tell a mistyped command from a database error, which
// gives 1.
int usage(const std::string& why) {
    std::fprintf(
        stderr,
        "qx4: %s\n"
        "usage: qx4 create ALIAS [--name NAME] [--node N] [--folder DIR] [--log-size BYTES]\n"
        "       qx4 catalog [ALIAS --name NAME --node N --folder DIR]\n"
        "       qx4 log ALIAS TEXT...\n"
        "       qx4 backup ALIAS [-n SESSIONS] [-b BYTES] [--medium LIBRARY]\n"
        "       qx4 restore ALIAS -t TIMESTAMP [-n SESSIONS] [-b BYTES] [--into DIR] [--medium LIBRARY]\n"
        "       qx4 rollforward ALIAS\n",
        why.c_str());
    return 2;
}

// Thrown by Args, number and run alike. It does not derive from std::exception, so the Qx4Error
// handlers inside run let it pass and it reaches main's own handler.
struct UsageError {
    std::string text;
};

// Options with values after the first argument; the rest stay positional.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    // Parsing starts at 2 because argv[0] is the program and argv[1] the command. Each command
    // passes only the options it accepts, so "-t" is refused for a backup but taken for a restore.
    Args(int argc, char** argv, const std::vector<std::string>& known) {
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            bool isOption = false;
            for (const std::string& k : known) isOption = isOption || a == k;
            if (isOption) {
                // An option as the last word has no value to take, and reading argv[i + 1] would
                // run past the arguments.
                if (i + 1 >= argc) throw UsageError{"the option " + a + " needs a value"};
                // The next word is taken as the value whatever it looks like, so "--node -5"
                // arrives as "-5" and is refused later by the range check in number. When an
                // option is repeated, the last value wins.
                options[a] = argv[++i];
            } else if (a.size() > 1 && a[0] == '-' && a != "-") {
                // A lone "-" is one character long and falls through to the positional words.
                throw UsageError{"unknown option " + a};
            } else {
                positional.push_back(a);
            }
        }
    }
    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto it = options.find(key);
        return it == options.end() ? fallback : it->second;
    }
};

// Takes the whole text as one decimal number within low and high, or throws a usage error. With
// "12x" the parse stops at "x", so *end is not zero and the text is refused.
long number(const std::string& text, long low, long high, const char* what) {
    char* end = nullptr;
    // strtol sets errno when the value does not fit a long but never clears it, so an old error
    // would otherwise make a good number fail.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < low || v > high)
        throw UsageError{std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high)};
    return v;
}

// Prints a failed call the way the database writes its codes: -1035 becomes "SQL1035N", followed
// by the message. The vendor code is added only when it is not zero. Returns the exit code for run
// to pass on.
int sqlError(int32_t code, const Qx4SqlStatus& status) {
    std::fprintf(stderr, "SQL%dN  %s", code < 0 ? -code : code, status.sqlerrmc);
    if (status.sqlerrd[0] != 0) std::fprintf(stderr, " (vendor code %d)", status.sqlerrd[0]);
    std::fprintf(stderr, "\n");
    return 1;
}

// Builds the media list that mediumOf in the library reads back. list.vendor points into this same
// object, so it must stay in place until the call returns; a copy would still point at the first
// object's block.
struct Media {
    Qx4VendorBlock block{};
    Qx4MediaList list{};
    Media(const std::string& library, int sessions) {
        std::snprintf(block.library, sizeof block.library, "%s", library.c_str());
        // mediumOf accepts no other media type and throws for the rest.
        list.media_type = 'O';
        list.sessions = sessions;
        list.vendor = &block;
    }
};

std::string defaultMedium() {
    const char* v = std::getenv("QX4_VENDOR_LIB");
    // A variable that is set but empty counts as not set.
    return v && *v ? v : "libkvzqx4.so";
}

int run(int argc, char** argv) {
    if (argc < 2) throw UsageError{"no command"};
    const std::string command = argv[1];
    if (command == "create") {
        Args a(argc, argv, {"--name", "--node", "--folder", "--log-size"});
        if (a.positional.size() != 1) throw UsageError{"create takes one alias"};
        DatabaseEntry e;
        e.alias = a.positional[0];
        e.name = a.get("--name", e.alias);
        e.node = static_cast<int32_t>(number(a.get("--node", "0"), 0, 999, "the node"));
        const long logSize = number(a.get("--log-size", "1048576"), 1, 1L << 40, "the log size");
        try {
            // The default folder is worked out even when --folder is given, so create needs
            // QX4_HOME and an instance in both cases. That is why the line stands inside the try:
            // instanceFolder throws when either is missing.
            e.folder = a.get("--folder", instanceFolder() + "/" + e.alias);
            createDatabase(e, logSize);
        } catch (const Qx4Error& err) {
            std::fprintf(stderr, "SQL%dN  %s\n", err.sqlcode() < 0 ? -err.sqlcode() : err.sqlcode(),
                         err.what());
            return 1;
        }
        std::printf("Database %s created in %s\n", e.alias.c_str(), e.folder.c_str());
        return 0;
    }
    if (command == "catalog") {
        Args a(argc, argv, {"--name", "--node", "--folder"});
        try {
            // Without an alias the command lists the directory, in the order alias, name, node,
            // folder, as in the lines of the "databases" file.
            if (a.positional.empty()) {
                for (const DatabaseEntry& e : readDirectory())
                    std::printf("%s %s %d %s\n", e.alias.c_str(), e.name.c_str(), e.node, e.folder.c_str());
                return 0;
            }
            if (a.positional.size() != 1) throw UsageError{"catalog takes one alias"};
            DatabaseEntry e;
            e.alias = a.positional[0];
            e.name = a.get("--name", e.alias);
            e.node = static_cast<int32_t>(number(a.get("--node", "0"), 0, 999, "the node"));
            e.folder = a.get("--folder");
            catalogDatabase(e);
        } catch (const Qx4Error& err) {
            std::fprintf(stderr, "SQL%dN  %s\n", err.sqlcode() < 0 ? -err.sqlcode() : err.sqlcode(),
                         err.what());
            return 1;
        }
        return 0;
    }
    if (command == "log") {
        // The words are taken straight from argv and not through Args, so a log text may contain
        // words that begin with "-".
        if (argc < 4) throw UsageError{"log takes an alias and a text"};
        std::string text;
        // Joins the words with single blanks: the arguments "a" and "b" give "a b". Blanks inside
        // a quoted argument are kept.
        for (int i = 3; i < argc; ++i) text += (i > 3 ? " " : "") + std::string(argv[i]);
        try {
            // Looks up by alias only, as byName stays false; a database name that differs from its
            // alias is not found here.
            const auto db = findDatabase(argv[2]);
            if (!db)
                throw Qx4Error(QX4_SQL_BAD_DATABASE,
                               std::string("the database alias ") + argv[2] + " is not in the directory");
            std::printf("%s\n", appendLogRecord(*db, text).c_str());
        } catch (const Qx4Error& err) {
            std::fprintf(stderr, "SQL%dN  %s\n", err.sqlcode() < 0 ? -err.sqlcode() : err.sqlcode(),
                         err.what());
            return 1;
        }
        return 0;
    }
    if (command == "backup" || command == "restore") {
        const bool backup = command == "backup";
        Args a(argc, argv,
               backup ? std::vector<std::string>{"-n", "-b", "--medium"}
                      : std::vector<std::string>{"-n", "-b", "--medium", "-t", "--into"});
        if (a.positional.size() != 1) throw UsageError{command + " takes one alias"};
        const int sessions = static_cast<int>(number(a.get("-n", "1"), 1, 64, "the sessions"));
        const long bytes =
            number(a.get("-b", std::to_string(kDefaultBufferBytes)), 4096, 256L << 20, "the buffer");
        Media media(a.get("--medium", defaultMedium()), sessions);
        // Rounds up to whole 4096-byte pages, the unit both calls take. 4096 bytes give 1 page;
        // 4097 give (4097 + 4095) / 4096 = 2, which mediumOf turns back into 8192 bytes.
        const uint32_t pages = static_cast<uint32_t>((bytes + 4095) / 4096);
        Qx4SqlStatus status{};
        char appId[36] = {};
        if (backup) {
            // Room for the 14 digits of a time stamp and the terminating zero; sqlubkp copies the
            // stamp without being told the size.
            char ts[15] = {};
            const int rc =
                sqlubkp(a.positional[0].c_str(), pages, 0, 0, 0, appId, ts, 1, nullptr, &media.list, nullptr,
                        nullptr, nullptr, 0, nullptr, 1, nullptr, 0, 0, &status);
            if (rc != 0) return sqlError(rc, status);
            // A backup can succeed with a warning: the code is then 0, sqlwarn[0] holds 'W' and
            // sqlerrmc carries the text. The time stamp is still printed and the exit code stays
            // 0.
            if (status.sqlwarn[0] == 'W') std::fprintf(stderr, "qx4: warning: %s\n", status.sqlerrmc);
            std::printf("Backup successful. The time stamp for this backup image is: %s\n", ts);
            return 0;
        }
        const std::string ts = a.get("-t");
        // sqlurestore itself refuses only a null time stamp, so an empty one has to be stopped
        // here.
        if (ts.empty()) throw UsageError{"restore needs -t TIMESTAMP"};
        const std::string into = a.get("--into");
        // An absent --into is passed as null, which sqlurestore hands to the engine as an empty
        // target path.
        const int rc =
            sqlurestore(a.positional[0].c_str(), nullptr, pages, 1, 0, 0, 0, 0, appId, ts.c_str(),
                        into.empty() ? nullptr : into.c_str(), 1, nullptr, nullptr, &media.list, nullptr,
                        nullptr, nullptr, 0, nullptr, 1, nullptr, nullptr, nullptr, &status);
        if (rc != 0) return sqlError(rc, status);
        std::printf("Restore successful.\n");
        return 0;
    }
    if (command == "rollforward") {
        if (argc != 3) throw UsageError{"rollforward takes one alias"};
        // Zeroing the record leaves every field not set below at zero or null, among them
        // stop_time, which the call writes to its log line.
        Qx4RollInput in{};
        in.version = 5;
        // The input record only points at these characters, so the string must live until
        // sqluroll_api returns.
        std::string alias = argv[2];
        in.alias = alias.data();
        in.action = 3;
        // sqluroll_api writes up to 60 bytes to info, so the array must not be made smaller.
        // Zeroed, it reads as an empty text when nothing was written.
        char appId[36] = {}, info[60] = {};
        int32_t count = 0;
        Qx4RollOutput out{appId, &count, info};
        Qx4SqlStatus status{};
        const int rc = sqluroll_api(&in, &out, &status);
        if (rc != 0) return sqlError(rc, status);
        // With an empty info the ending is left out, as in "Rollforward complete: 0 logs".
        std::printf("Rollforward complete: %d logs%s%s\n", count, info[0] ? ", the last " : "", info);
        return 0;
    }
    throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before run, and so before any file that a command opens.
    kvz::os::ensureStandardDescriptors();
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        return usage(e.text);
    } catch (const Qx4Error& e) {
        // Qx4Error derives from std::runtime_error, so its handler must stand before the one for
        // std::exception, or the SQL code would be lost.
        std::fprintf(stderr, "SQL%dN  %s\n", e.sqlcode() < 0 ? -e.sqlcode() : e.sqlcode(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx4: %s\n", e.what());
        return 1;
    }
}
