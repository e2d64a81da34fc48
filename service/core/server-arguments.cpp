#include "service/core/server-arguments.h"

#include <netdb.h>

#include <charconv>
#include <cstdlib>
#include <ostream>

#include "service/core/get-opt.h"

namespace kestel {

namespace {

void usage(const char* program, std::ostream& out) {
    out << "usage: " << program << " [-v] [-p port] "
        << "[toolsservername] [toolsserverport]"
        << "\n";
    out.flush();
    throw ServiceExit(1);
}

bool isDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<uint16_t> resolvePort(const std::string& text, std::string& error) {
    error.clear();
    if (text.empty()) return std::nullopt;
    if (isDecimal(text)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
            error = "port number out of range: " + text;
            return std::nullopt;
        }
        return static_cast<uint16_t>(value);
    }
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        error = "unknown TCP service: " + text;
        return std::nullopt;
    }
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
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

    if (chosen != 0) {
        if (chosen < 0 || chosen > 65535) {
            err << "Problem: port number out of range: " << chosen << "\n";
            throw ServiceExit(10);
        }
        state.servicePort = static_cast<uint16_t>(chosen);
    } else {
        std::string error;
        auto port = resolvePort("backint", error);
        state.servicePort = port ? *port : kDefaultServicePort;
    }
    return first;
}

}  // namespace kestel
