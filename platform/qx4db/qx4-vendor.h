// The database's vendor backup interface: the records it passes to a vendor library and the five
// entry points it looks up there (sqluvint, sqluvput, sqluvget, sqluvend, sqluvdel). Native layout:
// pointers are 8 bytes; field order, integer widths and signedness are the interface's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The database's description of one operation.
typedef struct QX4SessionInfo {
    char* QX4_id;
    char* version;
    char* release;
    char* level;
    char* action;  // one character: 'R' restore, 'W' backup
    char* filename;
    char* server_id;
    char* qx4instance;
    char* type;  // "0" full, "3"/"4" partial, "0x10" incremental, "0x30" log
    char* dbname;
    char* alias;
    char* timestamp;  // 14 digits of the image's time; may be null
    char* sequence;   // decimal number of this session within the operation
    void* obj_list;
    int32_t max_bytes_per_txn;
    char* image_filename;
    void* reserve;
    char* nodename;
    char* password;
    char* owner;
    char* mcNameP;
    int16_t nodeNum;
} QX4SessionInfo;

typedef struct SessionInitInput {
    QX4SessionInfo* QX4_session;
    uint16_t size_options;
    uint32_t size_HI_order;
    uint32_t size_LOW_order;
    void* options;
    void* reserve;
    void* prompt_lvl;
    uint16_t num_sessions;
} SessionInitInput;

typedef struct VendorSessionInfo {
    char* vendor_id;
    char* version;
    char* release;
    char* level;
    char* server_id;
    int32_t max_bytes_per_txn;
    int32_t num_objects_in_backup;
    void* reserve;
} VendorSessionInfo;

typedef struct SessionInitOutput {
    VendorSessionInfo* vendor_session;
    void* pVendorCB;
    void* reserve;
} SessionInitOutput;

typedef struct DataBuffer {
    int32_t obj_num;
    int32_t buff_size;
    int32_t actual_buff_size;
    char* dataptr;
    void* reserve;
} DataBuffer;

typedef struct ReturnCode {
    int32_t return_code;
    char description[30];  // at most 29 characters and the terminating zero
    void* reserve;
} ReturnCode;

// Vendor return codes the database acts on.
enum {
    QX4_VENDOR_OK = 0,
    QX4_VENDOR_ERR = 2,
    QX4_VENDOR_INIT_FAILED = 3,
    QX4_VENDOR_INVALID = 4,
    QX4_VENDOR_NOT_FOUND = 5,
    QX4_VENDOR_OBJ_EXISTS = 6,
    QX4_VENDOR_PERMISSION = 7,
    QX4_VENDOR_INVALID_USER = 9,
    QX4_VENDOR_COMM = 10,
    QX4_VENDOR_OUT_OF_RESOURCES = 11,
    QX4_VENDOR_INVALID_HANDLE = 12,
    QX4_VENDOR_IO = 13,
    QX4_VENDOR_COMMIT_FAILED = 17,
    QX4_VENDOR_DEV_ERROR = 18,
    QX4_VENDOR_NO_MORE_DATA = 22,
    QX4_VENDOR_MORE_DATA = 23,
    QX4_VENDOR_MEDIA_FULL = 25,
    QX4_VENDOR_ABORT_FAILED = 29,
};

typedef int (*sqluvint_fn)(SessionInitInput* in, SessionInitOutput* out, ReturnCode* rc);
typedef int (*sqluvput_fn)(void* pVendorCB, DataBuffer* data, ReturnCode* rc);
typedef int (*sqluvget_fn)(void* pVendorCB, DataBuffer* data, ReturnCode* rc);
typedef int (*sqluvend_fn)(int32_t action, void* pVendorCB, SessionInitOutput* out, ReturnCode* rc);
typedef int (*sqluvdel_fn)(void* a, void* b, ReturnCode* rc);

// sqluvend's action: commit or abort.
enum { QX4_VENDOR_COMMIT = 0, QX4_VENDOR_ABORT = 1 };

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(QX4SessionInfo, max_bytes_per_txn) == 14 * sizeof(void*));
static_assert(offsetof(QX4SessionInfo, nodeNum) == 21 * sizeof(void*));
static_assert(offsetof(ReturnCode, description) == 4);
static_assert(sizeof(((ReturnCode*)nullptr)->description) == 30);
static_assert(offsetof(DataBuffer, dataptr) == 16 || offsetof(DataBuffer, dataptr) == 12);
#endif
