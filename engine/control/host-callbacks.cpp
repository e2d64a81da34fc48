/*
 * Hands output lines, questions and file notices of a run to the functions in the host's callback
 * table. Each call exists twice: the form taking a ZOLT_Control reads the table from
 * dyn_info.callbacks and, where the kind of caller matters, that kind from stat_info.database,
 * then forwards to the form that does the work. The caller kind decides the route: a backint
 * caller is served by entry type, while text for other callers goes to the table's first entry and
 * their file notices are skipped. No state is kept here between calls.
 */
#include "engine/control/host-callbacks.h"

#include <array>
#include <memory>

#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/msg/file-part.h"
#include "framework/task/object-description.h"
#include "framework/text/file-names.h"

namespace {

using ListFn = void (*)(const char*);
using ReplyFn = void (*)(char*);
using PasswordFn = void (*)(std::u16string*);
using OutputFn = void (*)(const std::u16string&);
using OnlineFn = int (*)(const ZOLT_FilePart*, int);
using DoneFn = int (*)(OKR_Object_Description* const*, int);

template <class F>
F as(const ZOLT_HostCallback* entry) {
    // Nothing checks the cast: F has to be the signature the host compiled for this entry's type,
    // or the call is undefined behaviour.
    return reinterpret_cast<F>(entry->function);
}

bool backint(int32_t callerKind) {
    return callerKind == zolt_host::kBackintCaller;
}

// Entry 0, when the table has a real one.
const ZOLT_HostCallback* firstEntry(const ZOLT_HostCallback* table) {
    // Type 0 in the first entry means an empty table. Any other type is accepted here, so the
    // first entry must take a narrow string whatever its type.
    if (!table || table->type == 0 || !table->function) return nullptr;
    return table;
}

std::string asciiForm(const std::u16string& text) {
    // Keeps the low byte of each UTF-16 unit, so the length stays the same: 0x0041 becomes 0x41,
    // and 0x20AC becomes 0xAC.
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    return out;
}

void callNarrow(const ZOLT_HostCallback* entry, const std::string& text) {
    if (entry && entry->function) as<ListFn>(entry)(text.c_str());
}

void reportMissing() {
    okr_log_msgid(zuq::ZUQ2002E, nullptr, okr_log_origin(), u"GET_C_MESSAGE");
}

}  // namespace

namespace zolt_host {

const ZOLT_HostCallback* findCallback(const ZOLT_HostCallback* table, int32_t type) {
    if (!table) return nullptr;
    // The first entry of the type decides: if its function is null the result is null, even when a
    // later entry of the same type has one.
    for (const ZOLT_HostCallback* e = table; e->type != 0; ++e)
        if (e->type == type) return e->function ? e : nullptr;
    return nullptr;
}

}  // namespace zolt_host

void callHostOutput(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& text) {
    if (backint(callerKind)) {
        // This entry takes the UTF-16 text itself; without it, a backint caller's text falls
        // through to the first entry in multibyte form.
        if (const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kOutput)) {
            as<OutputFn>(e)(text);
            return;
        }
    }
    callNarrow(firstEntry(table), kvz::toMultibyte(text));
}

void callHostListOutput(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& text) {
    if (!backint(callerKind)) {
        callNarrow(firstEntry(table), kvz::toMultibyte(text));
        return;
    }
    // Unlike the output entry, the list entry takes multibyte text, so it and the fallback share
    // one call.
    const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kListOutput);
    callNarrow(e ? e : firstEntry(table), kvz::toMultibyte(text));
}

std::optional<std::string> callHostGetReply(const ZOLT_HostCallback* table) {
    const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kGetReply);
    if (!e) {
        reportMissing();
        return std::nullopt;
    }
    auto exchange = std::make_unique<std::array<char, zolt_host::kReplyBufferSize>>();
    exchange->fill('\0');
    as<ReplyFn>(e)(exchange->data());
    // The reply ends at the first NUL, or at the buffer's end if there is none. An empty reply is
    // an empty string, distinct from the nullopt of a missing entry.
    size_t n = 0;
    while (n < exchange->size() && (*exchange)[n] != '\0') ++n;
    return std::string(exchange->data(), n);
}

std::optional<std::string> callHostGetPassword(const ZOLT_HostCallback* table) {
    const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kGetPassword);
    if (!e) {
        reportMissing();
        return std::nullopt;
    }
    std::u16string given;
    as<PasswordFn>(e)(&given);
    std::string password = asciiForm(given);
    // The volatile writes keep the compiler from dropping the wipe as dead stores; it must follow
    // asciiForm, which reads these characters.
    for (char16_t& c : given) *static_cast<volatile char16_t*>(&c) = 0;
    return password;
}

int callHostSetFileOnline(const ZOLT_HostCallback* table, int32_t callerKind, const ZOLT_FilePart* parts,
                          int count) {
    if (!backint(callerKind)) return 0;
    const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kSetFileOnline);
    return e ? as<OnlineFn>(e)(parts, count) : 0;
}

int callHostFileDone(const ZOLT_HostCallback* table, int32_t callerKind,
                     OKR_Object_Description* const* objects, int count) {
    if (!backint(callerKind)) return 0;
    const ZOLT_HostCallback* e = zolt_host::findCallback(table, zolt_host::kFileDone);
    return e ? as<DoneFn>(e)(objects, count) : 0;
}

int callHostFileFailed(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& fileName) {
    auto od =
        std::make_unique<OKR_Object_Description>(dsStruct64_t{0, 0}, u"", u"", fileName, u"",
                                                 dsStruct64_t{0, 0}, OKR_Object_Description::RestoreOrder{});
    // The description carries only the file name and is freed on return, so the pointer is valid
    // for the host only during the call.
    OKR_Object_Description* one[1] = {od.get()};
    return callHostFileDone(table, callerKind, one, 1);
}

void callHostOutput(const ZOLT_Control& control, const std::u16string& text) {
    // The line is noted before the host is called, and so even when no entry takes it; list output
    // is not noted.
    control.noteResultLine(text);
    callHostOutput(control.dyn_info.callbacks, control.stat_info.database, text);
}

void callHostListOutput(const ZOLT_Control& control, const std::u16string& text) {
    callHostListOutput(control.dyn_info.callbacks, control.stat_info.database, text);
}

std::optional<std::string> callHostGetReply(const ZOLT_Control& control) {
    return callHostGetReply(control.dyn_info.callbacks);
}

std::optional<std::string> callHostGetPassword(const ZOLT_Control& control) {
    return callHostGetPassword(control.dyn_info.callbacks);
}

int callHostSetFileOnline(const ZOLT_Control& control, const ZOLT_FilePart* parts, int count) {
    return callHostSetFileOnline(control.dyn_info.callbacks, control.stat_info.database, parts, count);
}

int callHostFileDone(const ZOLT_Control& control, OKR_Object_Description* const* objects, int count) {
    return callHostFileDone(control.dyn_info.callbacks, control.stat_info.database, objects, count);
}

int callHostFileFailed(const ZOLT_Control& control, const std::u16string& fileName) {
    return callHostFileFailed(control.dyn_info.callbacks, control.stat_info.database, fileName);
}
