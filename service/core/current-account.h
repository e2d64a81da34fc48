// The account the process runs as, for the host line of a server check.
#pragma once

#include <string>

namespace kestel {

// The name of the effective user and its domain (always empty here); false, with errno set, when
// the account cannot be looked up. Any thread may call it.
bool getCurrentAccount(std::string& name, std::string& domain);

}  // namespace kestel
