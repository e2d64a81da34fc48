/* The result record of the database bridge's two C entry points, shared by the bridge library
 * (which fills rc to flag, the first 1048 bytes) and the service (which zeroes the whole record
 * before each call and fills the instance after a backup). An in-process record of this machine's
 * C layout; the offsets are fixed and checked. */
#ifndef KVZ_APPSERVER_BRIDGE_RECORD_H
#define KVZ_APPSERVER_BRIDGE_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KVZOR_QX4Result {
    int32_t rc;         /* the database's code, or the binding's */
    char timestamp[15]; /* backup: 14 digits and a zero byte */
    char text[1025];    /* message text, zero-terminated */
    int32_t flag;       /* backup: 0 when it ended with a time stamp, else 1 */
    char instance[12];  /* backup: the instance used, zero-terminated */
} KVZOR_QX4Result;

/* The part the bridge fills. */
#define KVZOR_QX4_BRIDGE_RECORD_SIZE 1048

typedef int (*kvzor_qx4_backupdb_fn)(const char* alias, const char* instance, const char* user,
                                     const char* password, KVZOR_QX4Result* result);
typedef int (*kvzor_qx4_restoredb_fn)(const char* alias, const char* instance, const char* user,
                                      const char* password, const char* timestamp,
                                      const char* rollforwardTime, int rollforward, KVZOR_QX4Result* result);

#ifdef __cplusplus
}
static_assert(offsetof(KVZOR_QX4Result, rc) == 0);
static_assert(offsetof(KVZOR_QX4Result, timestamp) == 4);
static_assert(offsetof(KVZOR_QX4Result, text) == 19);
static_assert(offsetof(KVZOR_QX4Result, flag) == 1044);
static_assert(offsetof(KVZOR_QX4Result, instance) == KVZOR_QX4_BRIDGE_RECORD_SIZE);
static_assert(sizeof(KVZOR_QX4Result) == 1060);
#endif

#endif
