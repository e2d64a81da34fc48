// Performance records for the monitor named by PERF_MONITOR: plain text lines over one TCP
// connection per run, written only; a failure disables the records for the rest of the run.
#pragma once

#include <array>
#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

int connect_perfmon(RunState& rs);
void perfmon_send_stat(RunState& rs);
void perfmon_send_agentstart(RunState& rs, int agent, const std::array<std::string, 8>& names,
                             const std::array<int, 8>& copies);
void perfmon_send_agentstop(RunState& rs, int agent);
void perfmon_send_file(RunState& rs, int agent, int stream, const std::string& name, double percent, int copy,
                       double second);
void perfmon_send_dyn(RunState& rs);
void perfmon_send_info(RunState& rs, int agent, const std::string& text);
void perfmon_send_fin(RunState& rs);
void close_perfmon(RunState& rs);

// The estimate of seconds to the end: elapsed * toMove / done - elapsed; -1 when nothing is done
// yet or the estimate reaches 30 days.
long estimateSeconds(long elapsed, double toMove, double done);

}  // namespace kvz::classic
