// The backup id of a backup run of the engine: every object it stores carries it (#SAVED, the
// object descriptions, BACK_RUNID of FRONTEND, BACKEND and the agents).
//
// The id comes from the one hand-out of every program's backup ids (storage/run/backup-id-ledger.h),
// in the record the service keeps: the file kestel-backup-ids beside the registry file that
// KVZ_REGISTRY names, else the default registry path, as the service finds it, so a backup of the
// engine and one of the service (datamover, the user exit, the library) never share an id, nor do
// two backups of the engine in one minute. The servers the run checked are asked for the greatest
// id of the run's prefix they hold, of the engine's objects and of the service's. Runs that store
// nothing (restore, inquire, delete, password) keep the id of their start time, as does the
// profile's %BID of TRACEFILE. Single-threaded: the run's own thread.
#pragma once

#include "classic/engine/run-state.h"

namespace kvz::classic {

// Sets rs.runBid from the hand-out, recorded with the name of the run's input list (its files are
// read only after FRONTEND): 0, or 2 with ZUQ1227E (the record cannot be used) or ZUQ1228E (a
// server could not be asked) when no id can be given; the run then stores nothing.
int takeBackupId(RunState& rs);

}  // namespace kvz::classic
