// The agent's one storage session: start with retries, end, return-code texts, file spaces.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vrqapi/vrqapi.h"

namespace kvz::classic::agent {

// Opens the session for the server; 0, 2 without VLQI_CONFIG, or the storage return code.
// waitSeconds is slept after each failed attempt; retries + 1 attempts in all.
int16_t InitSession(const std::string& server, const std::string& node, const std::string& password,
                    int retries, int waitSeconds);
int EndSession();
// The code of the end of a query or a get (`call` names it). A refused end leaves the session
// inside that query or get, where the server refuses every later call; so it is reported and the
// session ended, and the next request signs on afresh.
int16_t checkEnd(int16_t rc, const char* call);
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
