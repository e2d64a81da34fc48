// The agent processes of a run and the parent's loop: the listening socket, the start of agents,
// the process list, the wait loop and the handling of every message, the requests sent to agents
// and the result handlers, the operator prompt, and the function drivers that start agents.
#pragma once

#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

inline constexpr int kMaxAgents = 64;

void open_listen_socket(RunState& rs);
void start_agent(RunState& rs, const std::string& host, int count, int job, int index);
int SetProc(RunState& rs, int index, int status);
int nextIdleProcess(RunState& rs);
void printProcList(const RunState& rs);
int wait_for_agents(RunState& rs);
int get_agent_msg(RunState& rs, ProcEntry& proc);
int stop_agents(RunState& rs, int index);
int ask_user(RunState& rs, int session);
// Fails what a wait loop left unfinished: unanswered queries, and files waiting or at work, each
// file with one "#ERROR" line. Called at the end of every wait loop.
void failLeftovers(RunState& rs);
// Closes every connection and the listening socket, waits for the agents (10 s), then kills those
// left. Called at every end of a run.
void endAgents(RunState& rs);

int backup_next_file(RunState& rs, int index);
int restore_next_file(RunState& rs, int index);
int query_next_file(RunState& rs, int index);
int delete_versions(RunState& rs, int index);
int delete_bid(RunState& rs, int index);
// A delete the agent reports refused: asked again once, refused again a line (ZUQ1133E) and exit 2.
int delete_refused(RunState& rs, int index, const std::string& bid, const std::string& reason);

int doBackup(RunState& rs);
int doRestore(RunState& rs);
int doInquire(RunState& rs);
int doDeleteVersions(RunState& rs);
int doDelete(RunState& rs);

}  // namespace kvz::classic
