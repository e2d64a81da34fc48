// The inquiry of a run: which stubs (and, in a restore, which multiplexed data
// objects) the server holds for the files of an InquireMessage, into the run's lists.
// Files without a stub go to the earlier generation's engine when V2RESTORE is set.
#pragma once

#include <cstdint>

#include "framework/msg/request-messages.h"
#include "storage/run/run-lists.h"

// The earlier generation's engine: one whole session in the calling thread.
using ClassicEngineEntry = int (*)(int argc, char** argv, char** envp);

// The entry the hand-over calls. Until an engine is installed it writes nothing and
// returns 2. Installed once before runs start (not synchronised with running ones).
ClassicEngineEntry classicEngine();
void setClassicEngine(ClassicEngineEntry entry);

// Each query goes through RetriedQueries (storage/run/query-retry.h): a refused one is asked
// again once on a new session. One that stays refused costs the entries it asks for alone: each
// gets "#ERROR" (ZUQ5001E with the server's reason), leaves the request and the run fails; a
// refused data-object query of a restore so costs every entry with a version of that backup.
// 0 when the queries ran (for a library caller, none stayed refused), 2 when an error ended the
// inquiry (the lists keep what was added). A hand-over whose engine run fails sets the run's error flag 2; in
// a restore every file handed over ends with one result line, "#ERROR" when the engine gave it none. Runs on
// the thread that dispatches the run's requests.
int queryVlq(InquireMessage& m, RunContext& run);
