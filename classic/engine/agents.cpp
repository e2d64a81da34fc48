// The listening socket, agent start, the process list, the wait loop and the dispatch of every
// message an agent sends, the agents' error reports, the stop of agents and the operator prompt.
#include "classic/engine/agents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "classic/engine/cformat.h"
#include "classic/engine/disk-sort.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/perfmon.h"
#include "classic/engine/requests.h"
#include "classic/engine/servers.h"
#include "classic/engine/storage-sessions.h"
#include "classic/engine/utilities.h"
#include "classic/protocol/protocol.h"
#include "platform/os/clock.h"
#include "platform/os/os-error.h"
#include "platform/os/socket.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;
namespace proto = kvz::classic::proto;

// Makes wait_for_agents leave its loop. Message handlers that report the end as -1 have it turned
// into this value by get_agent_msg.
constexpr int kEndLoop = -3;

// Entries of lost agents stay in the list marked dead, so they have to be skipped here. The result
// is null when no live agent has the number.
ProcEntry* findProc(RunState& rs, int index) {
    for (ProcEntry& p : rs.work.procs)
        if (p.index == index && !p.dead) return &p;
    return nullptr;
}

// Takes the agent out of the counts once: the dead flag keeps a second call from lowering
// connected and running again. The entry itself stays in the list, and stop_agents and endAgents
// remove it where they need to.
void closeProc(RunState& rs, ProcEntry& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    if (!p.dead) {
        p.dead = true;
        rs.work.connected -= 1;
        // Idle agents are not part of running. With 3 connected and 2 running, closing a running
        // one leaves 2 and 1, closing the idle one leaves 2 and 2.
        if (p.status == 1) rs.work.running -= 1;
        p.status = 0;
    }
}

[[noreturn]] void agentFatal(RunState& rs, const char* file, int line, const std::string& text) {
    // The agents are ended first because fatalError does not come back, and no later step could
    // close their connections or reap them.
    endAgents(rs);
    fatalError(rs, file, line, text);
}

// Accepts the agent's connection: waits at most the accept limit while the child runs.
int acceptAgent(RunState& rs, os::ChildProcess& child) {
    // Monotonic time, so that a change of the system clock neither stretches nor cuts the limit.
    const auto start = kvz::clock().monotonicNow();
    const auto limit = std::chrono::milliseconds(rs.work.acceptTimeoutMs);
    for (;;) {
        pollfd p{rs.work.listenFd, POLLIN, 0};
        // Polls in steps of 100 ms, so that between them the child's end and the limit are
        // noticed. A limit of 30000 ms is reached after about 300 empty rounds.
        const int n = ::poll(&p, 1, 100);
        if (n > 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Close-on-exec keeps this connection out of agents started later. A copy held by one
            // of them would keep it open after this process had closed its own.
            const int fd =
                ::accept4(rs.work.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal, or a peer that gave up before it was accepted, costs one round and not
                // the whole start.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                CLASSIC_TRACE(rs, 1, "Can not accept on new socket : %s", std::strerror(errno));
                printSysError("accept", "SOCK", errno);
                return -1;
            }
            // The socket is bound to the loopback address, and the peer's address is held to the
            // same rule here. A refused peer is closed and the wait goes on with the time that is
            // left.
            if (os::SocketAddress(reinterpret_cast<sockaddr*>(&peer), len).isLoopback()) return fd;
            CLASSIC_TRACE(rs, 1, "Connection from a peer not on this host refused");
            ::close(fd);
            continue;
        }
        // Looked at after the poll, so a connection that is already waiting is taken even when its
        // process has ended since.
        if (child.tryWait()) {
            CLASSIC_TRACE(rs, 1, "The backagent process ended before it connected");
            return -1;
        }
        if (kvz::clock().monotonicNow() - start >= limit) {
            CLASSIC_TRACE(rs, 1, "The backagent process did not connect in %d sec",
                          rs.work.acceptTimeoutMs / 1000);
            return -1;
        }
    }
}

// Starts one agent (`index` 0: numbered by the connections) and adds its connection to the
// process list; the reason when it cannot be started or does not connect, else empty.
std::string startOne(RunState& rs, int index) {
    Work& w = rs.work;
    // accepted is not lowered when an agent is lost, so a replacement gets a fresh number: after
    // three accepted agents, the one that takes the place of session 2 becomes session 4.
    const int agentIndex = index != 0 ? index : w.accepted + 1;
    os::ProcessOptions options;
    // The port comes from the work state, so the listening socket has to be open before an agent
    // is started.
    options.argv = {rs.agentProgram,        "localhost",
                    std::to_string(w.port), std::to_string(agentIndex),
                    std::to_string(w.job),  std::to_string(rs.traceFlags)};
    options.inputNull = true;
    options.output = os::ProcessOptions::Output::Null;
    options.environment = {"BACK_RUNID=" + rs.runBid, "BACK_FILELIST=" + rs.inputName};
    CLASSIC_TRACE(rs, 1, "Starting process '%s %s %d %d %d %u'", rs.agentProgram, "localhost", w.port,
                  agentIndex, w.job, rs.traceFlags);
    try {
        // The child enters the list before it has connected, so endAgents reaps it even when the
        // accept below fails.
        w.children.push_back(os::ChildProcess::start(options));
    } catch (const std::exception& e) {
        CLASSIC_TRACE(rs, 1, "CreateProcess(...) : %d failed", errno);
        writeStderr("The backagent process could not be started !!!\n");
        return e.what();
    }
    CLASSIC_TRACE(rs, 1, "son %d has process ID %d", agentIndex, static_cast<int>(w.children.back().pid()));
    const int fd = acceptAgent(rs, w.children.back());
    if (fd < 0) return "The backagent process did not connect";
    CLASSIC_TRACE(rs, 1, "backint accepting connection on socket = %d", fd);
    // The counts rise after the connection stands, so a failed start changes neither the numbering
    // nor the number of agents that count against the limit.
    w.accepted += 1;
    w.connected += 1;
    ProcEntry p;
    p.index = agentIndex;
    p.fd = fd;
    p.host = cut(w.hostName, 320);
    w.procs.push_back(p);
    return "";
}

// Tells dropAgent whether there is work that another agent could take. Queries lie in the send
// list, backups and restores in the work list; records already running do not count. Other jobs
// give false.
bool workWaiting(RunState& rs) {
    if (rs.work.job == proto::kJobInquire)
        return std::any_of(rs.work.send.begin(), rs.work.send.end(),
                           [](const FileRecord& r) { return r.status == kQueryWaiting; });
    if (rs.work.job != proto::kJobBackup && rs.work.job != proto::kJobRestore) return false;
    FileList& list = workList(rs);
    return std::any_of(list.begin(), list.end(), [](const FileRecord& r) {
        return r.status == kBackupWaiting || r.status == kRestoreWaiting;
    });
}

// The files of a dropped agent's request count as an error message for them; the loss itself is
// said in one line, so that the retries that follow have a reason. An idle live agent takes the
// waiting files over; without one a new agent takes the lost one's place, so that a lost last
// agent does not fail files that nobody tried. Each loss costs the files of its request a retry,
// which bounds the replacements.
void dropAgent(RunState& rs, ProcEntry& p) {
    Work& w = rs.work;
    // The records are copied before the list is emptied, as they are still needed below, after the
    // entry has been closed and its session given back.
    const std::vector<FileRecord*> files = p.inFlight;
    p.inFlight.clear();
    closeProc(rs, p);
    const std::string lost = cformat("The connection to session %d was lost.", p.index);
    outMessage(rs, ZUQ9100E, lost);
    // Its request's server session is free again, for the files' retries.
    if (p.holdsSession) relServer(rs, p.server, p.mgmt);
    // The flag is cleared with the release, so the same session is not given back twice.
    p.holdsSession = false;
    if (w.job == proto::kJobDeleteBids || w.job == proto::kJobDeleteVersions) {
        // The delete it had is not known done: the run says so and fails. A delete run's backup
        // id out is the last one asked.
        std::string asked = rs.prefix;
        if (w.job == proto::kJobDeleteBids)
            for (const FileRecord& r : w.input)
                if (r.status == kRequested) asked = r.bid;
        // A delete run ends its handling here: no file is put back for a retry and no agent is
        // started in the lost one's place.
        delete_refused(rs, p.index, asked, lost);
        return;
    }
    for (FileRecord* r : files) {
        // A requested record is a query, which has its own retry path. The rest are files of a
        // backup or a restore.
        if (r->status == kRequested) {
            queryNotDone(rs, *r);
            continue;
        }
        // A record may have left the running state already, for example when the operator's stop
        // marked it failed. Then null goes along with the name instead of the record.
        const bool atWork = r->status == kBackupRunning || r->status == kRestoreRunning;
        fileNotDone(rs, atWork ? r : nullptr, r->name, p.index);
    }
    // An agent lost without a request gets no replacement. Otherwise one that ends before it takes
    // any work could be started again without limit, since no file would pay a retry for it.
    if (files.empty() || !workWaiting(rs)) return;
    // Query agents are not searched for an idle one; for them the waiting work leads straight to
    // the start of a replacement.
    const int next = w.job == proto::kJobInquire ? -1 : nextIdleProcess(rs);
    if (next >= 0) {
        if (w.job == proto::kJobBackup)
            backup_next_file(rs, next);
        else
            restore_next_file(rs, next);
        return;
    }
    // closeProc has lowered connected by now, so a loss from a full set leaves room for one: with
    // a limit of 4 the count is 3 here.
    if (w.connected >= w.agentLimit) return;
    CLASSIC_TRACE(rs, 1, "Starting an agent in place of session %d", p.index);
    // A failure is just traced, as other agents may still do the work; what is left when the loop
    // ends is failed by failLeftovers. The new agent is given its first file when its ok message
    // arrives in get_agent_msg.
    const std::string failure = startOne(rs, 0);
    if (!failure.empty()) CLASSIC_TRACE(rs, 1, "No agent in place of session %d: %s", p.index, failure);
}

// Error message, by class: 0 or -3.
int agentError(RunState& rs, int id, const proto::ErrorMsg& e) {
    CLASSIC_TRACE(rs, 1,
                  "received errormessage from id %d : rc=%d rs=%d exit=%d sys_err=%d\n\t      msg = '%s'", id,
                  e.rc, e.rs, e.exitClass, e.sysErr, e.text);
    Work& w = rs.work;
    // Classes 3, 4, 7, 8 and 9 call raise(2) and end the loop. Class 6 calls raise(1) and goes on,
    // classes 2 and 5 report and go on, and classes 0 and 1 carry storage codes that are turned
    // into text here.
    switch (e.exitClass) {
        case 0:
        case 1: {
            // These two codes suppress the error line alone; a reason in e.rs is still reported
            // below.
            if (e.rc != 157 && e.rc != 2302) {
                const std::string text = vornRcString(static_cast<int16_t>(e.rc));
                const std::string line = cformat("Vorquay error from session %d: '%s'\n", id, text.c_str());
                perfmon_send_info(rs, id, line);
                logEvent(rs, 18, vornMessageSeverity(rs, text), line, kToAll);
            }
            if (e.rs != 0) {
                const std::string text = vornRcString(static_cast<int16_t>(e.rs));
                const std::string line = cformat("Vorquay reason from session %d: '%s'\n", id, text.c_str());
                perfmon_send_info(rs, id, line);
                logEvent(rs, 18, vornMessageSeverity(rs, text), line, kToAll);
                // Reason 11 puts the decision to the operator: 0 from ask_user ends the loop, 1
                // lets the run continue. Any other reason is reported without a question.
                if (e.rs == 11) {
                    w.operatorContinue = true;
                    if (ask_user(rs, id) == 0) {
                        rs.raise(2);
                        return kEndLoop;
                    }
                } else {
                    w.operatorContinue = false;
                }
            }
            return 0;
        }
        case 2:
            perfmon_send_info(rs, id, msgText(ZUQ9200E, e.text));
            outMessage(rs, ZUQ9200E, e.text);
            return 0;
        case 3:
        case 4:
            perfmon_send_info(rs, id, msgText(ZUQ9000E, e.text));
            outMessage(rs, ZUQ9000E, e.text);
            w.operatorContinue = true;
            rs.raise(2);
            return kEndLoop;
        case 5:
            perfmon_send_info(rs, id, msgText(ZUQ9100E, e.text));
            outMessage(rs, ZUQ9100E, e.text);
            return 0;
        case 6:
            outMessage(rs, ZUQ9300W);
            rs.raise(1);
            return 0;
        case 7:
            outMessage(rs, ZUQ9400E);
            rs.raise(2);
            return kEndLoop;
        case 8:
            outMessage(rs, ZUQ9500E);
            rs.raise(2);
            return kEndLoop;
        case 9:
            outMessage(rs, ZUQ9501E);
            rs.raise(2);
            return kEndLoop;
        // An unknown class leaves no message beyond the trace line above, and the loop goes on.
        default:
            w.operatorContinue = false;
            return 0;
    }
}

}  // namespace

// Files left in flight or waiting when the loop ends: failed with one "#ERROR" line each. Queries
// left unanswered fail too, so that their files are not taken as missing.
void failLeftovers(RunState& rs) {
    // These queries were not handed to an agent yet. Those an agent had not answered are found
    // through the in-flight lists in the next loop.
    for (FileRecord& q : rs.work.send)
        if (q.status == kQueryWaiting) q.status = kFailed;
    for (ProcEntry& p : rs.work.procs)
        for (FileRecord* r : p.inFlight)
            if (r->status == kRequested) r->status = kFailed;
    if (rs.function != kBackup && rs.function != kRestore) return;
    std::vector<std::string> named;
    for (FileRecord& r : workList(rs)) {
        if (r.status != kBackupWaiting && r.status != kBackupRunning && r.status != kRestoreWaiting &&
            r.status != kRestoreRunning)
            continue;
        r.status = kFailed;
        r.eTime = static_cast<int32_t>(::time(nullptr));
        rs.raise(2);
        // Each record is marked failed, but a name gets one result line: two waiting records of
        // the same file give two failures and one "#ERROR" line.
        if (std::find(named.begin(), named.end(), r.name) != named.end()) continue;
        named.push_back(r.name);
        resultLine(rs, errorLine(r.name));
    }
}

// Binds, reads the port and listens, in that order, and stores the socket in the run state as the
// last step. Until then the state does not own it, so each failure after its creation closes it
// here before fatalError.
void open_listen_socket(RunState& rs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CLASSIC_TRACE(rs, 1, "Can not create backint socket : %s", std::strerror(errno));
        printSysError("socket", "SOCK", errno);
        fatalError(rs, __FILE__, __LINE__, "Can not create backint socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Agents run on this host and are told to connect to "localhost", so the socket takes no
    // connections from the network.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so runs side by side do not compete for a fixed
    // number. getsockname below finds out which it was.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        CLASSIC_TRACE(rs, 1, "Can't bind socket : %s", std::strerror(errno));
        ::close(fd);
        fatalError(rs, __FILE__, __LINE__, "Can't bind socket");
    }
    socklen_t len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        CLASSIC_TRACE(rs, 1, "Can't read socketname : %s", std::strerror(errno));
        printSysError("getsockname()", "SOCK", errno);
        ::close(fd);
        fatalError(rs, __FILE__, __LINE__, "Can't read socketname");
    }
    // start_agent waits for each agent's connection before it starts the next, so a short queue is
    // enough.
    if (::listen(fd, 9) != 0) {
        CLASSIC_TRACE(rs, 1, "Can't listen on socket : %s", std::strerror(errno));
        ::close(fd);
        fatalError(rs, __FILE__, __LINE__, "Can't listen on socket");
    }
    rs.work.listenFd = fd;
    // Kept in host byte order, since it is passed to the agents as a decimal argument.
    rs.work.port = ntohs(address.sin_port);
}

// Opens the listening socket at the first need and starts the agents one after another, each
// connected before the next is made. A failure here is fatal, unlike the failed replacement in
// dropAgent. A nonzero index is given to every agent started by the call and findProc returns the
// first live match, so it fits a count of 1.
void start_agent(RunState& rs, const std::string& host, int count, int job, int index) {
    Work& w = rs.work;
    CLASSIC_TRACE(rs, 1, "backint socket = %d, backint port = '%d'", w.listenFd, w.port);
    CLASSIC_TRACE(rs, 1, "Backagent parameters: hostname = '%s', anz = '%d', flag = '%d'",
                  host.empty() ? " N U L L " : host, count, job);
    // Empties the buffer before new processes are made, so that a child cannot inherit output that
    // is still unwritten.
    std::fflush(stdout);
    if (w.listenFd < 0) open_listen_socket(rs);
    // Both are set before the first start: startOne passes the job on the command line, and
    // dropAgent later holds replacements to the limit.
    w.job = job;
    w.agentLimit = count;
    for (int i = 0; i < count; ++i) {
        const std::string failure = startOne(rs, index);
        if (!failure.empty()) agentFatal(rs, __FILE__, __LINE__, failure);
    }
}

// Returns the status before the call, or -1 when no live agent has the number. A status other than
// 0 or 1 is reported and changes nothing.
int SetProc(RunState& rs, int index, int status) {
    ProcEntry* p = findProc(rs, index);
    if (!p) return -1;
    if (status != 0 && status != 1) {
        writeStderr(cformat("SetProc(): unknown status(%d).\n", status));
        return p->status;
    }
    writeStdout(cformat("Setting Process %d to %s.\n", index, status ? "running" : "idle"));
    const int previous = p->status;
    // The count moves on a real change alone: setting a running agent to running again leaves it
    // as it was.
    if (previous != status) rs.work.running += status ? 1 : -1;
    p->status = status;
    // An idle agent has no request, so its records are let go. A caller that still needs them has
    // to copy them before this call.
    if (status == 0) p->inFlight.clear();
    return previous;
}

// Returns the first idle agent in list order and does not reserve it: until SetProc marks it
// running, the next call gives the same number.
int nextIdleProcess(RunState& rs) {
    for (const ProcEntry& p : rs.work.procs)
        if (!p.dead && p.status == 0) {
            writeStdout(cformat("Next idle Process is %d.\n", p.index));
            return p.index;
        }
    return -1;
}

void printProcList(const RunState& rs) {
    // Lost agents are filtered out first, so that "next" shows NULL for the last live one even
    // when dead entries follow it in the list.
    std::vector<const ProcEntry*> live;
    for (const ProcEntry& p : rs.work.procs)
        if (!p.dead) live.push_back(&p);
    if (live.empty()) {
        writeStdout("ProcList empty.\n");
        return;
    }
    std::string t = "ProcList:\n";
    for (size_t i = 0; i < live.size(); ++i)
        t += cformat("    hostname='%s', index=%d, fd=%d, status=%d, next=%s\n", live[i]->host.c_str(),
                     live[i]->index, live[i]->fd, live[i]->status, i + 1 < live.size() ? "OK" : "NULL");
    t += ">>>>  List ended.\n";
    writeStdout(t);
}

// Handles one message at a time in the calling thread until a handler ends the loop or no agent is
// connected. loopEnded tells the two apart afterwards: it is true when a handler asked for the
// end. With no agent connected at the start, control goes straight to failLeftovers.
int wait_for_agents(RunState& rs) {
    Work& w = rs.work;
    int idle = 0, interrupted = 0;
    bool end = w.connected <= 0;
    w.loopEnded = false;
    while (!end) {
        for (os::ChildProcess& c : w.children) c.tryWait();  // agents that ended are reaped at once
        // Built anew in each round, because handling a message can close agents or start one. The
        // owners are kept as numbers and looked up again, as an entry may be gone by the time its
        // turn comes.
        std::vector<pollfd> fds;
        std::vector<int> owners;
        for (const ProcEntry& p : w.procs)
            if (!p.dead && p.fd >= 0) {
                fds.push_back({p.fd, POLLIN, 0});
                owners.push_back(p.index);
            }
        if (fds.empty()) break;
        // The timeout of one second brings the loop round even in silence, so that ended agents
        // are reaped and the trace shows the wait.
        const int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0) {
            CLASSIC_TRACE(rs, 1, "error %d from select(): '%s'.", errno, std::strerror(errno));
            if (errno == EINTR && ++interrupted >= 7) break;
            continue;
        }
        if (n == 0) {
            ++idle;
            CLASSIC_TRACE(rs, 1, "backpro waiting %d ==> time is %s", idle, clockText(0));
            continue;
        }
        // A ready socket clears the count of interrupted polls. A timeout does not, so
        // interruptions add up over quiet rounds.
        interrupted = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            ProcEntry* p = findProc(rs, owners[i]);
            // An earlier message of this round may have closed this agent. Reading a descriptor
            // that was not the one polled could block the whole loop.
            if (!p || p->fd != fds[i].fd) continue;
            CLASSIC_TRACE(rs, 1, "got a new message from socket %d.", p->fd);
            // The round is finished even after a handler has asked for the end, so messages of the
            // other agents that were ready are still taken.
            if (get_agent_msg(rs, *p) == kEndLoop) end = w.loopEnded = true;
            if (w.connected <= 0) end = true;
        }
        idle = 0;
    }
    failLeftovers(rs);
    return 0;
}

// Reads one message and acts on it. The work is driven by these replies: an agent's ok message
// brings its first request, and the message that finishes a request leads to the next. The id from
// the header goes into reports and traces, while work is handed out by the number in the process
// list.
int get_agent_msg(RunState& rs, ProcEntry& proc) {
    const proto::Received m = proto::receive_message(proc.fd);
    // Both kinds mean that the agent is gone; with -2 a message was cut off and its header is
    // traced. dropAgent deals with the agent's files, and the loop goes on with the others.
    if (m.kind == 0 || m.kind == -2) {
        if (m.kind == -2)
            CLASSIC_TRACE(rs, 1, "message typ %d from id %d with length %d dropped: agent closed",
                          m.header.type, m.header.id, m.header.length);
        dropAgent(rs, proc);
        return 0;
    }
    if (m.kind < 0) return -1;
    const int id = m.header.id;
    const int type = m.header.type;
    // A std::invalid_argument thrown inside, such as for a body that does not decode, ends in the
    // catch below: the message is traced and dropped, and the agent stays connected.
    try {
        switch (type) {
            case proto::kTextMsg:
                CLASSIC_TRACE(rs, 1, "received textmessage from id %d : '%s'", id,
                              proto::decode<proto::TextMsg>(m.body).text);
                return 0;
            case proto::kOkMsg: {
                const auto ok = proto::decode<proto::OkMsg>(m.body);
                // The versions have to be equal, not merely close, before any work is handed out.
                // The split into four parts serves the message text.
                if (ok.version != proto::kAgentVersion) {
                    const auto mine = proto::splitVersion(proto::kAgentVersion);
                    const auto theirs = proto::splitVersion(ok.version);
                    outMessage(rs, ZUQ2047E, mine[0], mine[1], mine[2], mine[3], theirs[0], theirs[1],
                               theirs[2], theirs[3]);
                    CLASSIC_TRACE(
                        rs, 1,
                        "Error: 'backpro' (%d.%d.%d.%d) and 'backagent' (%d.%d.%d.%d) are of different "
                        "version!",
                        mine[0], mine[1], mine[2], mine[3], theirs[0], theirs[1], theirs[2], theirs[3]);
                    rs.raise(2);
                    return kEndLoop;
                }
                CLASSIC_TRACE(rs, 1, "received okmessage from id %d with func %d", id, ok.job);
                // The job named in the agent's own message selects the first request. The backup
                // branch can end the loop; the others go on whatever their call does.
                switch (ok.job) {
                    case proto::kJobBackup:
                        rs.releasedServer.clear();
                        rs.releasedClass.clear();
                        return backup_next_file(rs, proc.index) == -1 ? kEndLoop : 0;
                    case proto::kJobRestore:
                        restore_next_file(rs, proc.index);
                        return 0;
                    case proto::kJobInquire:
                        query_next_file(rs, proc.index);
                        return 0;
                    case proto::kJobDeleteVersions:
                        delete_versions(rs, proc.index);
                        return 0;
                    case proto::kJobDeleteBids:
                        delete_bid(rs, proc.index);
                        return 0;
                    default:
                        CLASSIC_TRACE(rs, 1, "received message typ %d from id %d", type, id);
                        return 0;
                }
            }
            case proto::kProgressMsg: {
                const auto pr = proto::decode<proto::ProgressMsg>(m.body);
                perfmon_send_file(rs, id, pr.stream, pr.name, pr.percent, pr.copy, pr.second);
                CLASSIC_TRACE(rs, 1, "received progress from id %2d,%2d : %6.2f%%", id, pr.stream,
                              pr.percent);
                return 0;
            }
            case proto::kErrorMsg:
                return agentError(rs, id, proto::decode<proto::ErrorMsg>(m.body));
            case proto::kAgentText:
                traceLine(rs, 1, id, proto::decode<proto::TextMsg>(m.body).text);
                return 0;
            case proto::kBackupOk:
                return do_backup_ok_msg(rs, proc, proto::decode<proto::BackupOk>(m.body)) == -1 ? kEndLoop
                                                                                                : 0;
            case proto::kBackupError:
                return do_backup_error_msg(rs, proc, proto::decode<proto::BackupError>(m.body)) == -1
                           ? kEndLoop
                           : 0;
            case proto::kRestoreOk:
                return do_restore_ok_msg(rs, proc, proto::decode<proto::RestoreOk>(m.body)) == -1 ? kEndLoop
                                                                                                  : 0;
            case proto::kRestoreError:
                return do_restore_error_msg(rs, proc, proto::decode<proto::RestoreError>(m.body)) == -1
                           ? kEndLoop
                           : 0;
            // One message for each object found. The agent is still at work on its query, so
            // nothing new is asked until kQueryOk or kQueryError arrives.
            case proto::kQueried: {
                const auto q = proto::decode<proto::QueryResult>(m.body);
                CLASSIC_TRACE(
                    rs, 1,
                    "received queriedmessage from id %d :\n\t      for server '%s' for bid '%s'\n\t      "
                    "file '%s'\n\t      insdate '%s' expdate '%s'\n\t      size %5.0f",
                    id, q.server, q.bid, q.name, q.insDate, q.expDate, q.size);
                addFoundObject(rs, q.server, q.bid, q.name, q.insDate, q.expDate, q.size);
                return 0;
            }
            case proto::kQueryOk:
                CLASSIC_TRACE(rs, 1, "received query_ok_message from id %d", id);
                // Emptied before the next query goes out, so that a later loss of this agent is
                // not charged to queries it has answered.
                proc.inFlight.clear();
                query_next_file(rs, proc.index);
                return 0;
            case proto::kQueryError: {
                // The store did not answer: the query is asked again or fails, never taken as
                // "not there".
                const auto e = proto::decode<proto::ErrorTexts>(m.body);
                CLASSIC_TRACE(rs, 1, "received query_error_message from id %d for bid '%s' file '%s': '%s'",
                              id, e.texts[0], e.texts[1], e.texts[2]);
                // Copied because the list has to be empty before query_next_file gives the agent
                // new work, while these records still need their retry.
                const std::vector<FileRecord*> queried = proc.inFlight;
                proc.inFlight.clear();
                for (FileRecord* r : queried)
                    if (r->status == kRequested) queryNotDone(rs, *r);
                query_next_file(rs, proc.index);
                return 0;
            }
            // Records one deleted object. The next delete is asked for when the ok message of the
            // request arrives, not here.
            case proto::kDeleted:
            case proto::kBidDeleted: {
                const auto d = proto::decode<proto::DeletedMsg>(m.body);
                CLASSIC_TRACE(rs, 1, "received deletedmessage from id %d for bid '%s' file '%s'", id, d.bid,
                              d.name);
                addDeletedObject(rs, d.bid, d.name);
                return 0;
            }
            case proto::kDeleteOk:
                CLASSIC_TRACE(rs, 1, "received delete_ok_message from id %d", id);
                delete_versions(rs, proc.index);
                return 0;
            case proto::kDeleteError: {
                const auto e = proto::decode<proto::ErrorTexts>(m.body);
                CLASSIC_TRACE(rs, 1, "received delete_error_message from id %d for bid '%s' file '%s'", id,
                              e.texts[0], e.texts[1]);
                // The texts are the backup id, the file name and the reason; the name goes to the
                // trace alone.
                delete_refused(rs, proc.index, e.texts[0], e.texts[2]);
                return 0;
            }
            case proto::kDeleteBidOk:
                CLASSIC_TRACE(rs, 1, "received delete_bid_ok_message from id %d", id);
                delete_bid(rs, proc.index);
                return 0;
            default:
                CLASSIC_TRACE(rs, 1, "received message typ %d from id %d (len=%d)", type, id,
                              m.header.length);
                return 0;
        }
    } catch (const std::invalid_argument&) {
        CLASSIC_TRACE(rs, 1, "received message typ %d from id %d (len=%d)", type, id, m.header.length);
        return 0;
    }
}

// Returns 0 when the agent was stopped or the list is empty, 1 when no live agent has the number.
// The process is not waited for here: it stays among the children until the wait loop or endAgents
// reaps it.
int stop_agents(RunState& rs, int index) {
    Work& w = rs.work;
    if (w.procs.empty()) return 0;
    auto it = std::find_if(w.procs.begin(), w.procs.end(),
                           [&](const ProcEntry& p) { return p.index == index && !p.dead; });
    if (it == w.procs.end()) return 1;
    CLASSIC_TRACE(rs, 1, "Backpro: send_stop_msg to proc %d", index);
    // Has to come before closeProc, which sets the descriptor to -1. The entry is erased last, and
    // a pointer to it must not be used afterwards.
    proto::send_stop_msg(it->fd);
    closeProc(rs, *it);
    w.procs.erase(it);
    perfmon_send_agentstop(rs, index);
    return 0;
}

// Returns 1 to continue and 0 to stop. A batch run has nobody to ask and continues, and after one
// stop no further session asks again.
int ask_user(RunState& rs, int session) {
    Work& w = rs.work;
    if (rs.batch != 0 || w.operatorStop) return 1;
    const std::string cont = msgText(ZUQ0104I), stop = msgText(ZUQ0105I);
    outMessage(rs, ZUQ0101I, session);
    CLASSIC_TRACE(rs, 1, "Asking user for response.");
    for (;;) {
        char buffer[256];
        std::string reply;
        if (!std::fgets(buffer, sizeof buffer, stdin)) {
            // The end of the input counts as a stop; taken as a wrong reply it would repeat the
            // question for ever.
            reply = stop;  // no more input
        } else {
            // The reply must equal one of the two message texts exactly, so the line end is
            // removed before the comparison.
            reply = cut(buffer, 83);
            while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        }
        if (reply == cont) {
            outMessage(rs, ZUQ0102I, reply);
            CLASSIC_TRACE(rs, 1, "User response was '%s'.", reply);
            return 1;
        }
        if (reply == stop) {
            w.operatorStop = true;
            outMessage(rs, ZUQ0102I, reply);
            CLASSIC_TRACE(rs, 1, "User response was '%s'.", reply);
            CLASSIC_TRACE(rs, 1, "Setting all files to FAIL.");
            // The files get their status and result line at once. failLeftovers, which runs when
            // the loop ends, finds them failed already and prints no second line.
            if (rs.function == kBackup || rs.function == kRestore)
                for (FileRecord& r : workList(rs))
                    if (r.status == kBackupWaiting || r.status == kBackupRunning ||
                        r.status == kRestoreWaiting || r.status == kRestoreRunning) {
                        r.status = kFailed;
                        r.eTime = static_cast<int32_t>(::time(nullptr));
                        resultLine(rs, errorLine(r.name));
                    }
            return 0;
        }
        // Any other reply, an empty one included, is answered with a warning, and the next line is
        // read.
        outMessage(rs, ZUQ0103W, reply);
    }
}

// Closes the connections first, so that the agents can notice the end and leave by themselves, and
// then waits for the processes. No stop message is sent on this path.
void endAgents(RunState& rs) {
    Work& w = rs.work;
    for (ProcEntry& p : w.procs) closeProc(rs, p);
    w.procs.clear();
    if (w.listenFd >= 0) ::close(w.listenFd);
    // With -1 in place, a later start_agent opens a new listening socket.
    w.listenFd = -1;
    // The ten seconds are shared by all children, not given to each. If the first uses them up and
    // is killed, the next gets one look and is killed too when it still runs.
    const auto start = std::chrono::steady_clock::now();
    for (os::ChildProcess& c : w.children) {
        while (!c.tryWait()) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(10)) {
                c.signal(SIGKILL);
                // A killed process still has to be waited for, or it would remain as a zombie.
                c.wait();
                break;
            }
            ::usleep(10000);
        }
    }
    // Dropped after the loop, when each child has been reaped either by tryWait or by wait.
    w.children.clear();
}

}  // namespace kvz::classic
