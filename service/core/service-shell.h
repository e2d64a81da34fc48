// The program shell of the service: the command forms that install, remove and
// reconfigure the service, the run under the service manager and the console run.
//
// Everything here runs on the main thread, except the stop request, which the signal
// thread delivers (serviceStop only sets the stop request). All texts of the command
// forms go to the given output stream. A ShellContext carries the program's settings
// (registry, unit directory) so tests can run the shell in a temporary tree.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/os/event-log.h"
#include "platform/os/service-control.h"

namespace kestel {

struct ShellContext {
    kvz::os::ServiceSettings control;       // registry path, unit directory
    kvz::os::EventLog* eventLog = nullptr;  // null: the system's event log
    std::ostream* out = nullptr;            // null: standard output
};

// The process's settings: KVZ_REGISTRY for the registry file, KVZ_UNIT_DIR for the
// unit directory (default /etc/systemd/system).
ShellContext defaultShellContext();

// The process entry; returns the exit code.
int kestelMain(int argc, char** argv, const ShellContext& context);

void installService(const ShellContext& context);
void removeService(const ShellContext& context);
void updateServiceParameters(const ShellContext& context, const std::string& host, const std::string& port);

// Console mode: nothing goes to the service manager or the event log.
bool consoleMode();
// The stop request of the service control or the console's Ctrl-C.
void serviceStop();

}  // namespace kestel
