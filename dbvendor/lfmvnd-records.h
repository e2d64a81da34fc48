// Records of the log-file-management vendor interface (native layout: pointers and the
// property's value slot are 8 bytes; integers keep their 32-bit widths). The caller owns them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LfmVndFileInfo;
struct LfmVndQueryQualifier;

// The value of a property; which member is meant follows from the property's name.
typedef union LfmVndValue {
    uint32_t number;                     // "API VERSION", "COUNT", "LF SIZE", ...
    char* text;                          // "LF NAME", "LF NODE", "LF DATE", ...
    struct LfmVndFileInfo* fileInfo;     // "LF STRUCT"
    struct LfmVndQueryQualifier* query;  // "EMERG RESTORE STRUCT"
    void* pointer;                       // any other name
} LfmVndValue;

typedef struct LfmVndProperty {
    char* name;
    LfmVndValue value;
} LfmVndProperty;

typedef struct LfmVndFileInfo {
    char* directory;
    char* filename;
    int32_t logFileNum;
    char* nodename;
    double filesize;
    LfmVndProperty qualifier;
    char* timestamp;
    int32_t status[2];
    void* qx4_internal;
    void* vnd_internal;
    struct LfmVndFileInfo* next;
} LfmVndFileInfo;

typedef struct LfmVndFileList {
    int32_t number_given;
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

#ifdef __cplusplus
}
static_assert(sizeof(LfmVndProperty) == 2 * sizeof(void*));
static_assert(offsetof(LfmVndFileInfo, filesize) % 8 == 0);
static_assert(sizeof(LfmVndQueryQualifier) == 4 * sizeof(LfmVndProperty));
#endif
