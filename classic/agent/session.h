// The agent's one storage session: start with retries, end, return-code texts, file spaces.
#pragma once

#include <cstdint>
#include <string>

#include "classic/agent/agent-state.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/store-retry.h"

namespace kvz::classic::agent {

// Opens the session for the server; 0, 2 without VLQI_CONFIG, or the storage return code.
// waitSeconds is slept after each failed attempt; retries + 1 attempts in all, each of them
// vlqInit and vlqQuerySessInfo as one step. A code no try can mend stops the tries at once.
int16_t InitSession(const std::string& server, const std::string& node, const std::string& password,
                    int retries, int waitSeconds);
int EndSession();
// The code of the end of a query or a get (`call` names it). A refused end leaves the session
// inside that query or get, where the server refuses every later call; so it is reported and the
// session ended, and the next request signs on afresh.
int16_t checkEnd(int16_t rc, const char* call);
// Notes what `rc` answered by `call` means for the current try (a code that goes notes nothing).
void noteAnswer(OKR_Vorn::StoreCall call, int16_t rc, bool first_answer = true);

// Runs `signOn()` and then `unit()` (each 0, or the code they failed with), by the one rule of
// storage/wrapper/store-answer.h: when a call of the unit was refused transiently, the session is
// ended and both run once more from the start on a new one (kStoreTries tries); a lasting refusal,
// an object not there or a failure of our own ends it at once. A sign-on that failed has used its
// own tries (RETRY) and ends it too. `unit` restarts cleanly: what a refused try found counts for
// nothing, and what it reported is forgotten; the parent hears the error reports of the last try
// only, when the unit ends.
template <class SignOn, class Unit>
int storeRetried(const char* name, const SignOn& signOn, const Unit& unit) {
    HeldReports reports;
    return OKR_Vorn::retriedOnHandle(
        signOn,
        [&] {
            state().answer = OKR_Vorn::StoreAnswer::Goes;
            return unit();
        },
        [] { return state().answer.load(); },
        [&](int rc, int attempt) {
            AGENT_TRACE(1, "%s refused (rc=%d, try %d): asked again on a new session.", name, rc, attempt);
            reports.drop();
            EndSession();
        });
}

// The option string for a server at the current trace level.
std::string sessionOptions(const std::string& server);

void vorn_rc_text(int16_t rc);
const char* vorn_rc_string(int16_t rc);

int16_t query_fs(const std::string& name, double size, double* occupancy, double* capacity, int action);
void set_fs_info_sample(vlqUpdFSData* upd);
int update_fs_hook(uint32_t handle, int mode);
// Registers both file spaces (one that exists already is fine); 0 or the return code.
int16_t registerFileSpaces();

// The seconds slept between tries; tests set it to 0.
void setRetryWaitForTests(int seconds);

}  // namespace kvz::classic::agent
