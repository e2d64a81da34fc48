// The server's own arguments: "-p port", "-v" and the tools host and port.
//
// parseArguments fills the process-wide ServiceState; it runs on the main thread
// before any other thread starts. Usage errors and ports that cannot be resolved
// throw ServiceExit with the process's exit code (1 and 10) after printing their
// text; the program's main turns that into the exit.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/os/service-port.h"
#include "service/core/service-state.h"

namespace kestel {

// The port of the service without "-p" and without a "backint" TCP service entry; every
// client falls back to the same one.
constexpr uint16_t kDefaultServicePort = kvz::os::kServicePortFallback;

// Ends the program with `code` once it reaches main.
class ServiceExit : public std::runtime_error {
  public:
    explicit ServiceExit(int code) : std::runtime_error("exit"), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// A port text: a decimal number, or the name of a TCP service. None when it is
// neither; `error` then holds the explanation (empty for an empty text).
std::optional<uint16_t> resolvePort(const std::string& text, std::string& error);

// "KesTEL 3.2.0.6 (Build build_0_151_G) compiled <date> <time>" and three line ends.
void printVersion(std::ostream& out);

// Returns the index of the first positional argument; the vector may be permuted.
int parseArguments(int argc, char** argv, ServiceState& state, std::ostream& out, std::ostream& err);

}  // namespace kestel
