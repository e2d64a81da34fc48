// The client interface of the simulated database, libqx4app.so: backup, restore, roll forward and
// the configuration query. Every call fills a 136-byte status record (SQL code, SQLSTATE, text).
//
// An instance is the folder $QX4_HOME/$QX4INSTANCE with two directory files: "databases" (one
// entry a line: alias, name, node number, folder) and "nodes" (node number, host). A database is
// a folder: its files, db.cfg (the first active log and the log size) and logs/S%07d.LOG.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qx4SqlStatus {
    char sqlcaid[8];
    int32_t sqlcabc;  // 136
    int32_t sqlcode;  // 0 success, negative errors, positive warnings
    int16_t sqlerrml;
    char sqlerrmc[70];  // the message tokens, zero-terminated
    char sqlerrp[8];
    int32_t sqlerrd[6];  // [0] the vendor return code of a failed medium call
    char sqlwarn[11];
    char sqlstate[5];
} Qx4SqlStatus;

// A vendor medium: the library's path and the sessions to run.
typedef struct Qx4VendorBlock {
    uint32_t reserved1;
    char library[256];
    uint32_t reserved2;
    char options[256];
} Qx4VendorBlock;

typedef struct Qx4MediaList {
    char media_type;  // 'O': a vendor library
    char unused[3];
    int32_t sessions;
    Qx4VendorBlock* vendor;
} Qx4MediaList;

// One entry of a configuration query: the parameter token and the field the value goes to.
typedef struct Qx4CfgEntry {
    uint16_t token;
    uint16_t pad;
    char* ptrvalue;
} Qx4CfgEntry;

enum { QX4_CFG_FIRST_ACTIVE_LOG = 105 };

typedef struct Qx4RollInput {
    uint32_t version;  // 5
    char* alias;
    uint16_t action;  // 3: to the end of the logs
    char* stop_time;  // yyyy-mm-dd-hh.mm.ss
    char* user;
    char* password;
    void* reserved1;
    uint16_t reserved2;
    void* reserved3;
    uint16_t reserved4;
    void* reserved5;
    uint16_t flag1;
    uint16_t flag2;
    void* reserved6;
    uint16_t flag3;
    uint16_t flag4;
    void* reserved7;
    void* reserved8;
    void* reserved9;
} Qx4RollInput;

typedef struct Qx4RollOutput {
    char* application_id;  // 36 bytes
    int32_t* count;        // logs applied
    char* info;            // 60 bytes: the last log applied
} Qx4RollOutput;

// SQL codes of the simulated database.
enum {
    QX4_SQL_OK = 0,
    QX4_SQL_BAD_DATABASE = -1013,     // alias not in the directory
    QX4_SQL_IN_USE = -1035,           // another operation holds the database
    QX4_SQL_MEDIA_LOAD = -2062,       // the medium library cannot be loaded
    QX4_SQL_MEDIA_ERROR = -2079,      // the medium reported an error
    QX4_SQL_IMAGE_NOT_FOUND = -2036,  // no image for the time stamp
    QX4_SQL_BAD_IMAGE = -2546,        // the image is damaged
    QX4_SQL_IO = -980,                // a file of the database cannot be read or written
    QX4_SQL_BAD_ARGUMENT = -2032,     // a parameter is invalid
    QX4_SQL_ROLL_PENDING = 1271,      // restored; roll forward still to run
    QX4_SQL_RESTORE_WARNING = 2540,   // restored with a warning
};

#define KVZ_QX4APP_EXPORT __attribute__((visibility("default")))

// Backs up the database named by alias to the medium; timestamp (15 bytes) receives the image's
// time stamp. bufferSize in 4 KiB pages (0: 4 MiB buffers).
KVZ_QX4APP_EXPORT int sqlubkp(const char* alias, uint32_t bufferSize, uint32_t repeat, uint32_t mode,
                              uint32_t type, char* applicationId, char* timestamp, uint32_t numBuffers,
                              void* spaces, Qx4MediaList* media, const char* user, const char* password,
                              void* reserved1, uint32_t optionsSize, void* options, uint32_t parallelism,
                              void* reserved2, uint32_t reserved3, uint32_t reserved4, Qx4SqlStatus* status);

// Restores the image of timestamp from the medium into the database's folder, or into targetPath
// when it is not null. rollPending 1: the restore needs no roll forward.
KVZ_QX4APP_EXPORT int sqlurestore(const char* alias, const char* targetAlias, uint32_t bufferSize,
                                  uint32_t noRollforward, uint32_t mode, uint32_t type, uint32_t reserved1,
                                  uint32_t repeat, char* applicationId, const char* timestamp,
                                  const char* targetPath, uint32_t numBuffers, void* reserved2, void* spaces,
                                  Qx4MediaList* media, const char* user, const char* password,
                                  void* reserved3, uint32_t optionsSize, void* options, uint32_t parallelism,
                                  void* reserved4, void* reserved5, void* reserved6, Qx4SqlStatus* status);

// Rolls the database forward: missing logs from the first active one on are fetched through the
// user exit into the log folder; the first active log then follows the last log found.
KVZ_QX4APP_EXPORT int sqluroll_api(Qx4RollInput* input, Qx4RollOutput* output, Qx4SqlStatus* status);

// The instance of the calling thread's later calls (and of the threads an operation starts), in
// place of QX4INSTANCE; null goes back to QX4INSTANCE. The environment is not changed, so threads
// of one process may work in different instances at once. Returns 0.
KVZ_QX4APP_EXPORT int sqleset_thread_instance(const char* instance);

// Reads configuration values of the database named dbname (a name or an alias).
KVZ_QX4APP_EXPORT int sqlfxdb(const char* dbname, uint16_t count, Qx4CfgEntry* entries, Qx4SqlStatus* status);

// The message and directory calls.

// One entry of the system database directory: blank-padded fields, not zero-terminated.
typedef struct Qx4DbDirEntry {
    char alias[8];
    char dbname[8];
    char drive[20];
    char nodename[8];  // "NODE" and the node number in four digits
    char comment[30];
    char reserved[2];
} Qx4DbDirEntry;

// One entry of the node directory: the node name blank-padded, the host name zero-terminated.
typedef struct Qx4NodeDirEntry {
    char nodename[8];
    char comment[78];
    char hostname[256];
    char reserved[2];
} Qx4NodeDirEntry;

enum { QX4_SQL_NO_DIRECTORY = -1031, QX4_SQL_BAD_HANDLE = -1032 };

// The message text of the status record's SQL code, cut to size - 1: its length, or -1.
KVZ_QX4APP_EXPORT int16_t sqlaintp_api(char* buffer, int16_t size, int16_t width, const char* messageFile,
                                       Qx4SqlStatus* status);
// The text of a 5-character SQLSTATE, cut to size - 1: 0, or -1 for an unknown state.
KVZ_QX4APP_EXPORT int16_t sqlogstt(char* buffer, int16_t size, int16_t width, const char* sqlstate);

// The system database directory of the instance (path empty or null): a handle and the number of
// entries; -1031 when the instance has no directory.
KVZ_QX4APP_EXPORT int sqledosd_api(const char* path, uint16_t* handle, uint16_t* count, Qx4SqlStatus* status);
// The next entry of an open directory; the entry stays valid until the directory is closed.
KVZ_QX4APP_EXPORT int sqledgne_api(uint16_t handle, Qx4DbDirEntry** entry, Qx4SqlStatus* status);
KVZ_QX4APP_EXPORT int sqledcls_api(uint16_t handle, Qx4SqlStatus* status);
// The node directory, in the same way.
KVZ_QX4APP_EXPORT int sqlenops_api(uint16_t* handle, uint16_t* count, Qx4SqlStatus* status);
KVZ_QX4APP_EXPORT int sqlengne_api(uint16_t handle, Qx4NodeDirEntry** entry, Qx4SqlStatus* status);
KVZ_QX4APP_EXPORT int sqlencls_api(uint16_t handle, Qx4SqlStatus* status);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(Qx4DbDirEntry, dbname) == 8);
static_assert(offsetof(Qx4DbDirEntry, nodename) == 36);
static_assert(offsetof(Qx4NodeDirEntry, hostname) == 86);
static_assert(sizeof(Qx4SqlStatus) == 136);
static_assert(offsetof(Qx4SqlStatus, sqlcode) == 12);
static_assert(offsetof(Qx4SqlStatus, sqlstate) == 131);
static_assert(sizeof(Qx4VendorBlock) == 520);
static_assert(offsetof(Qx4VendorBlock, options) == 264);
static_assert(offsetof(Qx4MediaList, sessions) == 4);
#endif
