// The earlier generation's engine: one whole run in the calling process, shaped like a program's
// main function. The library hands it earlier-generation data through the classic-engine pointer
// of storage/run/inquire-query.h, which installClassicEngine sets.
#pragma once

namespace kvz::classic {

// Runs one engine run and returns its exit code (0 success, 1 warnings, 2 failed). Nothing ends
// the calling process; runs in one process are serialised.
int backint_main(int argc, char** argv, char** envp);
// The same run handed over by the library: the engine's diagnostics for the standard output go to
// its trace, as the calling program's standard output carries the host's result lines.
int backint_handover(int argc, char** argv, char** envp);

// Makes backint_handover the library's classic engine.
void installClassicEngine();

}  // namespace kvz::classic
