// The earlier generation's engine: one whole run in the calling process, shaped like a program's
// main function. The library hands it earlier-generation data through the classic-engine pointer
// of storage/run/inquire-query.h, which installClassicEngine sets.
#pragma once

namespace kvz::classic {

// Runs one engine run and returns its exit code (0 success, 1 warnings, 2 failed). Nothing ends
// the calling process; runs in one process are serialised.
int backint_main(int argc, char** argv, char** envp);

// Makes backint_main the library's classic engine.
void installClassicEngine();

}  // namespace kvz::classic
