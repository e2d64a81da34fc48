// The log-file vendor interface of libkvzqx4.so: its eleven LfmVnd exports (records in
// dbvendor/lfmvnd-records.h).
//
// The caller owns every record it passes; the library never allocates or frees one. Every function returns a
// result code whose range tells the severity (LfmVndGetMsg turns any code into a text); the functions over a
// file list leave a code per file in the first word of its `status` and answer 0 (all done), 32 (the rest
// only warnings) or 64. Calls may come from any thread: the library runs them one after the other.
#pragma once

#include <stdint.h>

#include "dbvendor/lfmvnd-records.h"

#ifdef __cplusplus
extern "C" {
#endif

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
