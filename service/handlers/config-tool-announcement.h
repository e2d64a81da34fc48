// The host announcement sent to the configuration tool.
#pragma once

#include <string>

#include "platform/os/registry-data.h"
#include "service/handlers/config-tool-messages.h"

namespace kestel {

// Every value named exactly `valueName` under `keyPath` and its subkeys, depth first, each
// followed by a comma.
std::u16string collectSids(const kvz::os::RegistryData& registry, const std::string& keyPath,
                           const std::string& valueName);

// Fills the announcement (all but the service port) from the host and the registry.
void fillHostAnnouncement(Cfg_Init_Message& message, const kvz::os::RegistryData& registry);

}  // namespace kestel
