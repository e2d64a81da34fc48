// The C interface of the backup library: records and exports (native layout, 8-byte pointers).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Caller and library share these records as raw memory, so the order and width of the fields must
// not change. Here desc fills bytes 4 to 259, word260 starts at 260 and reserve at 264, 272 bytes
// in all.
typedef struct Return {
    int32_t rc;
    char desc[256];
    int32_t word260;
    void* reserve;
} Return;

// Two bytes of padding follow num_sessions, which puts useExistingTrace at offset 16. okrinit
// takes this record by value, so its size is part of the call itself.
typedef struct OkrInitInput {
    char* trace_file;
    int32_t prompt_lvl;
    uint16_t num_sessions;
    int32_t useExistingTrace;
    char reserved[256];
} OkrInitInput;

typedef struct OkrInitOutput {
    char* vendor_id;
    int32_t version;
    int32_t release;
    int32_t level;
    char* server_id;
} OkrInitOutput;

typedef struct OkrCallback {
    int32_t cb;
    void (*sigfunc)(const char*);
} OkrCallback;

typedef struct OkrSignalHandler {
    int32_t sig;
    void (*sigfunc)(int);
} OkrSignalHandler;

// Four bytes of padding follow i_flag, so i_thing sits at offset 8 and array elements are 16 bytes
// apart.
typedef struct bkObj {
    uint32_t i_flag;
    void* i_thing;
} bkObj;

// Keeps the exports visible even when the library is built with hidden symbols by default.
#define KVZ_OKR_EXPORT __attribute__((visibility("default")))

KVZ_OKR_EXPORT int okrinit(Return* err, OkrInitInput in, OkrCallback* cb, OkrInitOutput* out,
                           OkrSignalHandler* sh);
KVZ_OKR_EXPORT int okropen(Return* err, const char* bkfilnam, int mode, int filsizest, int tpblksiz,
                           bkObj* objs, const char* caller, const char* type, const char* request);
KVZ_OKR_EXPORT int okrwrite(Return* err, int handle, const char* buffer, int bufsize);
KVZ_OKR_EXPORT int okrread(Return* err, int handle, char* buffer, unsigned int size, int* got);
KVZ_OKR_EXPORT int okrclose(Return* err, int handle);
KVZ_OKR_EXPORT int okrremove(Return* err, const char* bkfilnam, bkObj* objs);
KVZ_OKR_EXPORT char** okrinfo(Return* err, const char* name, bkObj* objs);
KVZ_OKR_EXPORT int initLib(void);
KVZ_OKR_EXPORT int closeLib(void);

#ifdef __cplusplus
}
#endif
