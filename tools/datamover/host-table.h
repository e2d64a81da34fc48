// datamover's host callback table: where the engine's lines go and where its operator replies and
// passwords come from.
//
// Output (types 7 and 3) goes, in the multibyte form and flushed line by line, to the output list
// when one is named, else to standard output; several threads may write at once. Type 5 reads one
// line from the terminal and is left out when the run is unattended or there is no terminal (the
// engine then asks nobody and goes on as after "cont"). Type 6
// reads the password from standard input when that is no terminal, else from the terminal without
// echo. Process-wide: one table per process.
#pragma once

#include <string>

#include "engine/control/host-callback.h"

namespace datamover {

struct HostOptions {
    std::string outputList;  // empty: standard output
    bool unattended = false;
};

// Opens the output and builds the table; false with the reason in `error` when the output list
// cannot be written.
bool openHost(const HostOptions& options, std::string& error);
const ZOLT_HostCallback* hostTable();
// Flushes and closes the output list.
void closeHost();

}  // namespace datamover
