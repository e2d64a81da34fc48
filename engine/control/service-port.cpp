/*
 * Finds the TCP port to use, and the service name registered for it, from a configured value or,
 * when none is given, from a service name with a numeric fallback. Lookups go both ways through
 * the system's services database. The first source that applies decides: a given value that cannot
 * be resolved ends in no result, not in the default.
 */
#include "engine/control/service-port.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <vector>

namespace {

std::optional<uint16_t> portOfService(const std::string& name) {
    servent entry{};
    servent* result = nullptr;
    std::vector<char> buffer(4096);
    // A missing entry can come back as code 0 with a null result, so both are tested.
    if (getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::nullopt;
    return ntohs(static_cast<uint16_t>(result->s_port));
}

std::string serviceOfPort(uint16_t port) {
    servent entry{};
    servent* result = nullptr;
    std::vector<char> buffer(4096);
    if (getservbyport_r(htons(port), "tcp", &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return {};
    // The name lies in buffer, so it is copied into the returned string before buffer is
    // destroyed.
    return result->s_name ? result->s_name : "";
}

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ZOLT_ServicePort> zolt_servicePort(const std::optional<std::string>& kestelPort,
                                                 const std::string& serviceName, int defaultPort) {
    ZOLT_ServicePort result;
    if (kestelPort && !kestelPort->empty()) {
        const std::string& value = *kestelPort;
        if (allDigits(value)) {
            // Leading zeros are allowed; more than five significant digits cannot be a port.
            const size_t first = std::min(value.find_first_not_of('0'), value.size());
            if (value.size() - first > 5) return std::nullopt;
            // "00443" gives first = 2 and the number 443; "000" has no other digit, so first
            // equals the size and the number is 0.
            const unsigned long number = value.size() == first ? 0 : std::stoul(value.substr(first));
            if (number > 65535) return std::nullopt;
            result.port = static_cast<uint16_t>(number);
            result.serviceName = serviceOfPort(result.port);
            return result;
        }
        const std::optional<uint16_t> port = portOfService(value);
        if (!port) return std::nullopt;
        result.port = *port;
        result.serviceName = value;
        return result;
    }
    if (const std::optional<uint16_t> port = portOfService(serviceName)) {
        result.port = *port;
        result.serviceName = serviceName;
        return result;
    }
    if (defaultPort < 0 || defaultPort > 65535) return std::nullopt;
    result.port = static_cast<uint16_t>(defaultPort);
    result.serviceName = serviceOfPort(result.port);
    return result;
}
