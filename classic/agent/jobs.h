// The agent program's jobs: one request of the parent in, its result messages out.
#pragma once

#include "classic/protocol/protocol.h"

namespace kvz::classic::agent {

// Seconds slept before the sign-on and between sign-on tries; tests make them 0.
void setJobDelaysForTests(bool none);

void backupJob(int fd, const proto::BackupRequest& req);
void restoreJob(int fd, const proto::RestoreRequest& req);
void queryJob(int fd, const proto::QueryRequest& req);
// Type 40 (versions) or 50 (one backup id).
void deleteJob(int fd, int32_t type, const proto::DeleteRequest& req);

// Runs an agent over the parent's connection until a stop or the connection's end: 0.
int runAgent(int fd, int32_t id, int32_t job);

}  // namespace kvz::classic::agent
