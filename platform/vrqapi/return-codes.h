// Texts of the API's return codes, "QPT" + four digits + severity letter +
// blank + text.  The table is built in; there is no message file to miss.
#pragma once

#include <cstdint>
#include <string>

namespace vrq {

// The text of rc, or nullptr when the code is not known.
const char* rcText(int16_t rc);

// Severity letter of a known code: I, W or E.
char rcSeverity(int16_t rc);

// The full message "QPTnnnnS text".  Unknown codes give a text saying so.
std::string rcMessage(int16_t rc);

}  // namespace vrq
