/*
 * Turns records into indented, readable text for traces, copies text into fixed buffers and logs a
 * fixed set of environment variables. A simple printer starts with line(), which adds indentation,
 * name and "=" and hands the same string back for the value. A record dump opens a block, prints
 * its fields one level deeper with a line break after each, and closes the block at its own level;
 * nested records go through the same steps. The caller's string is all the printers share, so
 * output order is call order, and the caller must add the line break after a finished dump.
 */
#include "dbvendor/trace-dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/log/function-trace.h"

namespace kvzvendor {

namespace {

// Returns the caller's string itself, so a printer can append its value in the same expression. A
// null name counts as empty text, since appending a null char pointer to a std::string is
// undefined.
std::string& line(std::string& t, unsigned level, const char* name) {
    t += TraceIndent(level);
    t += name ? name : "";
    t += "=";
    return t;
}

std::string pointerText(const void* p) {
    // The text needs 18 characters and a terminator, which fits the 32 bytes. Address 0x1f prints
    // as 0x000000000000001f, and null as 0x and 16 zeros.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

// Record form helpers: the pointer line, then "->{" and a line break when not null.
bool open(std::string& t, unsigned level, const char* name, const void* r) {
    line(t, level, name) += pointerText(r);
    // False means that no block was begun: the caller must return without printing fields or
    // calling close(), or the text would get a brace with no partner.
    if (!r) return false;
    t += "->{\n";
    return true;
}
// Adds no line break after the brace, because a nested dump is a field of its parent and the
// parent calls next() after it. Breaking the line here as well would leave blank lines.
void close(std::string& t, unsigned level) {
    (t += TraceIndent(level)) += "}";
}
void next(std::string& t) {
    t += "\n";
}

}  // namespace

std::string TraceIndent(unsigned level) {
    // Level 10 gives 30 blanks. Level 11 would give 33 and is held at 32, as are deeper levels;
    // testing the level first also keeps the product from overflowing.
    return std::string(level >= 11 ? 32 : level * 3, ' ');
}

std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint32_t value) {
    return line(t, level, name) += std::to_string(value);
}
// Negative numbers appear as their 32-bit unsigned pattern: -1 prints as 4294967295.
// TraceIntPointer and TraceIntArray keep the sign.
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, int32_t value) {
    return TraceUnsigned(t, level, name, static_cast<uint32_t>(value));
}
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint16_t value) {
    return TraceUnsigned(t, level, name, static_cast<uint32_t>(value));
}
// Widened with its sign before the unsigned conversion, so -1 prints as 4294967295 and not as
// 65535.
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, int16_t value) {
    return TraceUnsigned(t, level, name, static_cast<uint32_t>(static_cast<int32_t>(value)));
}
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint64_t value) {
    return line(t, level, name) += std::to_string(value);
}

// Prints six decimals, so 1.5 becomes 1.500000. snprintf limits the text to 63 characters, however
// large the value is.
std::string& TraceDouble(std::string& t, unsigned level, const char* name, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", value);
    return line(t, level, name) += buf;
}

std::string& TracePointer(std::string& t, unsigned level, const char* name, const void* value) {
    return line(t, level, name) += pointerText(value);
}

std::string& TraceIntPointer(std::string& t, unsigned level, const char* name, const int32_t* value) {
    TracePointer(t, level, name, value);
    // The pointed-to number follows the address with its sign, for example ->-5.
    if (value) (t += "->") += std::to_string(*value);
    return t;
}

// The caller vouches for count readable elements. Values 0 and -5 with count 2 print as ->[0,-5];
// a count of 0 or less prints ->[] and reads no element.
std::string& TraceIntArray(std::string& t, unsigned level, const char* name, const int32_t* values,
                           int count) {
    TracePointer(t, level, name, values);
    if (!values) return t;
    t += "->[";
    for (int i = 0; i < count; ++i) {
        if (i) t += ",";
        t += std::to_string(values[i]);
    }
    return t += "]";
}

// Reads exactly one character, so the value needs no terminator. The letter B prints as ->'B'=42;
// the hexadecimal form keeps blanks and control characters recognisable.
std::string& TraceChar(std::string& t, unsigned level, const char* name, const char* value) {
    TracePointer(t, level, name, value);
    if (!value) return t;
    char buf[8];
    // Without the cast to unsigned char, a byte such as E4 could be sign-extended to FFFFFFE4
    // where char is signed, giving more than two digits.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(*value));
    ((t += "->'") += *value) += "'=";
    return t += buf;
}

std::string& TraceString(std::string& t, unsigned level, const char* name, const char* value,
                         unsigned bound) {
    TracePointer(t, level, name, value);
    if (!value) return t;
    t += "->\"";
    // strnlen stops at the first zero byte or at bound, so text without a terminator is acceptable
    // as long as bound bytes are readable. Quotes and line breaks inside the text are appended
    // unchanged.
    t.append(value, ::strnlen(value, bound));
    return t += "\"";
}

// Shows the same bytes twice: as text, which ends at the first zero byte, and as hexadecimal,
// which covers all count bytes. Bytes 41 00 42 with count 3 print as ->"A"=41 00 42. All count
// bytes must therefore be readable, even behind a zero.
std::string& TraceHexBytes(std::string& t, unsigned level, const char* name, const char* value,
                           unsigned count) {
    TraceString(t, level, name, value, count);
    if (!value) return t;
    t += "=";
    for (unsigned i = 0; i < count; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(value[i]));
        if (i) t += " ";
        t += buf;
    }
    return t;
}

std::string& TraceOkrReturn(std::string& t, unsigned level, const char* name, const Return* r) {
    // A null record ends here with just its pointer line. Otherwise each field is followed by
    // next(), so the closing brace starts on a line of its own.
    if (!open(t, level, name, r)) return t;
    TraceUnsigned(t, level + 1, "rc", r->rc), next(t);
    // The bound is the size of the field itself, not the default of 256, so the read stays within
    // the field even when it holds no terminator.
    TraceString(t, level + 1, "desc", r->desc, sizeof r->desc), next(t);
    TracePointer(t, level + 1, "reserve", r->reserve), next(t);
    close(t, level);
    return t;
}

std::string& TraceOkrSignalHandler(std::string& t, unsigned level, const char* name,
                                   const OkrSignalHandler* r) {
    if (!open(t, level, name, r)) return t;
    TraceUnsigned(t, level + 1, "sig", r->sig), next(t);
    // A function pointer does not convert implicitly to const void*, hence the cast. The address
    // is printed and the handler is not called.
    TracePointer(t, level + 1, "sigfunc", reinterpret_cast<const void*>(r->sigfunc)), next(t);
    close(t, level);
    return t;
}

std::string& TraceOkrCallback(std::string& t, unsigned level, const char* name, const OkrCallback* r) {
    if (!open(t, level, name, r)) return t;
    TraceUnsigned(t, level + 1, "cb", r->cb), next(t);
    TracePointer(t, level + 1, "sigfunc", reinterpret_cast<const void*>(r->sigfunc)), next(t);
    close(t, level);
    return t;
}

std::string& TraceOkrInitInput(std::string& t, unsigned level, const char* name, const OkrInitInput* r) {
    if (!open(t, level, name, r)) return t;
    TraceString(t, level + 1, "trace_file", r->trace_file), next(t);
    // prompt_lvl is a number here, widened to pointer size and shown in pointer form: 1 prints as
    // 0x0000000000000001. Nothing is read through it.
    TracePointer(t, level + 1, "prompt_lvl",
                 reinterpret_cast<const void*>(static_cast<intptr_t>(r->prompt_lvl))),
        next(t);
    TraceUnsigned(t, level + 1, "num_sessions", r->num_sessions), next(t);
    TraceUnsigned(t, level + 1, "useExistingTrace", r->useExistingTrace), next(t);
    close(t, level);
    return t;
}

std::string& TraceOkrInitOutput(std::string& t, unsigned level, const char* name, const OkrInitOutput* r) {
    if (!open(t, level, name, r)) return t;
    TraceString(t, level + 1, "vendor_id", r->vendor_id), next(t);
    TraceUnsigned(t, level + 1, "version", r->version), next(t);
    TraceUnsigned(t, level + 1, "release", r->release), next(t);
    TraceUnsigned(t, level + 1, "level", r->level), next(t);
    TraceString(t, level + 1, "server_id", r->server_id), next(t);
    close(t, level);
    return t;
}

std::string& TraceOkrInfoArray(std::string& t, unsigned level, const char* name, const bkObj* r, int bound) {
    if (!open(t, level, name, r)) return t;
    // The bound is the last index, not a count: bound 2 visits up to three entries, and a negative
    // bound prints an empty block. Without an entry whose flag is 1, the entries from 0 to bound
    // must all be readable.
    for (int i = 0; i <= bound; ++i) {
        char entryName[24];
        std::snprintf(entryName, sizeof entryName, "[%d]", i);
        if (open(t, level + 1, entryName, &r[i])) {
            TraceUnsigned(t, level + 2, "o_flag", r[i].i_flag), next(t);
            // i_thing is read as text here, so the list's entries must point to characters or be
            // null. TraceBkObj makes no such demand and prints the address alone.
            TraceString(t, level + 2, "o_name", static_cast<const char*>(r[i].i_thing)), next(t);
            close(t, level + 1);
        }
        next(t);
        // Tested after the entry has been printed and closed, so the entry that ends the list is
        // part of the dump.
        if (r[i].i_flag == 1) break;
    }
    close(t, level);
    return t;
}

std::string& TraceBkObj(std::string& t, unsigned level, const char* name, const bkObj* r) {
    if (!open(t, level, name, r)) return t;
    TraceUnsigned(t, level + 1, "i_flag", r->i_flag), next(t);
    TracePointer(t, level + 1, "i_thing", r->i_thing), next(t);
    close(t, level);
    return t;
}

std::string& TraceQX4SessionInfo(std::string& t, unsigned level, const char* name, const QX4SessionInfo* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceString(t, l, "QX4_id", r->QX4_id), next(t);
    TraceString(t, l, "version", r->version), next(t);
    TraceString(t, l, "release", r->release), next(t);
    TraceString(t, l, "level", r->level), next(t);
    // Printed by TraceChar because one character is read; TraceString would go on to a zero byte
    // or its bound.
    TraceChar(t, l, "action", r->action), next(t);
    TraceString(t, l, "filename", r->filename), next(t);
    TraceString(t, l, "server_id", r->server_id), next(t);
    TraceString(t, l, "qx4instance", r->qx4instance), next(t);
    TraceString(t, l, "type", r->type), next(t);
    TraceString(t, l, "dbname", r->dbname), next(t);
    TraceString(t, l, "alias", r->alias), next(t);
    TraceString(t, l, "timestamp", r->timestamp), next(t);
    TraceString(t, l, "sequence", r->sequence), next(t);
    // Only the list's address is shown. Its entries need TraceOkrInfoArray, which takes a bound.
    TracePointer(t, l, "obj_list", r->obj_list), next(t);
    TraceUnsigned(t, l, "max_bytes_per_txn", r->max_bytes_per_txn), next(t);
    TraceString(t, l, "image_filename", r->image_filename), next(t);
    TracePointer(t, l, "reserve", r->reserve), next(t);
    TraceString(t, l, "nodename", r->nodename), next(t);
    TracePointer(t, l, "password", r->password), next(t);  // the address only, never the text
    TraceString(t, l, "owner", r->owner), next(t);
    TraceString(t, l, "mcNameP", r->mcNameP), next(t);
    TraceUnsigned(t, l, "nodeNum", r->nodeNum), next(t);
    close(t, level);
    return t;
}

std::string& TraceVendorSessionInfo(std::string& t, unsigned level, const char* name,
                                    const VendorSessionInfo* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceString(t, l, "vendor_id", r->vendor_id), next(t);
    TraceString(t, l, "version", r->version), next(t);
    TraceString(t, l, "release", r->release), next(t);
    TraceString(t, l, "level", r->level), next(t);
    TraceString(t, l, "server_id", r->server_id), next(t);
    TraceUnsigned(t, l, "max_bytes_per_txn", r->max_bytes_per_txn), next(t);
    TraceUnsigned(t, l, "num_objects_in_backup", r->num_objects_in_backup), next(t);
    TracePointer(t, l, "reserve", r->reserve), next(t);
    close(t, level);
    return t;
}

std::string& TraceSessionInitInput(std::string& t, unsigned level, const char* name,
                                   const SessionInitInput* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    // The nested session is dumped one level deeper, and its closing brace lines up with this
    // field's name. A null session takes a single line.
    TraceQX4SessionInfo(t, l, "QX4_session", r->QX4_session), next(t);
    TraceUnsigned(t, l, "size_options", r->size_options), next(t);
    TraceUnsigned(t, l, "size_HI_order", r->size_HI_order), next(t);
    TraceUnsigned(t, l, "size_LOW_order", r->size_LOW_order), next(t);
    // size_options limits the read, since options need not end in a zero byte, and 256 limits the
    // output: size 40 reads at most 40 bytes, size 1000 at most 256. A zero byte ends the text
    // earlier.
    TraceString(t, l, "options", static_cast<const char*>(r->options),
                r->size_options < 256 ? r->size_options : 256),
        next(t);
    TracePointer(t, l, "reserve", r->reserve), next(t);
    TracePointer(t, l, "prompt_lvl", r->prompt_lvl), next(t);
    TraceUnsigned(t, l, "num_sessions", r->num_sessions), next(t);
    close(t, level);
    return t;
}

std::string& TraceSessionInitOutput(std::string& t, unsigned level, const char* name,
                                    const SessionInitOutput* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceVendorSessionInfo(t, l, "vendor_session", r->vendor_session), next(t);
    // Read as text of at most 64 bytes, so a non-null block must be readable up to its first zero
    // byte or for 64 bytes.
    TraceString(t, l, "pVendorCB", static_cast<const char*>(r->pVendorCB), 64), next(t);
    TracePointer(t, l, "reserve", r->reserve), next(t);
    close(t, level);
    return t;
}

std::string& TraceDataBuffer(std::string& t, unsigned level, const char* name, const DataBuffer* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceUnsigned(t, l, "obj_num", r->obj_num), next(t);
    TraceUnsigned(t, l, "buff_size", r->buff_size), next(t);
    TraceUnsigned(t, l, "actual_buff_size", r->actual_buff_size), next(t);
    // Limits the dump to the first 16 bytes: a size of 5 gives 5, 4096 gives 16. A negative size
    // must become 0 before the conversion, because -1 as unsigned would ask for 4294967295 bytes.
    const unsigned count =
        r->buff_size < 0 ? 0u : static_cast<unsigned>(r->buff_size < 16 ? r->buff_size : 16);
    TraceHexBytes(t, l, "dataptr", r->dataptr, count), next(t);
    TracePointer(t, l, "reserve", r->reserve), next(t);
    close(t, level);
    return t;
}

std::string& TraceReturnCode(std::string& t, unsigned level, const char* name, const ReturnCode* r) {
    if (!open(t, level, name, r)) return t;
    TraceUnsigned(t, level + 1, "return_code", r->return_code), next(t);
    TraceString(t, level + 1, "description", r->description, sizeof r->description), next(t);
    TracePointer(t, level + 1, "reserve", r->reserve), next(t);
    close(t, level);
    return t;
}

// The property's name decides which member of value is read and how. A new property whose value is
// to be shown as a number or text must be added to the matching list; until then its value is
// printed as a bare pointer.
std::string& TraceLfmVndProperty(std::string& t, unsigned level, const char* name, const LfmVndProperty* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceString(t, l, "name", r->name), next(t);
    static const char* const numbers[] = {"API VERSION", "API RELEASE", "LIB VERSION", "LIB RELEASE",
                                          "LL VERSION",  "LL RELEASE",  "COUNT",       "LF SIZE"};
    static const char* const texts[] = {"LF NAME", "LF NODE", "LF DESC", "LF DATE", "LF BEFORE", "LF AFTER"};
    auto is = [&](const char* const* list, size_t n) {
        // The null test in the loop condition keeps strcmp from seeing a null name. Such a
        // property matches no list and ends in the pointer case.
        for (size_t i = 0; r->name && i < n; ++i)
            if (std::strcmp(r->name, list[i]) == 0) return true;
        return false;
    };
    // The comparisons are exact, including case and blanks. "LF STRUCT" leads into a file chain up
    // to 10 records deep and "EMERG RESTORE STRUCT" into a query record; these dumps print
    // properties in turn, so the functions call each other.
    if (is(numbers, std::size(numbers)))
        TraceUnsigned(t, l, "value", r->value.number);
    else if (is(texts, std::size(texts)))
        TraceString(t, l, "value", r->value.text);
    else if (r->name && std::strcmp(r->name, "LF STRUCT") == 0)
        TraceLfmVndFileInfo(t, l, "value", r->value.fileInfo, 10);
    else if (r->name && std::strcmp(r->name, "EMERG RESTORE STRUCT") == 0)
        TraceLfmVndQueryQualifier(t, l, "value", r->value.query);
    else
        TracePointer(t, l, "value", r->value.pointer);
    next(t);
    close(t, level);
    return t;
}

std::string& TraceLfmVndFileInfo(std::string& t, unsigned level, const char* name, const LfmVndFileInfo* r,
                                 int depth) {
    // Iterative over the chain so that a long or circular chain cannot exhaust the stack.
    struct Frame {
        unsigned level;
    };
    unsigned l = level;
    int opened = 0;
    const char* fieldName = name;
    // Ends at a null link or after depth records, whichever comes first, so a chain that loops
    // back repeats its records at most depth times. opened counts the blocks that still need a
    // closing brace.
    for (int d = depth; r && d > 0; --d, r = r->next, ++opened) {
        open(t, l, fieldName, r);
        const unsigned f = l + 1;
        TraceString(t, f, "directory", r->directory), next(t);
        TraceString(t, f, "filename", r->filename), next(t);
        TraceUnsigned(t, f, "logFileNum", r->logFileNum), next(t);
        TraceString(t, f, "nodename", r->nodename), next(t);
        TraceDouble(t, f, "filesize", r->filesize), next(t);
        // The qualifier is embedded in the record, so its address is not null and its block is
        // always opened.
        TraceLfmVndProperty(t, f, "&qualifier", &r->qualifier), next(t);
        TraceString(t, f, "timestamp", r->timestamp), next(t);
        TraceIntArray(t, f, "status", r->status, 2), next(t);
        TracePointer(t, f, "qx4_internal", r->qx4_internal), next(t);
        TracePointer(t, f, "vnd_internal", r->vnd_internal), next(t);
        // The next record is printed as a field called "next" of the current one, one level
        // deeper. Starting at level 0, three records open at levels 0, 1 and 2, and the last link
        // is printed at level 3.
        l = f;
        fieldName = "next";
    }
    // The last link: the pointer only (null, or the depth was used up).
    line(t, l, fieldName) += pointerText(r);
    // Closes the blocks from the innermost outwards, taking l back to the starting level. The line
    // break comes before each brace, so the text ends without one like the other dumps. With no
    // block opened, only the pointer line remains.
    for (int i = 0; i < opened; ++i) {
        next(t);
        --l;
        close(t, l);
    }
    return t;
}

std::string& TraceLfmVndFileList(std::string& t, unsigned level, const char* name, const LfmVndFileList* r,
                                 int bound) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceUnsigned(t, l, "number_given", r->number_given), next(t);
    TraceIntArray(t, l, "number_processed", r->number_processed, 2), next(t);
    TraceIntArray(t, l, "number_OK", r->number_OK, 2), next(t);
    TraceIntArray(t, l, "number_warnings", r->number_warnings, 2), next(t);
    // Follows no more links than the list claims to hold: bound 10 with number_given 3 prints up
    // to 3 records. If the smaller number is 0 or less, only the data pointer appears.
    TraceLfmVndFileInfo(t, l, "data", r->data, IntMin(bound, r->number_given)), next(t);
    TraceLfmVndProperty(t, l, "&qualifier", &r->qualifier), next(t);
    close(t, level);
    return t;
}

std::string& TraceLfmVndQueryQualifier(std::string& t, unsigned level, const char* name,
                                       const LfmVndQueryQualifier* r) {
    if (!open(t, level, name, r)) return t;
    const unsigned l = level + 1;
    TraceLfmVndProperty(t, l, "&fromTime", &r->fromTime), next(t);
    TraceLfmVndProperty(t, l, "&toTime", &r->toTime), next(t);
    TraceLfmVndProperty(t, l, "&filePattern", &r->filePattern), next(t);
    TraceLfmVndProperty(t, l, "&qx4_internal", &r->qx4_internal), next(t);
    close(t, level);
    return t;
}

// A variable that is set but empty gives an empty string, which keeps it distinct from an unset
// one. The value is copied at once, because later changes to the environment may invalidate
// getenv's pointer.
std::string GetEnvOrNotSet(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string("not set");
}

void TraceEnvironment() {
    OKR_FUNCTION_TRACE(okr_log_context, "TraceEnvironment()");
    // Leaves before any variable is looked up or any text is built when the lines would not be
    // wanted.
    if (okr_log_context->verbosity() < LOG__VERBOSE) return;
    for (const char* name : {"PATH", "ZOLT_PROFILE", "ZOLT_DEBUG", "KESTEL_PORT", "VLQI_DIR", "VLQI_CONFIG",
                             "VLQI_LOG", "QX4_VENDOR_INI", "QX4INSTANCE"})
        OKR_TRACE_LINE(LOG__VERBOSE, okr_log_context, "TraceEnvironment()",
                       std::string(name) + "=" + GetEnvOrNotSet(name));
}

char* SafeStrCopy(char* dst, const char* src, size_t n) {
    if (n == 0) return dst;
    // Looks at no more than n - 1 source bytes, so src may lack a terminator if it is that long.
    // src must not be null, and the memcpy below requires that the two areas do not overlap.
    const size_t len = ::strnlen(src, n - 1);
    std::memcpy(dst, src, len);
    // len is at most n - 1, so at least one zero is written. With n 5, "abcdef" becomes "abcd" and
    // one zero, while "ab" is followed by three zeros that clear older contents.
    std::memset(dst + len, 0, n - len);
    return dst;
}

char* SafeStrCat(char* dst, const char* src, size_t n) {
    // dst must already be terminated, and n bytes from its terminator onwards must be writable,
    // since SafeStrCopy fills them all. For "abc" in a 10-byte buffer, n is at most 7.
    SafeStrCopy(dst + std::strlen(dst), src, n);
    return dst;
}

char* SafeStrCatLimit(char* dst, const char* src, size_t n) {
    const size_t len = ::strnlen(dst, n);
    // No terminator within n bytes means there is no end to append to, so dst stays unchanged.
    // This also keeps n - len from becoming 0.
    if (len >= n) return dst;
    // With n 8, dst "abcde" and src "xyz", 3 bytes remain: "xy" and the zero are written, giving
    // "abcdexy".
    SafeStrCopy(dst + len, src, n - len);
    return dst;
}

int32_t IntMin(int32_t a, int32_t b) {
    return b < a ? b : a;
}
int32_t IntMax(int32_t a, int32_t b) {
    return b > a ? b : a;
}

}  // namespace kvzvendor
