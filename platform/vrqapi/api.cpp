// The exported functions: argument checks, the session table, fault
// injection, and the translation of every failure into a return code.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/vrqapi/fault-rules.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/password-hash.h"
#include "platform/vrqapi/return-codes.h"
#include "platform/vrqapi/session-support.h"
#include "platform/vrqapi/session.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

// Process-wide state of the API: the set-up values and the open sessions.
// Created on first use and never destroyed, so that a late call from another
// thread at process exit finds it.
struct Registry {
    // Guards the fields below. It is released before a session's own mutex is taken, so a long
    // call on one session does not keep others from finding theirs.
    std::mutex mutex;
    std::string configFile;  // default option file from vlqSetUp
    std::string errorLog;    // local error log location from vlqSetUp
    // Starts at 1 because 0 stands for no session: vlqInit leaves 0 in the handle when it fails,
    // and messageOf skips the lookup for it.
    uint32_t nextHandle = 1;
    // Shared pointers, so that a session removed by vlqTerminate lives on until the calls that
    // already looked it up have returned.
    std::map<uint32_t, std::shared_ptr<Session>> sessions;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Hands out a reference of its own, so the table lock can end here while the session stays alive.
// An unknown handle throws, so callers must run inside guarded or catch it themselves.
std::shared_ptr<Session> lookup(uint32_t handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(handle);
    if (it == r.sessions.end()) fail(VLQ_RC_INVALID_HANDLE, "session handle " + std::to_string(handle));
    return it->second;
}

// A value given to vlqSetUp wins over the environment. An unset variable and an empty one both
// give an empty string.
std::string envOr(const std::string& set, const char* var) {
    if (!set.empty()) return set;
    const char* v = std::getenv(var);
    return v ? v : "";
}

// Turns a location into a file name. A trailing slash means a folder, whether or not it exists. If
// /tmp/a is an existing folder the result is /tmp/a/vlqierror.log; if it is a plain file or
// absent, /tmp/a itself becomes the log file.
std::string errorLogFile(const std::string& location) {
    if (location.empty()) return {};
    if (location.back() == '/') return location + "vlqierror.log";
    if (::access(location.c_str(), F_OK) == 0) {
        // A path ending in /. resolves only for a folder, which tells a folder from a plain file.
        std::string probe = location + "/.";
        if (::access(probe.c_str(), F_OK) == 0) return location + "/vlqierror.log";
    }
    return location;
}

// The last failure of this thread's calls, for vlqRCMsg without a session.
thread_local Failure lastFailure;

// Runs the body of an exported function and turns what it throws into a return code. Only thrown
// failures are recorded here: a code that f returns, success included, leaves lastFailure as it
// was.
template <typename F>
int16_t guarded(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        lastFailure = Failure{e.rc, e.reason, e.detail};
        return e.rc;
    } catch (const std::bad_alloc&) {
        // The detail stays empty, so that recording the failure asks for no more memory.
        lastFailure = Failure{VLQ_RC_NO_MEMORY, 0, {}};
        return VLQ_RC_NO_MEMORY;
    } catch (...) {
        lastFailure = Failure{VLQ_RC_STORE_ERROR, 0, "unexpected failure"};
        return VLQ_RC_STORE_ERROR;
    }
}

// Runs f on the session under its lock; its failures are the session's.
template <typename F>
int16_t onSession(uint32_t handle, F&& f) {
    return guarded([&]() -> int16_t {
        // Declared before the lock and so released after it: if this is the last reference, the
        // mutex is unlocked before the session that owns it is destroyed.
        std::shared_ptr<Session> s = lookup(handle);
        std::lock_guard lock(s->mutex);
        try {
            int16_t rc = f(*s);
            // Session methods may also report a failure by returning a code. When the session
            // holds the cause of that code, it is copied to the thread, so that vlqRCMsg can
            // explain it without a handle.
            if (rc != VLQ_RC_OK && s->lastFailure().describes(rc)) lastFailure = s->lastFailure();
            return rc;
        } catch (const Error& e) {
            // Noted while the session is still locked, then rethrown so that guarded records the
            // same failure for the thread and returns its code.
            s->noteFailure(Failure{e.rc, e.reason, e.detail});
            throw;
        }
    });
}

// The text of a code, with the cause when it is the session's (else this
// thread's) last failure.
std::string messageOf(uint32_t handle, int16_t rc) {
    std::optional<Failure> f;
    if (handle != 0) {
        try {
            std::shared_ptr<Session> s = lookup(handle);
            std::lock_guard lock(s->mutex);
            if (s->lastFailure().describes(rc)) f = s->lastFailure();
        } catch (...) {
            // No session: only the thread's failure can tell.
        }
    }
    // Also reached with a valid handle, when the session's last failure does not fit the code.
    if (!f && lastFailure.describes(rc)) f = lastFailure;
    if (!f) return rcMessage(rc);
    // The recorded failure may describe a code other than its own. The text is then made for the
    // code asked about, keeping the detail but dropping the reason.
    return failureText(rc == f->rc ? *f : Failure{rc, 0, f->detail});
}

// Stands ahead of the argument checks, so a rule also acts on calls with bad arguments. It ends
// the call only if the rule has no accept, reason or kill; otherwise the call goes on as usual.
// The code is returned outside guarded, so lastFailure does not change.
#define VRQ_FAULT(name)             \
    auto fault_ = faultCheck(name); \
    if (fault_ && !fault_->accept && !fault_->reason && !fault_->kill) return fault_->code

std::string hostNode() {
    // Zero-filled, with the last byte held back from gethostname, so the name is terminated even
    // when it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
    return upperName(host);
}

}  // namespace
}  // namespace vrq

using namespace vrq;

int16_t vlqSetUp(uint8_t mtFlag, const vlqEnvSetUp* envP) {
    VRQ_FAULT("vlqSetUp");
    (void)mtFlag;
    return guarded([&]() -> int16_t {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // A null pointer is accepted and leaves the earlier values in place.
        if (envP) {
            if (envP->stVersion != 3) fail(VLQ_RC_WRONG_VERSION);
            // A field filled to its last byte has no terminator, so the length is bounded by the
            // field's size.
            r.configFile.assign(envP->configFile, strnlen(envP->configFile, sizeof envP->configFile));
            r.errorLog.assign(envP->errorLog, strnlen(envP->errorLog, sizeof envP->errorLog));
        }
        return VLQ_RC_OK;
    });
}

int16_t vlqCleanUp(uint8_t mtFlag) {
    VRQ_FAULT("vlqCleanUp");
    (void)mtFlag;
    return guarded([&]() -> int16_t {
        // Drops only the set-up defaults. Open sessions stay in the table until vlqTerminate
        // removes them.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.configFile.clear();
        r.errorLog.clear();
        return VLQ_RC_OK;
    });
}

int16_t vlqQueryApiVersion(vlqApiVersion* v) {
    VRQ_FAULT("vlqQueryApiVersion");
    if (!v) return VLQ_RC_NULL_ARGUMENT;
    v->version = VLQ_API_VERSION;
    v->release = VLQ_API_RELEASE;
    v->level = VLQ_API_LEVEL;
    return VLQ_RC_OK;
}

int16_t vlqQueryApiVersionEx(vlqApiVersionEx* v) {
    VRQ_FAULT("vlqQueryApiVersionEx");
    if (!v) return VLQ_RC_NULL_ARGUMENT;
    // Clears the whole structure, so that whatever is not set below reads as zero.
    std::memset(v, 0, sizeof *v);
    v->stVersion = 1;
    v->version = VLQ_API_VERSION;
    v->release = VLQ_API_RELEASE;
    v->level = VLQ_API_LEVEL;
    v->subLevel = VLQ_API_SUBLEVEL;
    return VLQ_RC_OK;
}

int16_t vlqInit(uint32_t* handleP, const vlqApiVersion* appVersionP, const char* node, const char* owner,
                const char* password, const char* appType, const char* configFile, const char* options) {
    // Done before the fault check, so that an injected failure leaves 0 in the handle too.
    if (handleP) *handleP = 0;
    VRQ_FAULT("vlqInit");
    return guarded([&]() -> int16_t {
        if (!handleP || !appVersionP) fail(VLQ_RC_NULL_ARGUMENT);
        const vlqApiVersion& v = *appVersionP;
        // Packs the three numbers so that one comparison orders them by version, then release,
        // then level. For example 1.9.9 packs to 0x100090009 and 2.0.0 to 0x200000000, which is
        // greater. Release and level must each fit in 16 bits.
        uint64_t app = (uint64_t{v.version} << 32) | (uint64_t{v.release} << 16) | v.level;
        uint64_t ours = (uint64_t{VLQ_API_VERSION} << 32) | (uint64_t{VLQ_API_RELEASE} << 16) | VLQ_API_LEVEL;
        if (app > ours) fail(VLQ_RC_WRONG_VERSION, "application version newer than the API");
        Options opts = parseOptions(options);
        // Copied under the lock, so that reading the option file and opening the store below do
        // not hold up other calls.
        std::string defaultConfig, errorLog;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            defaultConfig = r.configFile;
            errorLog = r.errorLog;
        }
        // The caller's argument comes first, then the file from vlqSetUp, then VLQI_CONFIG. An
        // empty argument counts as not given.
        std::string optFile =
            (configFile && *configFile) ? std::string(configFile) : envOr(defaultConfig, "VLQI_CONFIG");
        if (optFile.empty()) fail(VLQ_RC_OPTFILE_NOT_FOUND, "no option file");
        Stanza stanza = pickStanza(readOptionFile(optFile), opts.server);
        if (stanza.storeDir.empty()) fail(VLQ_RC_STORE_NOT_FOUND, "stanza without STOREDIR");
        auto store = std::make_unique<Store>(stanza.storeDir);

        // Reads one character more than allowed, so that a name that is too long is refused below
        // instead of being cut to another node's name.
        std::string nodeName =
            node ? upperName(std::string(node, strnlen(node, VLQ_MAX_NODE_LENGTH + 1))) : hostNode();
        if (nodeName.empty() || nodeName.size() > VLQ_MAX_NODE_LENGTH) fail(VLQ_RC_UNKNOWN_NODE);
        Statement q = store->catalog().prepare(
            "SELECT id, pw_hash, pw_expired, archive_delete FROM nodes WHERE name = ?1");
        q.bind(1, nodeName);
        if (!q.step()) fail(VLQ_RC_UNKNOWN_NODE, "node " + nodeName);
        int64_t nodeId = q.i64(0);
        std::string hash = q.text(1);
        bool expired = q.i64(2) != 0, archiveDelete = q.i64(3) != 0;
        // The row's values are copied out above, since a reset ends access to them. It also ends
        // the read on the catalog before the password check.
        q.reset();
        // A null password is checked as an empty one. Expiry is tested only after the password
        // matched, so a wrong password gives VLQ_RC_AUTH_FAILURE even when the stored one has
        // expired.
        if (!verifyPassword(
                hash, password ? std::string_view(password, strnlen(password, 4096)) : std::string_view()))
            fail(VLQ_RC_AUTH_FAILURE);
        if (expired) fail(VLQ_RC_PASSWORD_EXPIRED);

        SignOn so;
        so.node = nodeName;
        // Unlike the node name, an owner or application type that is too long is cut without an
        // error.
        so.owner = owner ? std::string(owner, strnlen(owner, VLQ_MAX_OWNER_LENGTH)) : std::string();
        so.appType = appType ? std::string(appType, strnlen(appType, 16)) : std::string();
        so.optionFile = optFile;
        so.errorLog = errorLogFile(envOr(errorLog, "VLQI_LOG"));
        // The session takes over the store here; on an earlier failure the local pointer closes
        // it.
        auto session = std::make_shared<Session>(std::move(store), nodeId, archiveDelete, std::move(so));
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        uint32_t h = r.nextHandle++;
        // The counter wraps after 4294967295. Handle 0 is then skipped, because it means no
        // session.
        if (r.nextHandle == 0) r.nextHandle = 1;
        r.sessions[h] = std::move(session);
        *handleP = h;
        return VLQ_RC_OK;
    });
}

int16_t vlqTerminate(uint32_t handle) {
    VRQ_FAULT("vlqTerminate");
    return guarded([&]() -> int16_t {
        std::shared_ptr<Session> s;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            auto it = r.sessions.find(handle);
            if (it == r.sessions.end()) fail(VLQ_RC_INVALID_HANDLE);
            // Taken out of the table first, so that later calls get VLQ_RC_INVALID_HANDLE while
            // this one finishes the closing.
            s = std::move(it->second);
            r.sessions.erase(it);
        }
        // Waits for a call still running on the session. The table lock is already free, so other
        // sessions go on meanwhile.
        std::lock_guard lock(s->mutex);
        s->closeAll();
        return VLQ_RC_OK;
    });
}

int16_t vlqQuerySessInfo(uint32_t handle, vlqSessInfo* infoP) {
    VRQ_FAULT("vlqQuerySessInfo");
    if (!infoP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.sessionInfo(*infoP);
        return VLQ_RC_OK;
    });
}

int16_t vlqRCMsg(uint32_t handle, int16_t rc, char* msg) {
    // Texts need no session; callers pass 0 or 1 without one.
    VRQ_FAULT("vlqRCMsg");
    if (!msg) return VLQ_RC_NULL_BUFFER;
    std::string text = messageOf(handle, rc);
    // The caller's buffer needs VLQ_MAX_RCMSG_LENGTH + 1 bytes: a longer text is cut to the limit
    // and the zero follows it.
    size_t n = std::min<size_t>(text.size(), VLQ_MAX_RCMSG_LENGTH);
    std::memcpy(msg, text.data(), n);
    msg[n] = '\0';
    // The buffer is filled even for an unknown code; only the result tells the caller that the
    // code has no text.
    return rcText(rc) ? VLQ_RC_OK : VLQ_RC_INVALID_RC;
}

int16_t vlqLogEvent(uint32_t handle, const vlqLogInfo* logInfoP) {
    VRQ_FAULT("vlqLogEvent");
    if (!logInfoP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        // This older form has no severity or message id, so it logs as information with an empty
        // id.
        s.logEvent(logInfoP->message, logInfoP->logType, VLQ_SEV_INFO, "");
        return VLQ_RC_OK;
    });
}

int16_t vlqLogEventEx(uint32_t handle, const vlqLogEventExIn* inP, vlqLogEventExOut* outP) {
    VRQ_FAULT("vlqLogEventEx");
    if (!inP || !outP) return VLQ_RC_NULL_ARGUMENT;
    if (inP->stVersion != 2 || outP->stVersion != 1) return VLQ_RC_WRONG_VERSION;
    return onSession(handle, [&](Session& s) -> int16_t {
        std::string id(inP->appMsgID, strnlen(inP->appMsgID, sizeof inP->appMsgID));
        s.logEvent(inP->message, inP->logType, inP->severity, id);
        outP->reserved1 = 0;
        return VLQ_RC_OK;
    });
}

int16_t vlqRegisterFS(uint32_t handle, const vlqRegFSData* regP) {
    VRQ_FAULT("vlqRegisterFS");
    if (!regP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.registerFS(*regP);
        return VLQ_RC_OK;
    });
}

int16_t vlqUpdateFS(uint32_t handle, const char* fsName, const vlqUpdFSData* updP, uint32_t action) {
    VRQ_FAULT("vlqUpdateFS");
    if (!fsName || !updP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.updateFS(fsName, *updP, action);
        return VLQ_RC_OK;
    });
}

int16_t vlqBindMC(uint32_t handle, const vlqObjName* objNameP, uint32_t sendType, vlqMcBindKey* keyP) {
    VRQ_FAULT("vlqBindMC");
    if (!objNameP || !keyP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.bindMC(*objNameP, sendType, *keyP);
        return VLQ_RC_OK;
    });
}

int16_t vlqBeginQuery(uint32_t handle, uint32_t queryType, const void* queryBufferP) {
    VRQ_FAULT("vlqBeginQuery");
    if (!queryBufferP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.beginQuery(queryType, queryBufferP);
        return VLQ_RC_OK;
    });
}

int16_t vlqGetNextQObj(uint32_t handle, vlqDataBlk* dataBlkP) {
    VRQ_FAULT("vlqGetNextQObj");
    if (!dataBlkP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t { return s.nextQueryObject(*dataBlkP); });
}

int16_t vlqEndQuery(uint32_t handle) {
    VRQ_FAULT("vlqEndQuery");
    return onSession(handle, [&](Session& s) -> int16_t {
        s.endQuery();
        return VLQ_RC_OK;
    });
}

int16_t vlqBeginTxn(uint32_t handle) {
    VRQ_FAULT("vlqBeginTxn");
    return onSession(handle, [&](Session& s) -> int16_t {
        s.beginTxn();
        return VLQ_RC_OK;
    });
}

namespace {

// vlqEndTxn and vlqEndTxnEx: the ids of a commit's objects into `stored` when it is given.
int16_t endTxn(uint32_t handle, uint8_t vote, uint16_t& reason, std::vector<int64_t>* stored) {
    // Both entry points check under the name vlqEndTxn, so one rule covers them. The check runs
    // before the session lookup, but its result is applied under the session lock.
    auto fault = faultCheck("vlqEndTxn");
    return onSession(handle, [&](Session& s) -> int16_t {
        // A rule with kill set is not handled here but goes on to the session's endTxn, as does
        // one with neither a reason nor a failing code.
        if (fault && !fault->kill && (fault->reason || fault->code != VLQ_RC_OK)) {
            // A failed end ends the transaction, as a server's does: nothing of it is stored and
            // the session may begin the next one.
            s.abortTxn();
            // A reason takes precedence over the rule's code: with reason 5 the caller gets
            // VLQ_RC_CHECK_REASON_CODE and finds 5 in the reason field.
            if (fault->reason) {
                reason = *fault->reason;
                return VLQ_RC_CHECK_REASON_CODE;
            }
            return fault->code;
        }
        return s.endTxn(vote, reason, fault, stored);
    });
}

}  // namespace

int16_t vlqEndTxn(uint32_t handle, uint8_t vote, uint16_t* reasonP) {
    if (reasonP) *reasonP = 0;
    if (!reasonP) {
        // The result is dropped, but the call still passes through faultCheck once, as it does on
        // the normal path.
        faultCheck("vlqEndTxn");
        return VLQ_RC_NULL_ARGUMENT;
    }
    return endTxn(handle, vote, *reasonP, nullptr);
}

int16_t vlqEndTxnEx(uint32_t handle, const vlqEndTxnExIn* inP, vlqEndTxnExOut* outP) {
    if (outP) {
        outP->reason = 0;
        outP->numObjId = 0;
    }
    // A null id array is allowed only when maxObjId is 0, that is, when the caller wants just the
    // count.
    if (!inP || !outP || (inP->maxObjId > 0 && !inP->objIdP)) {
        faultCheck("vlqEndTxn");
        return VLQ_RC_NULL_ARGUMENT;
    }
    std::vector<int64_t> stored;
    const int16_t rc = endTxn(handle, inP->vote, outP->reason, &stored);
    if (rc != VLQ_RC_OK) return rc;
    // Gives the full number of objects even if the array is smaller. With 5 stored and maxObjId 3,
    // numObjId is 5 and three ids are written.
    outP->numObjId = static_cast<uint32_t>(stored.size());
    for (size_t i = 0; i < stored.size() && i < inP->maxObjId; ++i)
        inP->objIdP[i] = vrq::detail::toU64(static_cast<uint64_t>(stored[i]));
    return rc;
}

int16_t vlqSendObj(uint32_t handle, uint32_t sendType, const void* sendBuffP, const vlqObjName* objNameP,
                   const vlqObjAttr* attrP, vlqDataBlk* dataBlkP) {
    VRQ_FAULT("vlqSendObj");
    if (!objNameP || !attrP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        // Throws on failure, so no data is sent for an object that was not begun. The optional
        // first block then decides the result.
        s.sendObj(sendType, sendBuffP, *objNameP, *attrP);
        return dataBlkP ? s.sendData(*dataBlkP, std::nullopt) : VLQ_RC_OK;
    });
}

int16_t vlqSendData(uint32_t handle, vlqDataBlk* dataBlkP) {
    // Does not use VRQ_FAULT, because a rule here must also mark the transaction as refused or let
    // a part of the data through first.
    auto fault = faultCheck("vlqSendData");
    if (!dataBlkP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        if (fault && !fault->accept) {
            // An injected code is a refusal of the server: the transaction ends in 2302.
            dataBlkP->numBytes = 0;
            if (fault->code != VLQ_RC_OK)
                s.refuse(static_cast<uint16_t>(fault->code), "refused by a fault rule");
            return fault->code;
        }
        // The send runs first with the rule's accept value, and the injected code follows only if
        // it succeeded. A real failure of the send is returned instead of the injected one.
        int16_t rc = s.sendData(*dataBlkP, fault ? fault->accept : std::nullopt);
        if (rc == VLQ_RC_OK && fault && fault->code != VLQ_RC_OK) {
            s.refuse(static_cast<uint16_t>(fault->code), "refused by a fault rule");
            return fault->code;
        }
        return rc;
    });
}

int16_t vlqEndSendObj(uint32_t handle) {
    VRQ_FAULT("vlqEndSendObj");
    return onSession(handle, [&](Session& s) -> int16_t { return s.endSendObj(); });
}

int16_t vlqDeleteObj(uint32_t handle, uint32_t delType, vlqDelArchive delInfo) {
    VRQ_FAULT("vlqDeleteObj");
    return onSession(handle, [&](Session& s) -> int16_t {
        s.deleteObj(delType, delInfo);
        return VLQ_RC_OK;
    });
}

int16_t vlqBeginGetData(uint32_t handle, uint8_t mountWait, uint32_t getType, const vlqGetList* objListP) {
    VRQ_FAULT("vlqBeginGetData");
    (void)mountWait;
    if (!objListP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t {
        s.beginGetData(getType, *objListP);
        return VLQ_RC_OK;
    });
}

int16_t vlqGetObj(uint32_t handle, const vlqU64* objIdP, vlqDataBlk* dataBlkP) {
    VRQ_FAULT("vlqGetObj");
    if (!objIdP) return VLQ_RC_NULL_ARGUMENT;
    // The data block may be null here and is passed on as it is, while vlqGetData refuses a null
    // one.
    return onSession(handle, [&](Session& s) -> int16_t { return s.getObj(*objIdP, dataBlkP); });
}

int16_t vlqGetData(uint32_t handle, vlqDataBlk* dataBlkP) {
    VRQ_FAULT("vlqGetData");
    if (!dataBlkP) return VLQ_RC_NULL_ARGUMENT;
    return onSession(handle, [&](Session& s) -> int16_t { return s.getData(*dataBlkP); });
}

int16_t vlqEndGetObj(uint32_t handle) {
    VRQ_FAULT("vlqEndGetObj");
    return onSession(handle, [&](Session& s) -> int16_t {
        s.endGetObj();
        return VLQ_RC_OK;
    });
}

int16_t vlqEndGetData(uint32_t handle) {
    VRQ_FAULT("vlqEndGetData");
    return onSession(handle, [&](Session& s) -> int16_t {
        s.endGetData();
        return VLQ_RC_OK;
    });
}
