// The one retry of a unit of work of the store, by the rule of storage/wrapper/store-answer.h:
// a transient fault (of the session's opening or of the unit) is asked again from the unit's start
// on a new session, once; a lasting one and an object not there end it at once. Every loop that
// asks the store again goes through `retried`, or `retriedOnHandle` on a C API handle of its own.
//
// Used on the thread that owns the session; no locks.
#pragma once

#include <memory>
#include <string>

#include "storage/wrapper/session.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/vorn-exception.h"

namespace OKR_Vorn {

// How a unit of work asked by `retried` ended.
struct StoreOutcome {
    bool done = false;                      // it ran through
    StoreAnswer fault = StoreAnswer::Goes;  // else: NotThere, Lasting, or Transient twice
    int16_t rc = 0;                         // the code of the last fault
    std::string refusal;                    // the server's text of the last fault
    int tries = 0;                          // tries made
    bool opening = false;                   // the last fault was the session's opening
};

namespace detail {
void trace_retry(const char* unit, int attempt, const Exception& e);
}

// Runs `unit(*session)`, opening `session` with `open()` (a std::unique_ptr<Session>) first when
// it is empty. A transient fault, of the opening or of the unit, drops the session and runs the
// unit once more from its start on a new one; a lasting fault or an object not there ends it at
// once. `unit` restarts cleanly: it collects what it finds into its own lists and hands them over
// only when it ran through. Exceptions other than OKR_Vorn::Exception pass through untouched.
template <class Open, class Unit>
StoreOutcome retried(const char* name, std::unique_ptr<Session>& session, const Open& open,
                     const Unit& unit) {
    StoreOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        outcome.tries = attempt;
        outcome.opening = !session;
        try {
            if (!session) session = open();
            outcome.opening = false;
            unit(*session);
            outcome.done = true;
            outcome.fault = StoreAnswer::Goes;
            return outcome;
        } catch (const Exception& e) {
            // A refusal may leave the session in any state: the next try has a new one.
            session.reset();
            outcome.fault = e.answer();
            outcome.rc = e.rc();
            outcome.refusal = e.what();
            detail::trace_retry(name, attempt, e);
            if (outcome.fault != StoreAnswer::Transient || attempt >= kStoreTries) return outcome;
        }
    }
}

// The same retry for a caller of the C API on a handle of its own (the classic agent's
// storeRetried, the classic engine's server check): `signOn()` and then `unit()`, each 0 or the
// code it failed with. When the unit failed and `answer()` says its refusal was transient,
// `again(rc, attempt)` ends the session and both run once more (kStoreTries tries in all); any
// other failure ends it at once. A sign-on that failed has used its own tries and ends it too.
template <class SignOn, class Unit, class Answer, class Again>
int retriedOnHandle(const SignOn& signOn, const Unit& unit, const Answer& answer, const Again& again) {
    for (int attempt = 1;; ++attempt) {
        if (const int rc = signOn(); rc != 0) return rc;
        const int rc = unit();
        if (rc == 0) return 0;
        if (answer() != StoreAnswer::Transient || attempt >= kStoreTries) return rc;
        again(rc, attempt);
    }
}

}  // namespace OKR_Vorn
