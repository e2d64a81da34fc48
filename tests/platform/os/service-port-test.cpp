/*
 * Checks how the service port is chosen from the KESTEL_PORT variable, a table of TCP service
 * names and a built-in default. Each row runs clientServicePort with a fake environment and a fake
 * lookup, then compares port, error and given text. Where the variable is unset or empty,
 * defaultServicePort must give the same port, so that service and clients meet.
 */
#include "platform/os/service-port.h"

#include <gtest/gtest.h>

#include <map>

namespace kvz::os {
namespace {

// An environment with at most KESTEL_PORT set.
class PortEnv : public EnvWrapper {
  public:
    // nullopt stands for an unset variable, an empty string for one that is set but empty.
    explicit PortEnv(std::optional<std::string> value)
        : EnvWrapper(Env::standard()), value_(std::move(value)) {}
    std::optional<std::string> environmentValue(const std::string& name) override {
        return name == "KESTEL_PORT" ? value_ : std::nullopt;
    }

  private:
    std::optional<std::string> value_;
};

TEST(ServicePort, OneRuleForTheServiceAndEveryClient) {
    const std::map<std::string, uint16_t> withBackint = {{"backint", 4711}, {"kvzsvc", 4800}};
    const std::map<std::string, uint16_t> withoutBackint = {{"kvzsvc", 4800}};
    const struct {
        const char* name;
        std::optional<std::string> variable;
        const std::map<std::string, uint16_t>* services;
        // Empty in the rows that expect an error.
        std::optional<uint16_t> port;
        std::string error;
    } cases[] = {
        {"nothing known", std::nullopt, &withoutBackint, 57321, ""},
        {"the backint entry", std::nullopt, &withBackint, 4711, ""},
        {"an empty variable counts as not set", "", &withoutBackint, 57321, ""},
        {"a number is taken as it is", "3333", &withBackint, 3333, ""},
        {"a service name", "kvzsvc", &withoutBackint, 4800, ""},
        {"not all digits is a name", "12a", &withBackint, std::nullopt, "unknown TCP service: 12a"},
        {"above 65535", "70000", &withBackint, std::nullopt, "port number out of range: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the system's service table, so entries on the test machine do not change the
        // result.
        const TcpServiceLookup lookup = [&](const std::string& name) -> std::optional<uint16_t> {
            auto it = c.services->find(name);
            if (it == c.services->end()) return std::nullopt;
            return it->second;
        };
        PortEnv env(c.variable);
        const ClientServicePort got = clientServicePort(env, lookup);
        EXPECT_EQ(got.port, c.port);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.given, c.variable.value_or(""));
        // The service listens where a client without KESTEL_PORT connects.
        if (!c.variable || c.variable->empty()) {
            // The rows that get here, two unset and one empty, have a port, so the dereference is
            // valid.
            EXPECT_EQ(defaultServicePort(lookup), *c.port);
        }
    }
}

}  // namespace
}  // namespace kvz::os
