// The removal of what a failed operation of the send stage has committed of its set.
//
// A set is stored whole or not at all: once its data object is committed, any failure before its
// done notice is put (a stub refused, a later chunk of stubs refused at the server's
// objects-per-transaction limit, the stubs' commit refused, the done notice refused) first
// deletes what the operation committed: the newest data object of the set's name and description
// and the stubs of the set's names and descriptions stored after it (the chunks committed
// before the failure). Then the failure is reported, and the set's retry stores it once. The
// send stage routes every failure after its data commit through here.
//
// Runs on the send stage's thread with its open session and no open transaction; the session's
// current file space is not changed. Never throws: a removal that fails (the session is lost,
// the node may not delete) is traced, and what stays is left to the delete, the prune and the
// restore, which handle twin stubs and stubs without data.
#pragma once

#include <cstdint>

#include "framework/task/object-description.h"
#include "storage/wrapper/session.h"

// For the operation of description `d` (its data object carries d's description, the set is its
// parent): the number of objects deleted; -1 when the removal failed.
int32_t remove_stored_set(OKR_Vorn::Session& session, const OKR_Object_Description& d) noexcept;
