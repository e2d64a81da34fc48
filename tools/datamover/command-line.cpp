/*
 * Turns the arguments that follow the program name into a CommandLine in one pass from left to
 * right, then checks that the required options were seen. Parsing stops at the first problem, puts
 * the reason in the caller's error string and returns nothing, so a CommandLine that comes back
 * has passed the checks below. Nothing is printed and no file is opened here; showing usage() is
 * left to the caller.
 */
#include "tools/datamover/command-line.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace datamover {

namespace {

constexpr std::array<std::string_view, 6> kFunctions = {"backup",         "restore", "inquire",
                                                        "inquire_detail", "delete",  "password"};

}  // namespace

std::string usage() {
    return "usage: datamover -f backup|restore|inquire|inquire_detail|delete|password -p <profile>\n"
           "                 [-i <input list>] [-o <output list>] [-u <user>] [-t <type>] [-c] [-m data]\n"
           "  -i is required except for password; result lines go to the output list, else to\n"
           "  standard output. BI_CALLER, BI_BACKUP and BI_REQUEST give caller, backup mode and request.\n";
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args, std::string& error) {
    CommandLine line;
    bool haveFunction = false;
    bool haveProfile = false;
    bool haveInput = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "-c") {
            line.unattended = true;
            continue;
        }
        // Letters that take a value; -c is handled above because it takes none. The value must be
        // an argument of its own: "-fbackup" is longer than two characters and is rejected as
        // unknown.
        static constexpr std::string_view kWithValue = "fpiuotm";
        if (option.size() != 2 || option[0] != '-' || kWithValue.find(option[1]) == std::string_view::npos) {
            error = "unknown option or argument: " + option;
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = "option " + option + " needs a value";
            return std::nullopt;
        }
        // Takes the next argument whatever it looks like and steps over it, so "-u -c" sets the
        // user to "-c" and leaves unattended false.
        const std::string& value = args[++i];
        switch (option[1]) {
            case 'f':
                if (std::find(kFunctions.begin(), kFunctions.end(), value) == kFunctions.end()) {
                    error = "unknown function: " + value;
                    return std::nullopt;
                }
                line.function = value;
                haveFunction = true;
                break;
            case 'p':
                line.profile = value;
                // A repeated option overwrites the earlier one, flag included: "-p a" followed by
                // -p with an empty value fails the check after the loop.
                haveProfile = !value.empty();
                break;
            case 'i':
                line.inputList = value;
                haveInput = !value.empty();
                break;
            case 'o':
                line.outputList = value;
                break;
            case 'u':
                line.user = value;
                break;
            case 't':
                line.type = value;
                break;
            case 'm':
                if (value != "data") {
                    error = "unknown mode: " + value + " (only data)";
                    return std::nullopt;
                }
                break;
        }
    }
    if (!haveFunction) {
        error = "-f is required";
        return std::nullopt;
    }
    if (!haveProfile) {
        error = "-p is required";
        return std::nullopt;
    }
    if (!haveInput && line.function != "password") {
        error = "-i is required for " + line.function;
        return std::nullopt;
    }
    return line;
}

}  // namespace datamover
