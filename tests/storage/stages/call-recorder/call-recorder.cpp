// Test-only interposer for the storage-manager API: preloaded into a child process,
// it records the name of every vlq* call (with the file space or vote where the order
// depends on it) and forwards the call to the real library found behind it.
// The recorded list is read in the same process through call_recorder_take(), which
// the test looks up with dlsym, so the library needs no link from the test program.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"

namespace {

// Stands in front of the storage library and keeps a list of the calls that pass. Each vlq*
// function defined here first appends a line to one shared list, then calls the next definition of
// the same name and returns its result unchanged. The list is guarded by one mutex, because the
// stage threads and the test's thread both reach it. call_recorder_take hands the list over and
// leaves it empty, so a test can discard what came before the part it checks. A vlq* function
// without a wrapper here reaches the library unrecorded.
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
// Made on first use, so a call that arrives before this library's own static objects are set up
// still finds it. Both users hold calls_mutex() while they touch the list.
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

// Runs before the call is forwarded, so a call that the library refuses is in the list as well.
void record(std::string call) {
    std::lock_guard<std::mutex> lock(calls_mutex());
    calls().push_back(std::move(call));
}

// The first argument serves only to deduce the function's type; its value is not used. RTLD_NEXT
// skips this library and finds the definition loaded after it.
template <class F>
F real(F, const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    // Without a target there is nothing to forward to, so the process ends with the missing name
    // on stderr.
    if (!f) {
        std::fprintf(stderr, "call recorder: %s not found behind the recorder\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

// The static is local to each wrapper, so the lookup happens once per function, on its first call.
// The macro ends in a return and must be the last thing in the body.
#define KVZ_FORWARD(name, ...)                   \
    static const auto next = real(&name, #name); \
    return next(__VA_ARGS__)

// The name is exported without C++ mangling so that dlsym finds it. Whatever the caller's vector
// held is swapped in and then cleared, not added to the result.
extern "C" __attribute__((visibility("default"))) void call_recorder_take(std::vector<std::string>* out) {
    std::lock_guard<std::mutex> lock(calls_mutex());
    out->swap(calls());
    calls().clear();
}

int16_t vlqInit(uint32_t* handleP, const vlqApiVersion* appVersionP, const char* node, const char* owner,
                const char* password, const char* appType, const char* configFile, const char* options) {
    record("vlqInit");
    KVZ_FORWARD(vlqInit, handleP, appVersionP, node, owner, password, appType, configFile, options);
}

int16_t vlqTerminate(uint32_t handle) {
    record("vlqTerminate");
    KVZ_FORWARD(vlqTerminate, handle);
}

int16_t vlqQuerySessInfo(uint32_t handle, vlqSessInfo* infoP) {
    record("vlqQuerySessInfo");
    KVZ_FORWARD(vlqQuerySessInfo, handle, infoP);
}

int16_t vlqRegisterFS(uint32_t handle, const vlqRegFSData* regP) {
    // A null pointer is recorded as "?" and still forwarded, which leaves the answer to the
    // library.
    record(std::string("vlqRegisterFS ") + (regP && regP->fsName ? regP->fsName : "?"));
    KVZ_FORWARD(vlqRegisterFS, handle, regP);
}

int16_t vlqUpdateFS(uint32_t handle, const char* fsName, const vlqUpdFSData* updP, uint32_t action) {
    record(std::string("vlqUpdateFS ") + (fsName ? fsName : "?"));
    KVZ_FORWARD(vlqUpdateFS, handle, fsName, updP, action);
}

int16_t vlqBindMC(uint32_t handle, const vlqObjName* objNameP, uint32_t sendType, vlqMcBindKey* keyP) {
    record(std::string("vlqBindMC ") + (objNameP ? objNameP->fs : "?"));
    KVZ_FORWARD(vlqBindMC, handle, objNameP, sendType, keyP);
}

int16_t vlqBeginTxn(uint32_t handle) {
    record("vlqBeginTxn");
    KVZ_FORWARD(vlqBeginTxn, handle);
}

int16_t vlqEndTxn(uint32_t handle, uint8_t vote, uint16_t* reasonP) {
    record(vote == VLQ_VOTE_COMMIT  ? "vlqEndTxn commit"
           : vote == VLQ_VOTE_ABORT ? "vlqEndTxn abort"
                                    : "vlqEndTxn ?");
    KVZ_FORWARD(vlqEndTxn, handle, vote, reasonP);
}

int16_t vlqEndTxnEx(uint32_t handle, const vlqEndTxnExIn* inP, vlqEndTxnExOut* outP) {
    // A null inP counts as vote 0 for the record and is passed on as it is.
    const uint8_t vote = inP ? inP->vote : 0;
    record(vote == VLQ_VOTE_COMMIT  ? "vlqEndTxnEx commit"
           : vote == VLQ_VOTE_ABORT ? "vlqEndTxnEx abort"
                                    : "vlqEndTxnEx ?");
    KVZ_FORWARD(vlqEndTxnEx, handle, inP, outP);
}

int16_t vlqSendObj(uint32_t handle, uint32_t sendType, const void* sendBuffP, const vlqObjName* objNameP,
                   const vlqObjAttr* attrP, vlqDataBlk* dataBlkP) {
    record(std::string("vlqSendObj ") + (objNameP ? objNameP->fs : "?"));
    KVZ_FORWARD(vlqSendObj, handle, sendType, sendBuffP, objNameP, attrP, dataBlkP);
}

int16_t vlqSendData(uint32_t handle, vlqDataBlk* dataBlkP) {
    record("vlqSendData");
    KVZ_FORWARD(vlqSendData, handle, dataBlkP);
}

int16_t vlqEndSendObj(uint32_t handle) {
    record("vlqEndSendObj");
    KVZ_FORWARD(vlqEndSendObj, handle);
}

int16_t vlqDeleteObj(uint32_t handle, uint32_t delType, vlqDelArchive delInfo) {
    record("vlqDeleteObj");
    KVZ_FORWARD(vlqDeleteObj, handle, delType, delInfo);
}
