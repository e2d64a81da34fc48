// The outcome of each file of a run: the one rule that every reaction to a failure goes through,
// in the library (the file stages' judgement of an error, the control task's replies to a failed
// set: engine/control/log-fanout.cpp), in the service (the Backup_Err and Restore_Err handlers,
// Para::retryFile and Para::retryRestoreFile) and in the classic engine (the parent's reply to an
// agent's failed restore request: a refused target, classic/engine/requests.cpp). Pure functions
// and constants, any thread.
//
// Domain: backup and restore; every count of sessions and MULTIPLEXING (a set: the files that
// share one stored object and are tried together), with and without compression; every kind of
// failure: a file's own lasting fault, a file's own transient fault, a fault of the set itself
// (its storage object, a stage that names no file), and a partner's fault.
//
// - The unit of retry is the set; the unit of outcome is the file. Every file gets one result line.
// - A file whose stage finished on restore ("#RESTORED" written) is answered: the failure of its set
//   names it kObjectFinished, the service records it restored, and no retry carries it, so its
//   target is never opened again.
// - A failure that another try cannot mend costs that file alone and is not retried: on restore every
//   target error but the transient ones below; on backup an entry that cannot be opened or read for
//   a lasting reason (missing, unreadable, not a regular file or device: lastingEntryFailure), at
//   the reader's check or at its open (gone or changed since the list was read). Its
//   reply carries kObjectGivenUp; the service gives it up at once ("#ERROR", counted once against
//   EXITONERROR) and tries the set's other files again without a try counted against them.
// - A transient failure of one named file (restore: transientTargetError; backup: a read error of
//   the file a stage reads, ZUQ4007E, wherever in the file, or no memory for its blocks, ZUQ4005E)
//   carries kObjectAtFault: that file alone counts a try, its partners go again uncounted. When its
//   tries are used up it alone is given up ("#ERROR"); finished or saved partners keep their line.
//   A ZUQ4007E that names no busy stage's file stays an internal error of the run.
// - A failure of the set itself (its storage object) carries kPlainFailure: each unfinished file of
//   the set counts a try.
// - The set's other unfinished files, after a file's own failure, carry kObjectUncounted: they go
//   again without a try counted.
// The replies of one failure come in this order: finished, given up, at fault, the others; the
// first of them after the finished and given-up ones counts the failure for the whole request, the
// later ones are passed over.
// A given-up file's own reason (ZUQ4001E, ZUQ4002E) goes out once, also when its stage is heard only
// after another failure of its set rebuilt the session; any other line of a rebuilt session is
// dropped, so a file that is tried again shows no stale failure.
//
// What a return code of the store means, and its one retry on a new session, for every call of the
// store: storage/wrapper/store-answer.h.
#pragma once

#include <cstdint>

namespace kvz::outcome {

// Int2 of a Backup_Err or Restore_Err: what the reply says of the object it names.
constexpr int32_t kPlainFailure = 0;
constexpr int32_t kObjectGivenUp = 1;
constexpr int32_t kObjectFinished = 2;
constexpr int32_t kObjectAtFault = 3;
constexpr int32_t kObjectUncounted = 4;

// A restore target's error that a later try may mend: a full disk or quota, an I/O error, a busy
// or interrupted call, a short write, no memory or descriptors now. Every other is lasting.
bool transientTargetError(int code);

// A backup stage's message number that tells a lasting fault of its entry (ZUQ0031W, ZUQ0032E,
// ZUQ0033E: missing, unreadable, not a file that is read).
bool lastingEntryFailure(int32_t messageNumber);

// What a failure reply with `mark` means for one record of the failed request: `named` when the
// reply names it.
enum class Fate {
    GivenUp,    // lost at once, no retry
    Finished,   // answered: keeps its line, not retried
    Counted,    // tried again, one try counted
    Uncounted,  // tried again, no try counted
};
Fate fateOf(int32_t mark, bool named);

}  // namespace kvz::outcome
