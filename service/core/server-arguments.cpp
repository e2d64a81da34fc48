/*
 * Turns the command line into the ServiceState fields that serverMain reads next. Options are
 * consumed first; what remains must be either nothing or a tools host with its port. Errors leave
 * by exception, so a normal return means that servicePort is set and that toolsPort is 0 unless
 * the pair was given.
 */
#include "service/core/server-arguments.h"

#include <cstdlib>
#include <ostream>

#include "platform/os/service-port.h"
#include "service/core/get-opt.h"

namespace kestel {

namespace {

// Never returns, which is why the default case of the option switch needs no break.
void usage(const char* program, std::ostream& out) {
    out << "usage: " << program << " [-v] [-p port] "
        << "[toolsservername] [toolsserverport]"
        << "\n";
    out.flush();
    throw ServiceExit(1);
}

}  // namespace

std::optional<uint16_t> resolvePort(const std::string& text, std::string& error) {
    return kvz::os::resolveTcpPort(text, error);
}

void printVersion(std::ostream& out) {
    out << "KesTEL " << 3 << "." << 2 << "." << 0 << "." << 6 << " (Build "
        << "build_0_151_G"
        << ") compiled " << __DATE__ << " " << __TIME__ << "\n\n\n";
    out.flush();
}

int parseArguments(int argc, char** argv, ServiceState& state, std::ostream& out, std::ostream& err) {
    state.toolsHost.clear();
    state.toolsPortText.clear();
    state.toolsPort = 0;
    state.servicePort = 0;
    state.toolsGiven = false;
    long chosen = 0;
    const char* program = argc > 0 ? argv[0] : "kestel";

    // GetOpt keeps its position in the shared getOptState, so without this a second parse would
    // start where the last one stopped.
    resetGetOpt();
    for (int c; (c = GetOpt(argc, argv, "p:vh?")) != -1;) {
        switch (c) {
            case 'p':
                chosen = std::strtol(getOptState.arg, nullptr, 10);
                break;
            case 'v':
                printVersion(out);
                break;
            default:
                usage(program, out);
        }
    }
    const int first = getOptState.index;
    const int positional = argc - first;
    if (positional == 2) {
        state.toolsHost = argv[first];
        state.toolsPortText = argv[first + 1];
        state.toolsGiven = true;
        std::string error;
        auto port = resolvePort(state.toolsPortText, error);
        if (!port) {
            err << "Problem: " << (error.empty() ? "error with socket (port=Tools_Port)" : error) << "\n";
            throw ServiceExit(10);
        }
        state.toolsPort = *port;
    } else if (positional != 0) {
        usage(program, out);
    }

    // Zero stands for no choice, so "-p 0" also gets the default port. The range is tested before
    // the cast, because 70000 would otherwise wrap to 4464.
    if (chosen != 0) {
        if (chosen < 0 || chosen > 65535) {
            err << "Problem: port number out of range: " << chosen << "\n";
            throw ServiceExit(10);
        }
        state.servicePort = static_cast<uint16_t>(chosen);
    } else {
        state.servicePort = kvz::os::defaultServicePort();
    }
    return first;
}

}  // namespace kestel
