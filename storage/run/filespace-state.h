// Marks on a storage server when a backup run began (action 8) and completed (16) its
// work on the two file spaces of the system, each with a session of its own.
#pragma once

#include <string>

// Registers and updates "kvz", then "kvzmux"; 0, or 1 when anything failed (the later
// file space is then left alone).
int updateFSStart(std::u16string node, std::u16string password, std::u16string server);
// Updates "kvz", then "kvzmux", without registering; 0, or 1 as above.
int updateFSStop(std::u16string node, std::u16string password, std::u16string server);
