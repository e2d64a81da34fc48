// The result handlers of the parent's loop, and the retry rule they share with a dropped agent.
#pragma once

#include <string>

#include "classic/engine/run-state.h"
#include "classic/protocol/protocol.h"
#include "framework/msg/file-outcome.h"

namespace kvz::classic {

// 0, or -1 after a fatal failure of the next request.
int do_backup_ok_msg(RunState& rs, ProcEntry& proc, const proto::BackupOk& m);
int do_backup_error_msg(RunState& rs, ProcEntry& proc, const proto::BackupError& m);
int do_restore_ok_msg(RunState& rs, ProcEntry& proc, const proto::RestoreOk& m);
int do_restore_error_msg(RunState& rs, ProcEntry& proc, const proto::RestoreError& m);

// The record `r` of a request that came back without success: retried, switched to another copy,
// or failed for good with an "#ERROR" line. Without a record (none of the request is still at
// work under that name) the file `name` fails. `fate` is the file's by the one rule of what a
// failure costs (framework/msg/file-outcome.h): Counted, one try counted; GivenUp (a restore
// target the agent refused) fails for good at once; Uncounted (a partner of a refused target) goes
// again with no try counted and no failure of the run.
void fileNotDone(RunState& rs, FileRecord* r, const std::string& name, int agent,
                 kvz::outcome::Fate fate = kvz::outcome::Fate::Counted);

// The query record `r` whose query failed (an error answer or a lost agent): queried again while
// its retries last, else failed, so that its file gets "#ERROR" rather than "#NOTFOUND".
void queryNotDone(RunState& rs, FileRecord& r);
// Whether a query for the input record's backup id and file failed for good.
bool queryFailed(const RunState& rs, const FileRecord& in);

}  // namespace kvz::classic
