// The library answers a failed restore request with one Restore_Err per object of the request,
// all under the request's index, and may name no object at all. The first reply of a failure
// counts; the objects it leaves unnamed are kept in Para::restore_replies_due until their
// replies arrive, and those replies are passed over. A reply that names an object not due, or
// none, is a new failure. Run on the job's thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestel {

class Para;

// True when the reply naming `file` belongs to a failure of the request already counted; the
// object is no longer due then.
bool passOverCountedFailure(Para& job, int32_t index, const std::u16string& file);

// A failure of the request counts: the other objects in work under the index become due, in
// place of what was due before. Call before the records change state.
void expectFailureReplies(Para& job, int32_t index, const std::u16string& file);

// The request was answered: nothing more is due under its index.
void forgetFailureReplies(Para& job, int32_t index);

}  // namespace kestel
