// The BACKINT command line of datamover.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace datamover {

struct CommandLine {
    std::string function;       // -f: backup, restore, inquire, inquire_detail, delete or password
    std::string profile;        // -p
    std::string inputList;      // -i; empty for password
    std::string outputList;     // -o; empty: standard output
    std::string user;           // -u
    std::string type = "file";  // -t
    bool unattended = false;    // -c: no operator prompts
};

// The command line, or none with the reason in `error`.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args, std::string& error);

// The usage text for standard error.
std::string usage();

}  // namespace datamover
