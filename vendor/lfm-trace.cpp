/*
 * Appends an indented name=value rendering of vendor interface structures to a string the caller
 * owns. The record formatters first write the pointer itself and then, if it is not null, a brace
 * block whose fields go one level deeper through the line helpers. The helpers return the same
 * string and leave the line open, so the calling formatter adds the line feed. Property, file info
 * and query qualifier records call one another, because a property's value may itself be a
 * structure. Apart from that text there is no shared state; a separate helper fills fixed-size
 * character fields.
 */
#include "vendor/lfm-trace.h"

#include <cstdio>
#include <cstring>

namespace lfm_trace {
namespace {

// A null name becomes empty text, so the line then starts with "=" after its indent.
std::string& head(std::string& text, unsigned level, const char* name) {
    text += indent(level);
    text += name ? name : "";
    text += '=';
    return text;
}

void appendPointer(std::string& text, const void* value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", value);
    text += buffer;
}

// The pointer form of a record; true when its fields follow.
bool openRecord(std::string& text, unsigned level, const char* name, const void* record) {
    // A null record leaves only the pointer line, with no brace opened. Callers must therefore
    // return at once on false and not call closeRecord.
    pointerLine(text, level, name, record);
    if (!record) return false;
    text += "->{\n";
    return true;
}

std::string& closeRecord(std::string& text, unsigned level) {
    text += indent(level);
    text += '}';
    return text;
}

// Compares with strcmp, so the name must not be null; property() tests that first.
bool oneOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

}  // namespace

std::string indent(unsigned level) {
    // Three blanks a level, capped at 32: level 10 gives 30, level 11 and deeper give 32. The test
    // comes before the product is used, so a huge level cannot overflow into a wrong width.
    return std::string(level >= 11 ? 32 : level * 3, ' ');
}

// Signed fields reach this through a cast, so a negative value shows as its 32-bit unsigned form:
// -1 prints as 4294967295.
std::string& unsignedLine(std::string& text, unsigned level, const char* name, uint32_t value) {
    head(text, level, name) += std::to_string(value);
    return text;
}

std::string& doubleLine(std::string& text, unsigned level, const char* name, double value) {
    // "%f" writes the full integer part. The largest double needs 309 digits, a point and 6
    // decimals, plus a sign, which fits in 400.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    head(text, level, name) += buffer;
    return text;
}

std::string& pointerLine(std::string& text, unsigned level, const char* name, const void* value) {
    head(text, level, name);
    appendPointer(text, value);
    return text;
}

std::string& intArrayLine(std::string& text, unsigned level, const char* name, const int32_t* values,
                          int count) {
    pointerLine(text, level, name, values);
    if (!values) return text;
    text += "->[";
    // Commas go only between values, so 3 and 0 give "->[3,0]" and a count of zero gives "->[]".
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(values[i]);
    }
    text += ']';
    return text;
}

std::string& stringLine(std::string& text, unsigned level, const char* name, const char* value,
                        size_t bound) {
    pointerLine(text, level, name, value);
    if (!value) return text;
    text += "->\"";
    // strnlen stops at the terminating zero or at the bound, so text without a terminator is cut
    // there instead of being read further.
    text.append(value, ::strnlen(value, bound));
    text += '"';
    return text;
}

std::string& okrReturn(std::string& text, unsigned level, const char* name, const Return* record) {
    if (!openRecord(text, level, name, record)) return text;
    unsignedLine(text, level + 1, "rc", static_cast<uint32_t>(record->rc)) += '\n';
    stringLine(text, level + 1, "desc", record->desc, sizeof record->desc) += '\n';
    pointerLine(text, level + 1, "reserve", record->reserve) += '\n';
    return closeRecord(text, level);
}

std::string& okrInitInput(std::string& text, unsigned level, const char* name, const OkrInitInput* record) {
    if (!openRecord(text, level, name, record)) return text;
    stringLine(text, level + 1, "trace_file", record->trace_file) += '\n';
    // An integer shown in pointer form: it is widened to pointer size first and is only printed,
    // never dereferenced.
    pointerLine(text, level + 1, "prompt_lvl",
                reinterpret_cast<const void*>(static_cast<intptr_t>(record->prompt_lvl))) += '\n';
    unsignedLine(text, level + 1, "num_sessions", record->num_sessions) += '\n';
    unsignedLine(text, level + 1, "useExistingTrace", static_cast<uint32_t>(record->useExistingTrace)) +=
        '\n';
    return closeRecord(text, level);
}

std::string& okrInitOutput(std::string& text, unsigned level, const char* name, const OkrInitOutput* record) {
    if (!openRecord(text, level, name, record)) return text;
    stringLine(text, level + 1, "vendor_id", record->vendor_id) += '\n';
    unsignedLine(text, level + 1, "version", static_cast<uint32_t>(record->version)) += '\n';
    unsignedLine(text, level + 1, "release", static_cast<uint32_t>(record->release)) += '\n';
    unsignedLine(text, level + 1, "level", static_cast<uint32_t>(record->level)) += '\n';
    stringLine(text, level + 1, "server_id", record->server_id) += '\n';
    return closeRecord(text, level);
}

std::string& bkObjArray(std::string& text, unsigned level, const char* name, const bkObj* array, int bound) {
    if (!openRecord(text, level, name, array)) return text;
    // The bound is the highest index read, not a count: 2 allows entries 0, 1 and 2. An entry with
    // flag 1 ends the array earlier and is itself still printed.
    for (int i = 0; i <= bound; ++i) {
        const std::string entry = "[" + std::to_string(i) + "]";
        if (openRecord(text, level + 1, entry.c_str(), &array[i])) {
            unsignedLine(text, level + 2, "o_flag", array[i].i_flag) += '\n';
            stringLine(text, level + 2, "o_name", static_cast<const char*>(array[i].i_thing)) += '\n';
            closeRecord(text, level + 1);
        }
        text += '\n';
        if (array[i].i_flag == 1) break;
    }
    return closeRecord(text, level);
}

std::string& property(std::string& text, unsigned level, const char* name, const LfmVndProperty* record) {
    if (!openRecord(text, level, name, record)) return text;
    stringLine(text, level + 1, "name", record->name) += '\n';
    const char* n = record->name;
    // The property's name decides how its value is read. For these names the number sits in the
    // pointer variable itself, so it is converted, not followed. Following it would read an
    // arbitrary address.
    if (n && oneOf(n, {"API VERSION", "API RELEASE", "LIB VERSION", "LIB RELEASE", "LL VERSION", "LL RELEASE",
                       "COUNT", "LF SIZE"})) {
        unsignedLine(text, level + 1, "value",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->value)));
    } else if (n && oneOf(n, {"LF NAME", "LF NODE", "LF DESC", "LF DATE", "LF BEFORE", "LF AFTER"})) {
        stringLine(text, level + 1, "value", static_cast<const char*>(record->value));
    } else if (n && std::strcmp(n, "LF STRUCT") == 0) {
        fileInfo(text, level + 1, "value", static_cast<const LfmVndFileInfo*>(record->value), 10);
    } else if (n && std::strcmp(n, "EMERG RESTORE STRUCT") == 0) {
        queryQualifier(text, level + 1, "value", static_cast<const LfmVndQueryQualifier*>(record->value));
    } else {
        // With an unknown or null name the type behind the pointer is not known, so only the
        // address is written.
        pointerLine(text, level + 1, "value", record->value);
    }
    text += '\n';
    return closeRecord(text, level);
}

std::string& fileInfo(std::string& text, unsigned level, const char* name, const LfmVndFileInfo* record,
                      int depth) {
    // The depth counts records along the next chain. With 2, two records are written in full and
    // the third as a bare pointer; a null next ends the chain sooner.
    if (depth <= 0) return pointerLine(text, level, name, record);
    if (!openRecord(text, level, name, record)) return text;
    const unsigned l = level + 1;
    stringLine(text, l, "directory", record->directory) += '\n';
    stringLine(text, l, "filename", record->filename) += '\n';
    unsignedLine(text, l, "logFileNum", static_cast<uint32_t>(record->logFileNum)) += '\n';
    stringLine(text, l, "nodename", record->nodename) += '\n';
    doubleLine(text, l, "filesize", record->filesize) += '\n';
    property(text, l, "&qualifier", &record->qualifier) += '\n';
    stringLine(text, l, "timestamp", record->timestamp) += '\n';
    intArrayLine(text, l, "status", record->status, 2) += '\n';
    pointerLine(text, l, "qx4_internal", record->qx4_internal) += '\n';
    pointerLine(text, l, "vnd_internal", record->vnd_internal) += '\n';
    fileInfo(text, l, "next", record->next, depth - 1) += '\n';
    return closeRecord(text, level);
}

std::string& fileList(std::string& text, unsigned level, const char* name, const LfmVndFileList* record,
                      int bound) {
    if (!openRecord(text, level, name, record)) return text;
    const unsigned l = level + 1;
    unsignedLine(text, l, "number_given", static_cast<uint32_t>(record->number_given)) += '\n';
    intArrayLine(text, l, "number_processed", record->number_processed, 2) += '\n';
    intArrayLine(text, l, "number_OK", record->number_OK, 2) += '\n';
    intArrayLine(text, l, "number_warnings", record->number_warnings, 2) += '\n';
    // The smaller of bound and number_given limits the chain: bound 5 with 2 given expands two
    // records. With 0 given, the data line is just the pointer.
    fileInfo(text, l, "data", record->data, bound < record->number_given ? bound : record->number_given) +=
        '\n';
    property(text, l, "&qualifier", &record->qualifier) += '\n';
    return closeRecord(text, level);
}

std::string& queryQualifier(std::string& text, unsigned level, const char* name,
                            const LfmVndQueryQualifier* record) {
    if (!openRecord(text, level, name, record)) return text;
    property(text, level + 1, "&fromTime", &record->fromTime) += '\n';
    property(text, level + 1, "&toTime", &record->toTime) += '\n';
    property(text, level + 1, "&filePattern", &record->filePattern) += '\n';
    property(text, level + 1, "&qx4_internal", &record->qx4_internal) += '\n';
    return closeRecord(text, level);
}

// Here n is the whole size of the destination. At most n - 1 bytes are copied and the rest is
// zeroed, so the result is terminated whenever n is not 0. With n = 8, "ABC" gives 3 bytes and 5
// zeros, while a ten-character text is cut to 7. A null source gives all zeros, and the length
// test keeps it away from memcpy.
char* boundedCopy(char* dst, const char* src, size_t n) {
    if (n == 0) return dst;
    const size_t length = src ? ::strnlen(src, n - 1) : 0;
    if (length > 0) std::memcpy(dst, src, length);
    std::memset(dst + length, 0, n - length);
    return dst;
}

}  // namespace lfm_trace
