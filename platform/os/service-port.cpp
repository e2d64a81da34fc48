/*
 * Turns a port setting into a number, with the service lookup passed in by the caller. A client's
 * text goes through clientServicePort to resolveTcpPort. With no text, defaultServicePort asks the
 * lookup and falls back to the fixed number.
 */
#include "platform/os/service-port.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>

namespace kvz::os {

namespace {

bool isDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<uint16_t> lookupTcpService(const std::string& name) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return std::nullopt;
    // s_port holds the port in network byte order inside an int, hence the narrowing before ntohs.
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

std::optional<uint16_t> resolveTcpPort(const std::string& text, std::string& error,
                                       const TcpServiceLookup& lookup) {
    error.clear();
    if (text.empty()) return std::nullopt;
    if (isDecimal(text)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Digits alone do not prove a port: "65535" passes, "65536" parses but exceeds the range,
        // and "99999999999" already fails in from_chars because it overflows unsigned.
        if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
            error = "port number out of range: " + text;
            return std::nullopt;
        }
        return static_cast<uint16_t>(value);
    }
    auto port = lookup(text);
    if (!port) error = "unknown TCP service: " + text;
    return port;
}

uint16_t defaultServicePort(const TcpServiceLookup& lookup) {
    return lookup(kServicePortName).value_or(kServicePortFallback);
}

ClientServicePort clientServicePort(Env& env, const TcpServiceLookup& lookup) {
    ClientServicePort result;
    result.given = env.environmentValue(kServicePortVariable).value_or("");
    // Unset and set-but-empty both end here, so neither counts as an error.
    if (result.given.empty()) {
        result.port = defaultServicePort(lookup);
        return result;
    }
    result.port = resolveTcpPort(result.given, result.error, lookup);
    return result;
}

}  // namespace kvz::os
