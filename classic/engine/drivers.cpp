// The function drivers: how many agents a function starts, with which job code, then the loop.
#include <algorithm>

#include "classic/engine/agents.h"
#include "classic/engine/cformat.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/perfmon.h"
#include "classic/protocol/protocol.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Sizes and runs the agent group for each of five functions. Backup and restore divide the
// sessions by the nodes and the objects by the multiplex factor, both rounded up, and have the
// smaller result checked before an agent starts; the other three use one agent. Control then
// passes through one shared sequence of start, wait and end, which returns the run's exit code.
// The counts come from rs.work, so the lists must be read first.
int ceilDiv(int a, int b) {
    return b <= 0 ? a : (a + b - 1) / b;
}

// A positive agentSessions replaces totalSessions as the limit.
int availableSessions(const RunState& rs) {
    return rs.agentSessions > 0 ? rs.agentSessions : rs.totalSessions;
}

int nodeCount(const RunState& rs) {
    return std::max<int>(1, static_cast<int>(rs.work.hosts.size()));
}

// Too many agents for the session check or for the watched set: ZUQ0016E.
bool enoughSessions(RunState& rs, int n) {
    const int available = std::min(availableSessions(rs), kMaxAgents);
    CLASSIC_TRACE(rs, 201, "sessions = %d, akt_sessions = %d, num_Nodelist = %d ==> %d", rs.sessions,
                  availableSessions(rs), nodeCount(rs), n);
    if (n <= available) return true;
    outMessage(rs, ZUQ0016E, n, available);
    rs.raise(2);
    return false;
}

int runAgents(RunState& rs, int count, int job, const char* title, bool stat) {
    start_agent(rs, "localhost", count, job, 0);
    if (title) {
        writeStdout(title);
        printProcList(rs);
    }
    if (stat) perfmon_send_stat(rs);
    wait_for_agents(rs);
    endAgents(rs);
    return rs.exitCode;
}

}  // namespace

int doBackup(RunState& rs) {
    const int files = rs.work.objects;
    // With 4 sessions, one node, 5 files and a multiplex of 2 this is min(4, 3) = 3.
    const int n =
        std::min(ceilDiv(rs.sessions, nodeCount(rs)), ceilDiv(files, std::max<int>(1, rs.multiplex)));
    if (!enoughSessions(rs, n)) return 2;
    return runAgents(rs, n, proto::kJobBackup, "DoBackup():\n", true);
}

int doRestore(RunState& rs) {
    int m = ceilDiv(rs.sessions, nodeCount(rs));
    bool lowered = false;
    if (rs.work.copies && rs.biRequest == 1) {
        // With 4 sessions on one node and 2 copies, m drops from 4 to 2. The message below reports
        // n, which the object count may have lowered further.
        const int byCopies = std::max(1, ceilDiv(rs.sessions, std::max(1, rs.redologCopies)));
        if (byCopies < m) {
            m = byCopies;
            lowered = true;
        }
    }
    const int n = std::min(m, ceilDiv(rs.work.objects, std::max<int>(1, rs.multiplex)));
    if (lowered) outMessage(rs, ZUQ2045I, n);
    if (!enoughSessions(rs, n)) return 2;
    std::string nodes = "NodeList:\n";
    for (const std::string& h : rs.work.hosts) nodes += cformat("    node='%s'\n", h.c_str());
    writeStdout(nodes);
    return runAgents(rs, n, proto::kJobRestore, "DoRestore():\n", true);
}

int doInquire(RunState& rs) {
    return runAgents(rs, 1, proto::kJobInquire, "DoInquire():\n", false);
}

int doDeleteVersions(RunState& rs) {
    return runAgents(rs, 1, proto::kJobDeleteVersions, nullptr, false);
}

int doDelete(RunState& rs) {
    return runAgents(rs, 1, proto::kJobDeleteBids, nullptr, false);
}

}  // namespace kvz::classic
