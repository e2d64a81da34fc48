// kvzpasswd: answers the service's password requests for the storage servers of a profile,
// after checking each password by signing on to its server. The service keeps the passwords.
//
// Single-threaded: runPasswordTool does the whole run and returns the exit code (0 done, 1 no
// connection to the service, 2 no profile or a failed dialogue); every exit but 0 has printed its
// reason on standard output. Passwords given with -s are wiped from the argument strings at once;
// passwords travel only in the reply to the service. Standard input is read only when the service
// asks for a password that -s did not give (see piped-passwords.h), so the tool connects at once
// whatever its input is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kvzpasswd {

// Server (upper case) to password.
using PasswordDictionary = std::map<std::string, std::string>;

// Adds "<server>:<password>" (split at the first ":"; ignored without one or with it first or
// last); the server is upper-cased and a later entry wins. False when ignored.
bool addServerPassword(PasswordDictionary& dictionary, const std::string& value);

// The service's port: KESTEL_PORT as digits or a TCP service name, else the service "backint",
// else 57321. None when KESTEL_PORT names no port (unknown service, 0, above 65535).
std::optional<uint16_t> servicePort(const std::optional<std::string>& kestelPort);

// The profile path as the service opens it: unchanged when it begins with "/", else the working
// directory + "/" + the path.
std::string fullProfilePath(const std::string& profile, const std::string& workingDirectory);

// What the tool reads besides the service: the input of piped passwords and the terminal of the
// password prompt.
struct ToolInput {
    int input = 0;  // standard input
    std::string terminal = "/dev/tty";
};

int runPasswordTool(int argc, char** argv, const ToolInput& io = {});

}  // namespace kvzpasswd
