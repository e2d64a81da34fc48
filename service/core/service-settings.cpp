/*
 * Builds a ServiceSettings from the registry's parameters key, starting from the struct's
 * defaults. read() loads the registry data once and then looks up one value after another as text;
 * a value that is absent leaves its default. Numeric values also pass through number() and a range
 * test, so a malformed or out-of-range number leaves the default too, without an error.
 */
#include "service/core/service-settings.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace kestel {

const char* const kServiceName = "Kestel";
const char* const kServiceDisplayName = "Kestel Service";

std::string serviceKeyPath() {
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
}
std::string parametersKeyPath() {
    return serviceKeyPath() + "\\Parameters";
}

namespace {

std::optional<double> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be one finite number: "12x" stops before its end, and "inf" parses but
    // fails the finite test.
    if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

ServiceSettings ServiceSettings::read(const kvz::os::Registry& registry) {
    ServiceSettings s;
    kvz::os::RegistryData data;
    try {
        data = registry.load();
    } catch (const std::exception&) {
        return s;
    }
    const std::string key = parametersKeyPath();
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto v = data.value(key, name);
        if (!v) return std::nullopt;
        return v->asText();
    };
    if (auto v = text("toolsservername")) s.toolsHost = *v;
    if (auto v = text("toolsserverport")) s.toolsPort = *v;
    if (auto v = text("allowedpeers")) s.allowedPeers = *v;
    if (auto v = text("toolpaths")) s.toolPaths = *v;
    // The range is tested before the cast, which cuts fractions: 10.7 gives 10.
    if (auto n = number(text("maxconnections")); n && *n >= 1 && *n <= 4096)
        s.maxConnections = static_cast<int>(*n);
    // Seconds become milliseconds: 0.5 gives 500, while 0.0001 rounds to 0 and is lifted to 1. The
    // upper limit gives 86400000, which still fits an int.
    if (auto n = number(text("firstmessagetimeout")); n && *n > 0 && *n <= 86400)
        s.firstMessageTimeoutMs = std::max(1, static_cast<int>(std::lround(*n * 1000)));
    auto checkValue = [&](const char* name, int32_t& out) {
        auto v = number(text(name));
        // Only whole numbers count. The range test must come before the cast, because converting a
        // double that int32_t cannot hold is undefined.
        if (v && *v == std::floor(*v) && *v >= INT32_MIN && *v <= INT32_MAX) out = static_cast<int32_t>(*v);
    };
    checkValue("dbcheckvalue", s.dbCheckValue);
    checkValue("deletecheckvalue", s.deleteCheckValue);
    // An empty text keeps the default library name, whereas an empty text for the host, port,
    // peers or paths above replaces the default.
    if (auto v = text("kvzorlibrary"); v && !v->empty()) s.kvzorLibrary = *v;
    return s;
}

}  // namespace kestel
