/* vrqapi.h - client API of the storage manager (libvrqapi.so).
 *
 * Contract:
 * - Every function returns a signed 16-bit code; 0 (VLQ_RC_OK) is success.
 *   vlqRCMsg gives the text of any code as "QPT" + four digits + severity
 *   letter + blank + text.
 * - The server is embedded: a session opens the store directory named by the
 *   STOREDIR line of the option-file stanza picked by -se=/-servername=.  Any
 *   number of processes may use one store at the same time.
 * - Objects sent inside a transaction become visible only when the
 *   transaction commits, all at once; an abort, a failed commit or a process
 *   that dies leaves nothing behind.  Committed data is on disk (fsync) before
 *   vlqEndTxn returns 0.
 * - Threads: the API may be used from several threads at once; one session
 *   (handle) must be used by one thread at a time.
 * - Memory: the library keeps no pointer handed to it beyond the call (query
 *   records and get lists are copied).  Caller buffers are written only up to
 *   the sizes the records give.
 * - The library installs no signal handler, never exits the process and lets
 *   no C++ exception escape.
 *
 * Records without pointers are byte-packed with the sizes and offsets checked
 * below; records with pointers are native C structs.  All integers are in the
 * host's byte order; 64-bit values are two 32-bit words, high word first.
 * Packed records have alignment 1: read their fields by value, never bind a
 * reference or pointer to one (e.g. EXPECT_EQ(+info.maxObjPerTxn, 3)).
 *
 * Fault injection (tests only; off unless the variable is set):
 *   VRQ_FAULTS="rule;rule;..."   rule = call ":" when ":" action [":" opts]
 *     call    a function name, e.g. vlqSendData
 *     when    N (the N-th call of that function in this process, from 1),
 *             N-M, N+ (N-th and later) or * (every call)
 *     action  a return code (e.g. 157, -50), or "kill" (SIGKILL the process
 *             at that point, to test crash recovery)
 *     opts    comma-separated:
 *               accept=BYTES  vlqSendData takes only BYTES of the block
 *                             (numBytes tells) and returns the code
 *               reason=CODE   vlqEndTxn: the transaction is aborted and the
 *                             call answers 2302 with this reason
 *               at=files      vlqEndTxn "kill": die after the data files were
 *                             moved into place, before the catalog commit
 *   A code injected into vlqSendData (157 for example) makes the transaction
 *   refused, exactly as a refusal of the server: its end answers 2302 with
 *   that code as reason.  Other injected codes return without doing the
 *   call's work, but vlqEndTxn with any injected code (a reason or not) ends
 *   the transaction unstored, as a server's failed end does: the session's
 *   next call may begin the next one.  vlqEndTxn with code 0 and no reason
 *   injects nothing.
 *   Examples: "vlqSendData:3:157", "vlqSendData:1:0:accept=100",
 *             "vlqInit:1-2:-50", "vlqEndTxn:1:2302:reason=2901",
 *             "vlqSendData:2:kill".
 */
#ifndef KVZ_PLATFORM_VRQAPI_VRQAPI_H
#define KVZ_PLATFORM_VRQAPI_VRQAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VLQ_EXTERN extern "C" __attribute__((visibility("default")))
#define VLQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VLQ_EXTERN extern __attribute__((visibility("default")))
#define VLQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- Return codes ------------------------------------------------------ */

#define VLQ_RC_OK 0                  /* success */
#define VLQ_RC_ABORT_NO_MATCH 2      /* query or object id matched nothing */
#define VLQ_RC_TCPIP_FAILURE (-50)   /* connection to the server lost (injected only) */
#define VLQ_RC_PASSWORD_EXPIRED 52   /* right password, but it has expired */
#define VLQ_RC_UNKNOWN_NODE 53       /* node not known by the server */
#define VLQ_RC_NO_MEMORY 102         /* out of memory */
#define VLQ_RC_FINISHED 121          /* no more data / no more responses */
#define VLQ_RC_FS_NOT_REGISTERED 124 /* file space not registered */
#define VLQ_RC_AUTH_FAILURE 137      /* wrong password */
#define VLQ_RC_SEND_REFUSED                                                       \
    157                                  /* server stopped accepting data of this \
                                            transaction; end it, its end answers  \
                                            2302 with the reason */
#define VLQ_RC_OPTFILE_NOT_FOUND 406     /* option file missing or unreadable */
#define VLQ_RC_SERVER_NOT_IN_OPTFILE 409 /* no SERVERNAME stanza for the server */
#define VLQ_RC_INVALID_OPTION                                                      \
    410                                   /* unknown keyword in the option file or \
                                             unknown option in the option string */
#define VLQ_RC_NLS_CANT_OPEN_TXT 610      /* message text file unusable (injected only) */
#define VLQ_RC_NLS_CANT_READ_HDR 611      /* (injected only) */
#define VLQ_RC_NLS_INVALID_TXT 612        /* (injected only) */
#define VLQ_RC_NULL_ARGUMENT 2000         /* a required pointer argument is null */
#define VLQ_RC_NULL_BUFFER 2002           /* vlqRCMsg: buffer argument was null */
#define VLQ_RC_INVALID_HANDLE 2014        /* session handle not valid */
#define VLQ_RC_INVALID_RC 2021            /* vlqRCMsg: code not known */
#define VLQ_RC_MC_NOT_FOUND 2025          /* management class does not exist */
#define VLQ_RC_NODENAME_NOT_ALLOWED 2033  /* (injected only) */
#define VLQ_RC_INVALID_CALL_SEQUENCE 2041 /* call not allowed in this state */
#define VLQ_RC_FS_ALREADY_REGED 2062      /* file space already registered */
#define VLQ_RC_WRONG_VERSION 2065         /* record structure version not supported */
#define VLQ_RC_NO_COPY_GROUP 2070         /* class has no copy group for this send type */
#define VLQ_RC_INVALID_FIELD 2100         /* argument or record field not valid */
#define VLQ_RC_BUFFER_TOO_SMALL 2107      /* data block too small for the record */
#define VLQ_RC_TXN_OBJECT_LIMIT 2109      /* more objects than allowed per transaction */
#define VLQ_RC_DELETE_NOT_ALLOWED 2232    /* node may not delete archive objects */
#define VLQ_RC_MORE_DATA 2200             /* a response/data is in the block, more follows */
#define VLQ_RC_CHECK_REASON_CODE 2302     /* transaction aborted; see the reason code */
#define VLQ_RC_STORE_ERROR 2900           /* catalog or data file failure */
#define VLQ_RC_STORE_FULL 2901            /* the store's disk is full */
#define VLQ_RC_STORE_NOT_FOUND 2902       /* STOREDIR missing or not a store */

/* ---- Constants ---------------------------------------------------------- */

#define VLQ_MAX_FSNAME_LENGTH 1024 /* file-space name, without terminator */
#define VLQ_MAX_FSTYPE_LENGTH 32
#define VLQ_MAX_FSINFO_LENGTH 500
#define VLQ_MAX_HL_LENGTH 1024
#define VLQ_MAX_LL_LENGTH 256
#define VLQ_MAX_DESCR_LENGTH 255
#define VLQ_MAX_OBJINFO_LENGTH 255
#define VLQ_MAX_MC_NAME_LENGTH 30
#define VLQ_MAX_OWNER_LENGTH 64
#define VLQ_MAX_NODE_LENGTH 64
#define VLQ_MAX_RCMSG_LENGTH 1024 /* vlqRCMsg buffer holds 1025 bytes */

#define VLQ_API_VERSION 4
#define VLQ_API_RELEASE 2
#define VLQ_API_LEVEL 1
#define VLQ_API_SUBLEVEL 0

#define VLQ_MULTITHREAD 1 /* vlqSetUp / vlqCleanUp flag */

/* Object types (vlqObjName.objType). */
#define VLQ_OBJ_FILE 1
#define VLQ_OBJ_DIRECTORY 2
#define VLQ_OBJ_ANY 255 /* queries only */

/* Send types (vlqBindMC, vlqSendObj). */
enum {
    stBackup = 0,
    stArchive = 1,
    stBackupMountWait = 2,
    stArchiveMountWait = 3,
};

/* Deletion types (vlqDeleteObj). */
enum {
    dtArchive = 0,
};

/* Query types (vlqBeginQuery). */
enum {
    qtArchive = 0,
    qtBackup = 1,
    qtBackupActive = 2,
    qtFilespace = 3,
    qtMC = 4,
};

/* Get types (vlqBeginGetData). */
enum {
    gtBackup = 0,
    gtArchive = 1,
};

/* Transaction votes (vlqEndTxn). */
#define VLQ_VOTE_COMMIT 1
#define VLQ_VOTE_ABORT 2

/* Backup object states (backup query record, responses). */
#define VLQ_STATE_ACTIVE 1
#define VLQ_STATE_INACTIVE 2
#define VLQ_STATE_ANY 255

/* Log types (vlqLogEvent, vlqLogEventEx). */
#define VLQ_LOG_SERVER 0 /* the store's activity log */
#define VLQ_LOG_LOCAL 1  /* the local error log (VLQI_LOG) */
#define VLQ_LOG_BOTH 2

/* Severities of vlqLogEventEx. */
#define VLQ_SEV_INFO 0
#define VLQ_SEV_WARNING 1
#define VLQ_SEV_ERROR 2
#define VLQ_SEV_SEVERE 3

/* Session-information values. */
#define VLQ_ARCHDEL_YES 1
#define VLQ_ARCHDEL_NO 2

/* vlqUpdateFS actions (bits; may be combined). */
#define VLQ_FSUPD_FSTYPE 0x02           /* take fsType */
#define VLQ_FSUPD_FSINFO 0x04           /* take fsAttr (drive letter and info) */
#define VLQ_FSUPD_BACKSTARTDATE 0x08    /* set the backup start date to now */
#define VLQ_FSUPD_BACKCOMPLETEDATE 0x10 /* set the backup complete date to now */
#define VLQ_FSUPD_OCCUPANCY 0x20        /* take occupancy */
#define VLQ_FSUPD_CAPACITY 0x40         /* take capacity */

/* Retention of a copy group that never expires. */
#define VLQ_RETAIN_NOLIMIT 9999

#pragma pack(push, 1)

/* ---- Pointer-free records (byte-packed, sizes and offsets fixed) ------ */

/* A 64-bit value as two words, high first. */
typedef struct {
    uint32_t hi;
    uint32_t lo;
} vlqU64;

/* Date and time (local time of the store's host). */
typedef struct {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} vlqDate;

/* API version triple: vlqInit's application version, vlqQueryApiVersion. */
typedef struct {
    uint16_t version;
    uint16_t release;
    uint16_t level;
} vlqApiVersion;

/* vlqQueryApiVersionEx; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    uint16_t version;
    uint16_t release;
    uint16_t level;
    uint16_t subLevel;
    uint8_t unicode; /* 0: narrow text */
    uint8_t reserved[3];
} vlqApiVersionEx;

/* Three-part object name; texts zero-terminated within their fields. */
typedef struct {
    char fs[VLQ_MAX_FSNAME_LENGTH + 1]; /* file space */
    char hl[VLQ_MAX_HL_LENGTH + 1];     /* high-level name */
    char ll[VLQ_MAX_LL_LENGTH + 1];     /* low-level name */
    uint8_t objType;                    /* VLQ_OBJ_FILE, VLQ_OBJ_DIRECTORY, VLQ_OBJ_ANY */
} vlqObjName;

/* Session information; stVersion 2, filled by vlqQuerySessInfo. */
typedef struct {
    uint16_t stVersion;
    char serverHost[81]; /* server address as text */
    uint16_t serverPort; /* 0: embedded */
    vlqDate serverDate;  /* now */
    char serverType[33]; /* platform of the server */
    uint16_t serverVer;
    uint16_t serverRel;
    uint16_t serverLev;
    uint16_t serverSubLev;
    uint8_t compression;     /* 0: the client decides */
    char fsdelim;            /* file-space delimiter */
    char hldelim;            /* high-level name delimiter */
    uint8_t archDel;         /* VLQ_ARCHDEL_YES / VLQ_ARCHDEL_NO */
    uint8_t backDel;         /* VLQ_ARCHDEL_YES / VLQ_ARCHDEL_NO */
    uint32_t maxBytesPerTxn; /* 0xFFFFFFFF: no limit */
    uint8_t opNoTrace;       /* 0 */
    uint16_t maxObjPerTxn;   /* objects (sends and deletions) per transaction */
    char nodeType[17];       /* application type given to vlqInit */
    char id[65];             /* signed-on node */
    char owner[65];          /* owner given to vlqInit, or empty */
    char confFile[1025];     /* option file used */
    char domainName[31];
    char policySetName[31];
    vlqDate polActDate;
    char dfltMCName[31]; /* the store's default management class */
    uint16_t gpBackRetn; /* grace retentions in days */
    uint16_t gpArchRetn;
    uint8_t reserved[304];
} vlqSessInfo;

/* Archive query response; stVersion 2 (caller sets it before the query). */
typedef struct {
    uint16_t stVersion;
    vlqObjName objName;
    uint32_t copyGroup;
    char mcName[31];
    char owner[65];
    vlqU64 objId;
    vlqDate insDate;
    uint8_t mediaClass;
    uint8_t reserved1[8];
    vlqDate expDate;
    char descr[VLQ_MAX_DESCR_LENGTH + 1];
    uint16_t objInfolen;
    char objInfo[VLQ_MAX_OBJINFO_LENGTH];
    uint32_t restoreOrderExt[5];
    vlqU64 sizeEstimate;
} vlqArchiveResp;

/* Backup query response; stVersion 2. */
typedef struct {
    uint16_t stVersion;
    vlqObjName objName;
    uint32_t copyGroup;
    char mcName[31];
    char owner[65];
    vlqU64 objId;
    uint8_t reserved1[8];
    uint8_t mediaClass;
    uint8_t objState; /* VLQ_STATE_ACTIVE / VLQ_STATE_INACTIVE */
    vlqDate insDate;
    vlqDate expDate; /* year 0 while active */
    uint16_t objInfolen;
    char objInfo[VLQ_MAX_OBJINFO_LENGTH];
    uint32_t restoreOrderExt[5];
    vlqU64 sizeEstimate;
} vlqBackupResp;

/* Active backup query response; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    vlqObjName objName;
    char mcName[31];
    char owner[65];
    vlqU64 objId;
    uint8_t mediaClass;
    uint16_t objInfolen;
    char objInfo[VLQ_MAX_OBJINFO_LENGTH];
    uint8_t reserved[2];
} vlqABackupResp;

/* File-space attributes. */
typedef struct {
    char driveLetter;
    uint16_t fsInfoLength;
    char fsInfo[VLQ_MAX_FSINFO_LENGTH];
} vlqFSAttr;

/* File-space query response; stVersion 3. */
typedef struct {
    uint16_t stVersion;
    char fsName[VLQ_MAX_FSNAME_LENGTH + 1];
    char fsType[VLQ_MAX_FSTYPE_LENGTH + 1];
    vlqU64 occupancy;
    vlqU64 capacity;
    vlqFSAttr fsAttr;
    vlqDate backStartDate;    /* year 0: never */
    vlqDate backCompleteDate; /* year 0: never */
    vlqDate regDate;          /* registration */
} vlqFSResp;

/* Management-class query response with details; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    char mcName[31];
    char mcDesc[256];
    char archCopyGroupName[31]; /* empty: no archive copy group */
    uint16_t archRetainDays;    /* VLQ_RETAIN_NOLIMIT: never expires */
    char archDestination[31];
    char backCopyGroupName[31];  /* empty: no backup copy group */
    uint16_t backVerDataExists;  /* versions kept while the file exists */
    uint16_t backVerDataDeleted; /* versions kept after it was deleted */
    uint16_t backRetainExtra;    /* days an inactive version is kept */
    uint16_t backRetainOnly;     /* days the last version is kept */
    char backDestination[31];
    uint8_t reserved[8];
} vlqMCResp;

/* Management-class binding result; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    char mcName[31];
    uint8_t backup_cg_exists;
    uint8_t archive_cg_exists;
    char backup_copy_dest[31];
    char archive_copy_dest[31];
} vlqMcBindKey;

/* Deletion record, passed by value; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    vlqU64 objId;
} vlqDelArchive;

/* Set-up record of vlqSetUp; stVersion 3, zero-filled by the caller.
 * The argument vector is the one pointer; it sits at its fixed offset. */
typedef struct {
    uint16_t stVersion;
    char dir[1280];        /* VLQI_DIR */
    char configFile[1280]; /* VLQI_CONFIG: default option file */
    char errorLog[1280];   /* VLQI_LOG: directory or file of the local error log */
    char** argv;           /* caller's argument vector, or null */
    uint8_t reserved[256];
} vlqEnvSetUp;

#pragma pack(pop)

VLQ_STATIC_ASSERT(sizeof(vlqU64) == 8, "vlqU64");
VLQ_STATIC_ASSERT(sizeof(vlqDate) == 7, "vlqDate");
VLQ_STATIC_ASSERT(sizeof(vlqApiVersion) == 6, "vlqApiVersion");
VLQ_STATIC_ASSERT(sizeof(vlqApiVersionEx) == 14, "vlqApiVersionEx");
VLQ_STATIC_ASSERT(sizeof(vlqObjName) == 2308, "vlqObjName");
VLQ_STATIC_ASSERT(offsetof(vlqObjName, hl) == 1025, "vlqObjName.hl");
VLQ_STATIC_ASSERT(offsetof(vlqObjName, ll) == 2050, "vlqObjName.ll");
VLQ_STATIC_ASSERT(offsetof(vlqObjName, objType) == 2307, "vlqObjName.objType");
VLQ_STATIC_ASSERT(sizeof(vlqSessInfo) == 1725, "vlqSessInfo");
VLQ_STATIC_ASSERT(offsetof(vlqSessInfo, hldelim) == 135, "vlqSessInfo.hldelim");
VLQ_STATIC_ASSERT(offsetof(vlqSessInfo, maxObjPerTxn) == 143, "vlqSessInfo.maxObjPerTxn");
VLQ_STATIC_ASSERT(sizeof(vlqArchiveResp) == 2982, "vlqArchiveResp");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, objName) == 2, "vlqArchiveResp.objName");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, mcName) == 2314, "vlqArchiveResp.mcName");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, objId) == 2410, "vlqArchiveResp.objId");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, expDate) == 2434, "vlqArchiveResp.expDate");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, descr) == 2441, "vlqArchiveResp.descr");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, objInfo) == 2699, "vlqArchiveResp.objInfo");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, restoreOrderExt) == 2954, "vlqArchiveResp.restoreOrderExt");
VLQ_STATIC_ASSERT(offsetof(vlqArchiveResp, sizeEstimate) == 2974, "vlqArchiveResp.sizeEstimate");
VLQ_STATIC_ASSERT(sizeof(vlqBackupResp) == 2727, "vlqBackupResp");
VLQ_STATIC_ASSERT(offsetof(vlqBackupResp, objName) == 2, "vlqBackupResp.objName");
VLQ_STATIC_ASSERT(sizeof(vlqABackupResp) == 2674, "vlqABackupResp");
VLQ_STATIC_ASSERT(sizeof(vlqFSAttr) == 503, "vlqFSAttr");
VLQ_STATIC_ASSERT(sizeof(vlqFSResp) == 1600, "vlqFSResp");
VLQ_STATIC_ASSERT(offsetof(vlqFSResp, fsName) == 2, "vlqFSResp.fsName");
VLQ_STATIC_ASSERT(offsetof(vlqFSResp, occupancy) == 1060, "vlqFSResp.occupancy");
VLQ_STATIC_ASSERT(offsetof(vlqFSResp, capacity) == 1068, "vlqFSResp.capacity");
VLQ_STATIC_ASSERT(sizeof(vlqMCResp) == 431, "vlqMCResp");
VLQ_STATIC_ASSERT(offsetof(vlqMCResp, mcName) == 2, "vlqMCResp.mcName");
VLQ_STATIC_ASSERT(offsetof(vlqMCResp, archCopyGroupName) == 289, "vlqMCResp.archCopyGroupName");
VLQ_STATIC_ASSERT(sizeof(vlqMcBindKey) == 97, "vlqMcBindKey");
VLQ_STATIC_ASSERT(sizeof(vlqDelArchive) == 10, "vlqDelArchive");
VLQ_STATIC_ASSERT(offsetof(vlqDelArchive, objId) == 2, "vlqDelArchive.objId");
VLQ_STATIC_ASSERT(sizeof(vlqEnvSetUp) == 4106, "vlqEnvSetUp");
VLQ_STATIC_ASSERT(offsetof(vlqEnvSetUp, configFile) == 1282, "vlqEnvSetUp.configFile");
VLQ_STATIC_ASSERT(offsetof(vlqEnvSetUp, errorLog) == 2562, "vlqEnvSetUp.errorLog");
VLQ_STATIC_ASSERT(offsetof(vlqEnvSetUp, argv) == 3842, "vlqEnvSetUp.argv");

/* ---- Records with pointers (native) ----------------------------------- */

/* Data block: caller's buffer for send, get and query responses; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    uint32_t bufferLen; /* bytes at bufferPtr */
    uint32_t numBytes;  /* send: bytes to send in, bytes taken out;
                           get/query: bytes written by the library */
    char* bufferPtr;
} vlqDataBlk;

/* Archive query record (qtArchive); stVersion 1.
 * Patterns use '*' (any run) and '?' (any one byte); there is no escape
 * character.  A null pattern matches everything; so does an empty owner or
 * description pattern.  Date bounds compare whole dates; a lower bound with
 * year 0 and an upper bound with year 65535 are open. */
typedef struct {
    uint16_t stVersion;
    const vlqObjName* objName; /* fs, hl, ll patterns; objType or VLQ_OBJ_ANY */
    const char* owner;
    vlqDate insDateLowerBound;
    vlqDate insDateUpperBound;
    vlqDate expDateLowerBound;
    vlqDate expDateUpperBound;
    const char* descr; /* description pattern */
} vlqQryArchiveData;

/* Backup query record (qtBackup); stVersion 2. */
typedef struct {
    uint16_t stVersion;
    const vlqObjName* objName;
    const char* owner;
    uint8_t objState; /* VLQ_STATE_ACTIVE, _INACTIVE or _ANY */
    vlqDate pitDate;  /* year 0: none; else versions active at that time */
} vlqQryBackupData;

/* Active backup query record (qtBackupActive); stVersion 1. */
typedef struct {
    uint16_t stVersion;
    const vlqObjName* objName;
} vlqQryABackupData;

/* File-space query record (qtFilespace); stVersion 1. */
typedef struct {
    uint16_t stVersion;
    const char* fsName; /* pattern; null or empty: every file space */
} vlqQryFSData;

/* Management-class query record (qtMC); stVersion 1. */
typedef struct {
    uint16_t stVersion;
    const char* mcName; /* pattern; null or empty: every class */
    uint32_t mcDetail;  /* copy groups are always filled in */
} vlqQryMCData;

/* Archive send record (vlqSendObj with stArchiveMountWait); stVersion 1. */
typedef struct {
    uint16_t stVersion;
    const char* descr; /* description, at most 255 bytes */
} vlqSndArchiveData;

/* Object attributes (vlqSendObj); stVersion 2. */
typedef struct {
    uint16_t stVersion;
    char owner[VLQ_MAX_OWNER_LENGTH + 1];
    vlqU64 sizeEstimate;
    uint32_t objCompressed; /* 0 or 1 */
    uint16_t objInfoLength; /* at most VLQ_MAX_OBJINFO_LENGTH */
    const char* objInfo;    /* objInfoLength bytes, any values */
    const char* mcNameP;    /* class to use; null or empty: bound class */
} vlqObjAttr;

/* Object id list of a get bracket; stVersion 2. */
typedef struct {
    uint16_t stVersion;
    uint32_t numObjId;
    const vlqU64* objId;        /* numObjId ids */
    const void* partialObjData; /* must be null */
} vlqGetList;

/* File-space registration record; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    const char* fsName; /* < VLQ_MAX_FSNAME_LENGTH bytes */
    const char* fsType; /* < VLQ_MAX_FSTYPE_LENGTH bytes */
    vlqU64 occupancy;
    vlqU64 capacity;
    vlqFSAttr fsAttr;
} vlqRegFSData;

/* File-space update record; stVersion 1.  Fields are taken as the action's
 * bits say. */
typedef struct {
    uint16_t stVersion;
    const char* fsType; /* may be null unless VLQ_FSUPD_FSTYPE */
    vlqU64 occupancy;
    vlqU64 capacity;
    vlqFSAttr fsAttr;
} vlqUpdFSData;

/* vlqLogEvent record. */
typedef struct {
    const char* message;
    uint8_t logType; /* VLQ_LOG_SERVER, VLQ_LOG_LOCAL, VLQ_LOG_BOTH */
} vlqLogInfo;

/* vlqLogEventEx input; stVersion 2. */
typedef struct {
    uint16_t stVersion;
    uint32_t severity; /* VLQ_SEV_INFO .. VLQ_SEV_SEVERE */
    char appMsgID[8];  /* zero-terminated within the field */
    uint8_t logType;
    const char* message;
} vlqLogEventExIn;

/* vlqLogEventEx output; stVersion 1. */
typedef struct {
    uint16_t stVersion;
    uint32_t reserved1;
} vlqLogEventExOut;

/* ---- Set-up ------------------------------------------------------------- */

/* Once per process before sessions (vlqInit also works without it, taking
 * the VLQI_* variables).  mtFlag VLQ_MULTITHREAD.  Keeps the default option
 * file and the local error log of the record.  0, or 2065 for a wrong record
 * version.  Reads the fault rules of VRQ_FAULTS. */
VLQ_EXTERN int16_t vlqSetUp(uint8_t mtFlag, const vlqEnvSetUp* envP);

/* Forgets the set-up values.  Sessions still open stay usable until their
 * vlqTerminate: in a process of several threads one thread's clean-up must
 * not pull the session from under another's feet. */
VLQ_EXTERN int16_t vlqCleanUp(uint8_t mtFlag);

/* API version 4.2.1 (and sublevel 0 for the extended form). */
VLQ_EXTERN int16_t vlqQueryApiVersion(vlqApiVersion* apiVersionP);
VLQ_EXTERN int16_t vlqQueryApiVersionEx(vlqApiVersionEx* apiVersionP);

/* ---- Sessions ----------------------------------------------------------- */

/* Signs on.  Option file: configFile, else the set-up record's, else
 * VLQI_CONFIG.  Its stanza: the server named by -se=/-servername= in
 * options (any prefix of "servername" of two letters or more, any case),
 * else the first stanza.  Other accepted options: -compressalways=,
 * -tracefile= (both without effect here).  node null: the host name.
 * owner and appType may be null.  Codes: 0 and *handleP; 406 option file
 * missing; 409 server not in it; 410 bad keyword or option; 2902 store
 * missing; 53 unknown node; 137 wrong password; 52 expired password;
 * 2065 application version newer than the API's. */
VLQ_EXTERN int16_t vlqInit(uint32_t* handleP, const vlqApiVersion* appVersionP, const char* node,
                           const char* owner, const char* password, const char* appType,
                           const char* configFile, const char* options);

/* Ends the session; an open transaction is aborted, open queries and get
 * brackets end.  2014 for an unknown handle. */
VLQ_EXTERN int16_t vlqTerminate(uint32_t handle);

/* Fills the record (caller sets stVersion 2). */
VLQ_EXTERN int16_t vlqQuerySessInfo(uint32_t handle, vlqSessInfo* infoP);

/* Text of a code into msg (1025 bytes), "QPTnnnnS text", zero-terminated.
 * Needs no session: an unknown handle is no error.  When the code is that of
 * the session's last failure (or, without the session, of this thread's last
 * failure; for 2302 also its reason), " Cause: " and the cause follow: the
 * system's or the catalog's text with the path.  Failures of the store also
 * go into its activity log.  2002 for a null buffer; 2021 for an unknown code
 * (msg then still holds a text saying so). */
VLQ_EXTERN int16_t vlqRCMsg(uint32_t handle, int16_t rc, char* msg);

/* Writes the message to the activity log (and/or the local error log). */
VLQ_EXTERN int16_t vlqLogEvent(uint32_t handle, const vlqLogInfo* logInfoP);
VLQ_EXTERN int16_t vlqLogEventEx(uint32_t handle, const vlqLogEventExIn* inP, vlqLogEventExOut* outP);

/* ---- File spaces -------------------------------------------------------- */

/* Registers a file space of the node: 0, or 2062 when it exists. */
VLQ_EXTERN int16_t vlqRegisterFS(uint32_t handle, const vlqRegFSData* regP);

/* Updates a registered file space (actions VLQ_FSUPD_*): 0, or 124 when it
 * is not registered. */
VLQ_EXTERN int16_t vlqUpdateFS(uint32_t handle, const char* fsName, const vlqUpdFSData* updP,
                               uint32_t action);

/* ---- Policy ------------------------------------------------------------- */

/* Binds the object to the store's default class and describes it in *keyP
 * (stVersion 1).  sendType stBackup/stArchive (mount-wait forms allowed).
 * 0, or 2025 when the store has no default class. */
VLQ_EXTERN int16_t vlqBindMC(uint32_t handle, const vlqObjName* objNameP, uint32_t sendType,
                             vlqMcBindKey* keyP);

/* ---- Queries ------------------------------------------------------------ */

/* Begins a query of the node's objects, file spaces or the store's classes.
 * The patterns are copied; the record need not outlive the call.  One query
 * at a time per session, not while an object is being sent or a get
 * bracket is open (2041); a transaction may be open. */
VLQ_EXTERN int16_t vlqBeginQuery(uint32_t handle, uint32_t queryType, const void* queryBufferP);

/* One response into the block, written whole with its own stVersion (the
 * block's and the buffer's versions are not checked: some callers hand a
 * zeroed buffer): 2200 with numBytes = the response size; 121
 * when all were given; 2 when nothing matched at all; 2025 for a class
 * query with a name pattern that matched no class; 2107 for a buffer smaller
 * than the response. */
VLQ_EXTERN int16_t vlqGetNextQObj(uint32_t handle, vlqDataBlk* dataBlkP);

VLQ_EXTERN int16_t vlqEndQuery(uint32_t handle);

/* ---- Transactions, send, delete ---------------------------------------- */

VLQ_EXTERN int16_t vlqBeginTxn(uint32_t handle);

/* Ends the transaction: vote VLQ_VOTE_COMMIT makes all its objects and
 * deletions visible at once, VLQ_VOTE_ABORT drops them.  *reasonP is set to
 * 0, or, with result 2302, to why the transaction was aborted (157 after a
 * refused send, 2901 store full, 2900 store error, 2109 object limit).  A
 * transaction refused by the server answers 2302 whatever the vote. */
VLQ_EXTERN int16_t vlqEndTxn(uint32_t handle, uint8_t vote, uint16_t* reasonP);

/* vlqEndTxn that also tells what a commit stored; stVersion 1 in both records. */
typedef struct {
    uint16_t stVersion;
    uint8_t vote;      /* VLQ_VOTE_COMMIT or VLQ_VOTE_ABORT */
    uint32_t maxObjId; /* room in objIdP */
    vlqU64* objIdP;    /* may be null when maxObjId is 0 */
} vlqEndTxnExIn;

typedef struct {
    uint16_t stVersion;
    uint16_t reason;   /* as *reasonP of vlqEndTxn */
    uint32_t numObjId; /* objects the commit stored (0 for an abort or a failed end) */
} vlqEndTxnExOut;

/* Ends the transaction as vlqEndTxn does.  A commit that answers 0 gives the
 * ids the store gave the objects the transaction sent, in the order they
 * were sent: their number in numObjId, the first maxObjId of them in objIdP.
 * Fault rules for vlqEndTxn apply to it (it counts as a vlqEndTxn call). */
VLQ_EXTERN int16_t vlqEndTxnEx(uint32_t handle, const vlqEndTxnExIn* inP, vlqEndTxnExOut* outP);

/* Starts one object in the transaction: sendType stArchiveMountWait with a
 * vlqSndArchiveData, or stBackupMountWait with null.  The file space must be
 * registered (124).  attrP->mcNameP names the class, else the bound default
 * class is used (2025 unknown class, 2070 no copy group for the type).
 * 157 when the object cannot be staged (disk full, read-only store, store
 * gone): the transaction is refused and its end answers 2302 with 2901 or
 * 2900.  dataBlkP, if not null, is the first data. */
VLQ_EXTERN int16_t vlqSendObj(uint32_t handle, uint32_t sendType, const void* sendBuffP,
                              const vlqObjName* objNameP, const vlqObjAttr* attrP, vlqDataBlk* dataBlkP);

/* Appends numBytes bytes of the block to the current object; numBytes is
 * set to the bytes taken.  0, or 157 when the server refuses (disk full,
 * I/O error): nothing more is taken and the transaction must end.  A block
 * refused for its own fields (2100 numBytes above bufferLen, 2000 no buffer)
 * refuses the transaction as well: its end answers 2302 with that code. */
VLQ_EXTERN int16_t vlqSendData(uint32_t handle, vlqDataBlk* dataBlkP);

/* Ends the current object (its data is flushed to disk). */
VLQ_EXTERN int16_t vlqEndSendObj(uint32_t handle);

/* Marks an archive object of the node for deletion at commit (delType
 * dtArchive).  2 when no such object; 2232 when the node may not delete. */
VLQ_EXTERN int16_t vlqDeleteObj(uint32_t handle, uint32_t delType, vlqDelArchive delInfo);

/* ---- Get ---------------------------------------------------------------- */

/* Opens a get bracket over the listed objects (getType gtArchive or
 * gtBackup; mountWait ignored).  The ids are copied. */
VLQ_EXTERN int16_t vlqBeginGetData(uint32_t handle, uint8_t mountWait, uint32_t getType,
                                   const vlqGetList* objListP);

/* Starts reading one object of the list (2100 when it is not in it, 2 when
 * it no longer exists).  With dataBlkP the first piece is returned as by
 * vlqGetData; without, 2200 when the object has data, 121 when it is empty. */
VLQ_EXTERN int16_t vlqGetObj(uint32_t handle, const vlqU64* objIdP, vlqDataBlk* dataBlkP);

/* Next piece of the current object, up to bufferLen bytes: 2200 when more
 * follows, 121 with the last piece (or 0 bytes after the end). */
VLQ_EXTERN int16_t vlqGetData(uint32_t handle, vlqDataBlk* dataBlkP);

VLQ_EXTERN int16_t vlqEndGetObj(uint32_t handle);
VLQ_EXTERN int16_t vlqEndGetData(uint32_t handle);

#endif
