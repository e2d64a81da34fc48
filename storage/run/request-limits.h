// What one entry of a run's request can carry into a query of the storage API. Pure functions,
// any thread.
//
// The rule, for every list reader of a run (the entries of a restore, inquire or delete request
// from datamover's lists or a library run, and the restore entries handed over to the earlier
// engine, which are asked for here first): a name the query is built from must fit the storage
// API's names: the stub's low-level name (the device prefix and the file name for a BACKINT
// caller, the name itself otherwise) at most VLQ_MAX_LL_LENGTH bytes. An entry beyond it is
// never queried: it gets its own "#ERROR" line and the reason (entryRefused), the run fails
// (exit code 2, never a warning's; an inquiry's error flag stays, so its listing of the other
// entries comes out), and the other entries of the request go on.
#pragma once

#include <optional>
#include <string>

#include "framework/msg/file-part.h"
#include "storage/run/run-lists.h"

// Why the entry cannot be asked for; none when it can. `backint`: the caller is datamover.
std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint);

// The refused entry's result: "#ERROR <file>" to the host, ZUQ5010E with the reason, the run
// failed (an inquiry through fail_exit, any other through fail_run).
void entryRefused(const ZOLT_FilePart& part, const std::string& reason, const RunContext& run);
