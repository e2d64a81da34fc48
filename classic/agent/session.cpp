/*
 * Keeps the one storage session in the shared agent state, where the handle is 0 while nothing is
 * open. InitSession reuses a live handle for the same server or ends the old one before it signs
 * on, so query_fs and registerFileSpaces, which take the handle from the state, need it to have
 * run first. Failed calls go out through sendError, and noteAnswer leaves beside the handle what
 * the refusal means. storeRetried reads that note after a unit of work and decides whether to sign
 * on again and repeat it.
 */
#include "classic/agent/session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classic/agent/agent-state.h"
#include "classic/agent/layout.h"
#include "classic/agent/numbers.h"
#include "platform/os/clock.h"

namespace kvz::classic::agent {

namespace {
// A negative value means no override: InitSession then sleeps its own waitSeconds between tries. A
// value of 0 skips the sleep.
int retryWaitOverride = -1;
}

void setRetryWaitForTests(int seconds) {
    retryWaitOverride = seconds;
}

// For server "A", agent id 3 and trace level 301 the result is "-SERVERNAME=A -COMPRESSALWAYS=YES
// -TRACEFILE=backagent_3.vorn_trace". An empty or default server name leaves the first option out,
// and the string then starts with a space.
std::string sessionOptions(const std::string& server) {
    std::string opts;
    if (!server.empty() && server.substr(0, 64) != "DEFAULT_VORN_SERVER") opts = "-SERVERNAME=" + server;
    opts += " -COMPRESSALWAYS=YES";
    if (state().traceLevel >= 301) opts += format(" -TRACEFILE=backagent_%d.vorn_trace", state().id);
    return opts;
}

int16_t InitSession(const std::string& server, const std::string& node, const std::string& password,
                    int retries, int waitSeconds) {
    AgentState& s = state();
    // The server name alone decides on reuse: a call with another node or password for the same
    // server keeps the open session.
    if (s.handle != 0 && s.server == server) {
        AGENT_TRACE(11, "Session is already started with VORN server: %s.", server.c_str());
        return 0;
    }
    // The name is stored before the sign-on has succeeded. EndSession sets the handle to 0, so
    // after a failure the reuse test above does not match.
    s.server = server;
    EndSession();
    const char* config = std::getenv("VLQI_CONFIG");
    if (config == nullptr) {
        sendError(0, kBackintError, 0, "Error: You have to set the VLQI_CONFIG env. variable.");
        return 2;
    }
    // The directory part of the variable, split at either delimiter.
    std::string dir = config;
    // "/opt/x/agent.cfg" gives "/opt/x" and, for server "A", the option file "/opt/x/A.opt". A
    // value without a delimiter gives ".", the current directory.
    const size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? std::string(".") : dir.substr(0, cut);
    const std::string optFile = dir + "/" + server + ".opt";
    const std::string opts = sessionOptions(server);
    int16_t rc = 0;
    bool signedOn = false;  // the last try signed on, its session query was refused
    if (s.handle == 0) {
        AGENT_TRACE(51, "calling vlqInit() '%s'", opts.c_str());
        AGENT_TRACE(301, "with password: '%s'", "");
        AGENT_TRACE(151, "Client Option File: '%s'.", optFile.c_str());
        AGENT_TRACE(151, "Client Options: '%s'.", opts.c_str());
        const vlqApiVersion version{4, 2, 1};
        for (int attempt = 0; attempt <= retries; ++attempt) {
            rc = vlqInit(&s.handle, &version, node.c_str(), "", password.c_str(), "WinNT", optFile.c_str(),
                         opts.c_str());
            signedOn = rc == 0;
            if (signedOn) {
                s.sessInfo = vlqSessInfo{};
                s.sessInfo.stVersion = 2;
                rc = vlqQuerySessInfo(s.handle, &s.sessInfo);
                if (rc == 0) break;
                // The sign-on worked but its query did not, so this handle is given back before
                // the next vlqInit overwrites it.
                vlqTerminate(s.handle);
                s.sessInfo = vlqSessInfo{};
            }
            s.handle = 0;
            if (rc == -50)
                AGENT_TRACE(1, "TCP/IP FAILURE for server '%s' -> %d. retry", server.c_str(), attempt + 1);
            else
                AGENT_TRACE(1, "FAILURE (rc=%d) for server '%s' -> %d. retry", rc, server.c_str(),
                            attempt + 1);
            if (OKR_Vorn::storeAnswer(OKR_Vorn::StoreCall::Open, rc) == OKR_Vorn::StoreAnswer::Lasting) break;
            // Leaves before the sleep, so the wait falls between tries: retries = 2 makes up to
            // three tries and at most two sleeps.
            if (attempt == retries) break;
            const int wait = retryWaitOverride >= 0 ? retryWaitOverride : waitSeconds;
            if (wait > 0) kvz::clock().sleepFor(std::chrono::seconds(wait));
        }
    }
    // Its own tries used, the code is judged as any call's: a wrong password lasts.
    if (rc != 0) noteAnswer(OKR_Vorn::StoreCall::Other, rc);
    // signedOn tells which of the two calls produced rc. It is tested before code 52, so a 52 from
    // the session query is reported as a failed query and not as an expired password.
    if (rc != 0 && signedOn) {
        sendError(rc, kStorageError, 0, "Error in vlqQuerySessInfo.");
        EndSession();
        return rc;
    }
    // The failed try has already set the handle to 0, so there is no session to end on this path.
    if (rc == 52) {
        sendError(52, kBackintError, 0, "*** Password expired. Select Change Password.");
        return 52;
    }
    if (rc != 0) {
        sendError(rc, kStorageError, 0, "*** error in vlqInit. Init failed: ");
        EndSession();
        return rc;
    }
    AGENT_TRACE(201, "Handle on return = %lu", static_cast<unsigned long>(s.handle));
    if (s.handle == 0) {
        sendError(0, kBackintError, 0, "You must signon before performing this action.");
        return 0;
    }
    return 0;
}

// A call that goes leaves an earlier note standing, so a success after a refusal does not hide the
// refusal. storeRetried resets the note before each run of the unit.
void noteAnswer(OKR_Vorn::StoreCall call, int16_t rc, bool first_answer) {
    const OKR_Vorn::StoreAnswer answer = OKR_Vorn::storeAnswer(call, rc, first_answer);
    if (answer != OKR_Vorn::StoreAnswer::Goes) state().answer = answer;
}

// May be called with no session open, as a zero handle skips vlqTerminate. The state is cleared
// whatever vlqTerminate answers.
int EndSession() {
    AgentState& s = state();
    if (s.handle != 0) vlqTerminate(s.handle);
    s.handle = 0;
    s.sessInfo = vlqSessInfo{};
    return 0;
}

int16_t checkEnd(int16_t rc, const char* call) {
    if (rc == 0) return 0;
    // A restore's files reach their names only after the end of its get, so a refused end is asked
    // again like any other call of the read.
    if (std::strcmp(call, "vlqEndQuery") == 0)
        noteAnswer(OKR_Vorn::StoreCall::QueryEnd, rc);
    else if (std::strcmp(call, "vlqEndGetData") == 0 || std::strcmp(call, "vlqEndGetObj") == 0)
        noteAnswer(OKR_Vorn::StoreCall::Read, rc);
    // EndSession does not touch the answer noted above, so the decision to repeat the unit
    // outlives the session.
    sendError(rc, kStorageError, 0, format("*** %s failed.", call));
    AGENT_TRACE(11, "Session ended after the failed %s.", call);
    EndSession();
    return rc;
}

void vorn_rc_text(int16_t rc) {
    std::vector<char> buf(1025, '\0');
    vlqRCMsg(1, rc, buf.data());
    std::printf("%s\n", buf.data());
}

const char* vorn_rc_string(int16_t rc) {
    // Each call overwrites this buffer: copy the text before asking for the next code.
    static char buf[1025];
    buf[0] = '\0';
    vlqRCMsg(1, rc, buf);
    return buf;
}

// Looks the file space up by its exact name and computes new figures from the stored ones; nothing
// is written back to the server. With occupancy 100, capacity 500 and size 20, action 5 gives 120
// and 520, action 6 gives 80 and 480, and action 7 sets both to 0. When a match is found the
// result is the code of vlqEndQuery, otherwise the code that ended the search.
int16_t query_fs(const std::string& name, double size, double* occupancy, double* capacity, int action) {
    AGENT_TRACE(201, "Calling query_fs() with: fsName = %s, size = %.1f, occup = %.1f, capac = %.1f",
                name.c_str(), size, *occupancy, *capacity);
    const uint32_t h = state().handle;
    vlqQryFSData q{1, name.c_str()};
    int16_t rc = vlqBeginQuery(h, qtFilespace, &q);
    if (rc != 0) {
        sendError(rc, kStorageError, 0, "*** vlqBeginQuery failed.");
        AGENT_TRACE(11, "VLQ API call failed stopping execution.");
        return rc;
    }
    vlqFSResp resp{};
    for (;;) {
        // Cleared for each object, so no field of the previous one is left over; the structure
        // version has to be set again before the call.
        resp = vlqFSResp{};
        resp.stVersion = 3;
        vlqDataBlk blk{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};
        rc = vlqGetNextQObj(h, &blk);
        if (rc != 2200) break;
        if (name != resp.fsName) continue;
        const double occ = Int64AsDouble(resp.occupancy.hi, resp.occupancy.lo);
        const double cap = Int64AsDouble(resp.capacity.hi, resp.capacity.lo);
        switch (action) {
            case 5:
                *occupancy = occ + size, *capacity = cap + size;
                break;
            case 6:
                *occupancy = occ - size, *capacity = cap - size;
                break;
            case 7:
                *occupancy = 0, *capacity = 0;
                break;
            default:
                std::printf("wrong type\n");
        }
        rc = vlqEndQuery(h);
        AGENT_TRACE(201, "query_fs() done");
        return rc;
    }
    if (rc == 2) AGENT_TRACE(201, "File space not found.");
    if (rc != 0 && rc != 2 && rc != 121) sendError(rc, kStorageError, 0, "*** vlqGetNextQObj failed.");
    if (rc == 124) {
        AGENT_TRACE(11, "Specified file space was not found.");
        sendError(rc, kStorageError, 0, "Specified file space was not found.");
    }
    // The query is ended on this path too, but its code is dropped so that the caller gets the one
    // that stopped the search.
    vlqEndQuery(h);
    return rc;
}

void set_fs_info_sample(vlqUpdFSData* upd) {
    static const char text[] = "Sample API FS Info";
    std::memcpy(upd->fsAttr.fsInfo, text, sizeof text);
    // sizeof counts the terminating null as well, so the length is 19 for 18 visible characters.
    upd->fsAttr.fsInfoLength = sizeof text;
}

int update_fs_hook(uint32_t, int) {
    return 0;
}

int16_t registerFileSpaces() {
    // Stops at the first refusal, so kind 2 is not tried when kind 1 fails. A space that is
    // registered already counts as done, which lets this run again on a later session.
    for (int kind : {1, 2}) {
        FsRegistration reg;
        init_fs_registration(&reg, kind);
        const int16_t rc = vlqRegisterFS(state().handle, &reg.data);
        if (rc != 0 && rc != VLQ_RC_FS_ALREADY_REGED) {
            sendError(rc, kStorageError, 0, "*** vlqRegisterFS failed.");
            return rc;
        }
    }
    return 0;
}

}  // namespace kvz::classic::agent
