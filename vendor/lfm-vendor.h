// The log-file vendor interface of libkvzqx4.so: its records and its eleven LfmVnd exports.
//
// The caller owns every record it passes; the library never allocates or frees one. Records are
// native (8-byte pointers). Every function returns a result code whose range tells the severity
// (LfmVndGetMsg turns any code into a text); the functions over a file list leave a code per file in
// the first word of its `status` and answer 0 (all done), 32 (the rest only warnings) or 64.
// Calls may come from any thread: the library runs them one after the other.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A name and a value whose kind follows from the name (a number, a text or a record pointer).
typedef struct LfmVndProperty {
    const char* name;
    void* value;
} LfmVndProperty;

// One log file; records are chained through `next`.
typedef struct LfmVndFileInfo {
    const char* directory;  // directory of the local file; null: the name alone is the path
    const char* filename;   // file name, also the stored object's name
    int32_t logFileNum;     // not used
    const char* nodename;   // database node name, object item 48
    double filesize;        // archive: set from the local file; retrieve: the size expected
    LfmVndProperty qualifier;
    const char* timestamp;
    int32_t status[2];  // the file's result code; 600 once the file was taken up
    void* qx4_internal;
    void* vnd_internal;
    struct LfmVndFileInfo* next;
} LfmVndFileInfo;

// The files of one call and its counters (first words count, second words are cleared).
typedef struct LfmVndFileList {
    int32_t number_given;  // how many records of `data` to take up
    int32_t number_processed[2];
    int32_t number_OK[2];
    int32_t number_warnings[2];
    LfmVndFileInfo* data;
    LfmVndProperty qualifier;
} LfmVndFileList;

typedef struct LfmVndQueryQualifier {
    LfmVndProperty fromTime;
    LfmVndProperty toTime;
    LfmVndProperty filePattern;
    LfmVndProperty qx4_internal;
} LfmVndQueryQualifier;

#define KVZ_LFM_EXPORT __attribute__((visibility("default")))

// Opens the one session of the process: *session becomes 42. 0, or 67 when okrinit failed.
KVZ_LFM_EXPORT int LfmVndSessionOpen(const char* dbInstance, const char* databaseName, const char* sapSid,
                                     LfmVndProperty* openData, int traceLevel, void* traceHandle,
                                     int* session);
// Changes nothing and answers 0.
KVZ_LFM_EXPORT int LfmVndSessionClose(int session);
// Writes the text of messageId into message (1024 bytes); answers 0.
KVZ_LFM_EXPORT int LfmVndGetMsg(int session, int messageId, char* message);
// Stores each file of the list as one object; archive_type must be 1 (else 514).
KVZ_LFM_EXPORT int LfmVndArchive(int session, LfmVndFileList* pFiles, int archive_type);
// Fetches each file of the list from its object into the local file.
KVZ_LFM_EXPORT int LfmVndRetrieve(int session, LfmVndFileList* pFiles);
// Asks the backup library to remove each file's object.
KVZ_LFM_EXPORT int LfmVndDelete(int session, LfmVndFileList* pFiles);
// Not supported: 71, nothing written through the pointers.
KVZ_LFM_EXPORT int LfmVndQuerySingle(int session, LfmVndProperty qualifier1, LfmVndProperty qualifier2,
                                     LfmVndProperty qualifier3, LfmVndProperty qualifier4,
                                     LfmVndProperty* result);
KVZ_LFM_EXPORT int LfmVndQueryOpen(int session, LfmVndProperty qualifier1, LfmVndProperty qualifier2,
                                   LfmVndProperty qualifier3, LfmVndProperty qualifier4,
                                   const char* resultType, int* queryHandle);
KVZ_LFM_EXPORT int LfmVndQueryNext(int queryHandle, LfmVndProperty* result);
KVZ_LFM_EXPORT int LfmVndQueryClose(int queryHandle);
KVZ_LFM_EXPORT int LfmVndDoCommand(int session, const char* operation, LfmVndProperty* info);

#ifdef __cplusplus
}
#endif
