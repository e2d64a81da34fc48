// The database's vendor backup interface of libkvzqx4.so, on the okr exports.
#pragma once

#include <string>

#include "dbvendor/qx4-restore-sessions.h"
#include "dbvendor/qx4-util.h"
#include "platform/qx4db/qx4-vendor.h"

extern "C" {
__attribute__((visibility("default"))) int sqluvint(SessionInitInput* in, SessionInitOutput* out,
                                                    ReturnCode* rc);
__attribute__((visibility("default"))) int sqluvput(void* pVendorCB, DataBuffer* data, ReturnCode* rc);
__attribute__((visibility("default"))) int sqluvget(void* pVendorCB, DataBuffer* data, ReturnCode* rc);
__attribute__((visibility("default"))) int sqluvend(int32_t action, void* pVendorCB, SessionInitOutput* out,
                                                    ReturnCode* rc);
__attribute__((visibility("default"))) int sqluvdel(void* a, void* b, ReturnCode* rc);
}

namespace kvzvendor {

// The object name of the latest session start of the process.
const char* lastObjectName();
// The session log's file name; empty before the first session start.
std::string SessionLogName();

// A block handed to the database: sqluvend takes it (once; a second end of it is refused). sqluvint
// calls it for every block it hands out; a block made elsewhere goes through it too.
void VendorBlockGiven(const VendorCB* cb);

// Vendor codes of the okr results.
int32_t OpenCode(int32_t okrRc);
int32_t WriteCode(int32_t okrRc);
int32_t ReadCode(int32_t okrRc, int32_t bytesRead);

}  // namespace kvzvendor
