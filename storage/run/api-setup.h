// Setting the storage API up for the process and cleaning it up again.
//
// The set-up is counted: the first setUpvlq sets the API up, later ones only count a
// further user, and the API is cleaned up when the last user's unSetupvlq comes, so one
// run that ends never pulls the API from under another user of the same process, and
// a later run finds it live. Every setUpvlq that returns must be paired with one
// unSetupvlq. Both may be called from any thread (they serialise on one lock); the
// set-up record stays allocated for the life of the process.
#pragma once

#include <cstdint>

#include "platform/vrqapi/vrqapi.h"

// Caller kinds of the run controller whose argument vector never reaches the API (the
// two kinds of a library caller).
inline constexpr int32_t kLibraryCallerKind = 2;
inline constexpr int32_t kLibraryCallerKind2 = 6;

// Sets the API up in its multithreaded mode with VLQI_DIR, VLQI_CONFIG and VLQI_LOG.
// `args` reaches the API only for a caller kind other than 2 and 6. A missing message
// text file is logged and the start goes on; any other refusal is logged (ZUQ9001E,
// ZUQ5003E) and thrown as a ZOLT_LOG_Message of type 5 carrying the code as its message
// number, and counts no user.
void setUpvlq(char** args, int32_t caller_kind);

// The record of the latest set-up handed to the API (for traces and tests).
const vlqEnvSetUp& setUpvlq_record();

// The number of users the API is set up for in this process.
int setUpvlq_users();

// Counts one user off; the last one cleans the API up and gets that call's code, the
// others 0. Never throws.
int unSetupvlq();
