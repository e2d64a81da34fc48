// One signed-on session of the embedded server: its own catalog connection,
// the signed-on node, and the state of its one query, transaction (with the
// object being sent) and get bracket.  Methods throw Error; the exported
// functions turn it into a code.  The concerns live in their own files:
// session.cpp (sign-on state, file spaces, log events), session-query.cpp,
// session-txn.cpp and session-get.cpp.  A session is used by one thread at a time
// (the exported functions hold `mutex`).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/sequential-file.h"
#include "platform/vrqapi/fault-rules.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {

struct QueryState;

// The last failure of a session (or of a thread's calls): its code, for 157
// and 2302 the reason, and the cause for vlqRCMsg.
struct Failure {
    int16_t rc = 0;
    uint16_t reason = 0;
    std::string detail;

    // Whether a text asked for this code describes this failure.
    bool describes(int16_t code) const { return rc != 0 && (code == rc || (reason != 0 && code == reason)); }
};

// "QPTnnnnX text Cause: [reason N, ]detail", the text of a failure.
std::string failureText(const Failure& f);

struct SignOn {
    std::string node;
    std::string owner;
    std::string appType;
    std::string optionFile;
    std::string errorLog;  // local error log file, empty for none
};

class Session {
  public:
    Session(std::unique_ptr<Store> store, int64_t nodeId, bool archiveDelete, SignOn signOn);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::mutex mutex;

    void sessionInfo(vlqSessInfo& info);
    void logEvent(const char* message, uint8_t logType, uint32_t severity, const std::string& msgId);

    void registerFS(const vlqRegFSData& reg);
    void updateFS(const char* fsName, const vlqUpdFSData& upd, uint32_t action);
    void bindMC(const vlqObjName& name, uint32_t sendType, vlqMcBindKey& key);

    void beginQuery(uint32_t type, const void* record);
    int16_t nextQueryObject(vlqDataBlk& blk);
    void endQuery();

    void beginTxn();
    // Returns 0 or 2302 with *reason set; a commit puts the ids it gave the objects sent into
    // `stored`, in the order they were sent, when it is given.
    int16_t endTxn(uint8_t vote, uint16_t& reason, const std::optional<FaultHit>& fault,
                   std::vector<int64_t>* stored = nullptr);
    // Aborts the transaction with the reason (an injected refusal of its end).
    void abortTxn();
    void sendObj(uint32_t sendType, const void* sendBuff, const vlqObjName& name, const vlqObjAttr& attr);
    // Returns 0 or 157.  `accept` limits the bytes taken (fault injection).
    int16_t sendData(vlqDataBlk& blk, std::optional<uint32_t> accept);
    // Marks the transaction refused as the server does, with this reason.
    void refuse(uint16_t reason, const std::string& detail = {});
    int16_t endSendObj();
    void deleteObj(uint32_t delType, const vlqDelArchive& del);

    void beginGetData(uint32_t getType, const vlqGetList& list);
    int16_t getObj(const vlqU64& id, vlqDataBlk* blk);
    int16_t getData(vlqDataBlk& blk);
    void endGetObj();
    void endGetData();

    // Ends whatever is open (at sign-off): aborts the transaction.
    void closeAll();

    // Notes a failure for vlqRCMsg; a failure of the store also goes into the
    // activity log (as far as the store still takes it).
    void noteFailure(const Failure& f);
    const Failure& lastFailure() const { return lastFailure_; }

  private:
    struct Pending {
        int64_t fsId = 0;
        int kind = 1;  // 1 archive, 0 backup
        std::string hl, ll, owner, descr, objInfo, mc;
        uint8_t objType = VLQ_OBJ_FILE;
        int archiveDays = 0;
        uint64_t sizeEstimate = 0;
        uint64_t size = 0;
        uint64_t writtenBack = 0;  // bytes whose write-back has been started
        bool compressed = false;
        std::string partPath;
        int fd = -1;
    };
    struct Txn {
        bool active = false;
        std::vector<Pending> objects;
        std::vector<int64_t> deletes;
        std::optional<Pending> current;
        uint16_t refused = 0;
        std::string refusedDetail;
        int count = 0;
    };
    struct Get {
        bool active = false;
        int kind = 1;
        std::vector<uint64_t> ids;
        int fd = -1;           // none for an object without data
        bool direct = false;   // fd reads past the page cache
        bool reading = false;  // an object is open (getObj up to endGetObj)
        uint64_t size = 0;
        uint64_t pos = 0;  // bytes handed out
        // The data file is read in large aligned pieces (small reads of a cold file cost the
        // kernel far more than their bytes); ahead[aheadPos, aheadEnd) comes next, from offset pos.
        std::optional<kvz::os::AlignedBuffer> ahead;
        size_t aheadPos = 0;
        size_t aheadEnd = 0;
    };

    void checkIdle(bool allowTxn);
    void dropTxn();
    // The ids given to the objects sent, in their order.
    std::vector<int64_t> commit(const std::optional<FaultHit>& fault);
    std::optional<int64_t> fileSpaceId(const std::string& name);
    void closeGetFile();
    // Reads up to `size` bytes of the open object at `offset` (short only at the object's end).
    size_t readObjectData(char* to, size_t size, uint64_t offset);
    // The session's staging directory, made (again) when it is missing.
    Staging& staging();
    // Refuses the transaction and throws 157 with the reason.
    [[noreturn]] void failRefused(uint16_t reason, const std::string& detail);

    std::unique_ptr<Store> store_;
    int64_t nodeId_;
    bool archiveDelete_;
    SignOn signOn_;
    std::unique_ptr<Staging> staging_;
    uint64_t partCounter_ = 0;
    Txn txn_;
    std::unique_ptr<QueryState> query_;
    Get get_;
    Failure lastFailure_;
};

// Converts seconds since the epoch to the record's local date (0 gives zeros).
vlqDate toDate(int64_t seconds);

}  // namespace vrq
