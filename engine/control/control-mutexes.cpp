#include "engine/control/control-mutexes.h"

// Constructed in this order (constant initialisation), destroyed in the reverse order.
std::mutex entryMutex;
std::mutex sendMutex;
std::mutex sessionStateMutex;
