// Taking several session pipelines down at once.
//
// Sessions are independent of each other: each is destroyed on a thread of its own, so the stop
// pauses of their stages run side by side, while every session still stops its own stages one
// after the other in the order its data flows (~Control_Session). The caller owns the sessions and
// gives them up here; the call returns when every one is gone. The calling thread's log context
// is the context of the helper threads too. A session whose thread cannot be started is destroyed
// on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

class Control_Session;

// Shuts down and destroys every non-null session of `sessions`; `failed(i)` is called (on the
// calling thread) for each index whose shutdown had a step that raised (the session is gone all the
// same). Returns the number of such failures.
size_t destroySessionsTogether(const std::vector<Control_Session*>& sessions,
                               const std::function<void(size_t)>& failed);
