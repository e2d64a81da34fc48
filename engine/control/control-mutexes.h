// The engine's three process-wide locks.
//
// They are constant-initialised, so they exist before any entry point runs and outlive every
// controller (a controller is built per run and may be destroyed; the locks are not its members).
#pragma once

#include <mutex>

// Held for a whole engine entry; always the outermost lock.
extern std::mutex entryMutex;
// Held around one whole message write on a control connection, never across a wait for anything
// but that write.
extern std::mutex sendMutex;
// Held around one read or write of a session state, a module's taken flag or the session serial
// counter, never across another call.
extern std::mutex sessionStateMutex;
