// The query functions and the command function of the log-file vendor interface: not supported.
// They trace their arguments and answer 71; nothing is written through their pointers.
#include <string>
#include <vector>

#include "dbvendor/lfm-session.h"
#include "dbvendor/trace-dump.h"

namespace lfm {
namespace {

// `lines` makes the argument lines; it runs only when they are traced.
template <class Lines>
int unsupported(const char* fn, Lines lines) {
    // An exception must not cross the extern "C" boundary, so whatever fails here, from the lock
    // to building a line, is dropped and the answer is 71 all the same.
    try {
        // ctx() reads the log context that open() sets under this same lock, so it is held before
        // the first use of ctx().
        std::lock_guard lock(lfmLock());
        OKR_FUNCTION_TRACE(ctx(), fn);
        // An untraced call never runs lines(), so it builds no strings and never reads through the
        // caller's pointers.
        if (tracing())
            for (const std::string& line : lines()) LFM_TRACE(fn, line);
        LFM_TRACE(fn, "return " + std::to_string(kNotSupported));
    } catch (...) {
    }
    return kNotSupported;
}

// A negative value reaches the trace as its unsigned 32-bit pattern: -1 is passed as 4294967295.
std::string number(const char* name, int value) {
    std::string t;
    return kvzvendor::TraceUnsigned(t, 0, name, static_cast<uint32_t>(value));
}

std::string text(const char* name, const char* value) {
    std::string t;
    return kvzvendor::TraceString(t, 0, name, value);
}

std::string property(const char* name, const LfmVndProperty* value) {
    std::string t;
    return kvzvendor::TraceLfmVndProperty(t, 0, name, value);
}

// When traced, a non-null pointer is also read: one to the value 7 adds "->7", so it must point to
// a readable int.
std::string handle(const char* name, const int* value) {
    std::string t;
    kvzvendor::TracePointer(t, 0, name, value);
    if (value) t += "->" + std::to_string(*value);
    return t;
}

}  // namespace
}  // namespace lfm

extern "C" {

// The captures are references to the export's parameters; that holds because unsupported() runs
// the lambda before it returns. The macro is variadic since the list of lines contains commas.
#define LFM_LINES(...) [&] { return std::vector<std::string>{__VA_ARGS__}; }

// The qualifiers arrive by value, so their addresses here are those of this call's own copies,
// while result is the caller's pointer.
int LfmVndQuerySingle(int session, LfmVndProperty qualifier1, LfmVndProperty qualifier2,
                      LfmVndProperty qualifier3, LfmVndProperty qualifier4, LfmVndProperty* result) {
    using namespace lfm;
    return unsupported("LfmVndQuerySingle()",
                       LFM_LINES(number("session", session), property("qualifier1", &qualifier1),
                                 property("qualifier2", &qualifier2), property("qualifier3", &qualifier3),
                                 property("qualifier4", &qualifier4), property("result", result)));
}

int LfmVndQueryOpen(int session, LfmVndProperty qualifier1, LfmVndProperty qualifier2,
                    LfmVndProperty qualifier3, LfmVndProperty qualifier4, const char* resultType,
                    int* queryHandle) {
    using namespace lfm;
    return unsupported("LfmVndQueryOpen()",
                       LFM_LINES(number("session", session), property("qualifier1", &qualifier1),
                                 property("qualifier2", &qualifier2), property("qualifier3", &qualifier3),
                                 property("qualifier4", &qualifier4), text("resultType", resultType),
                                 handle("queryHandle", queryHandle)));
}

int LfmVndQueryNext(int queryHandle, LfmVndProperty* result) {
    using namespace lfm;
    return unsupported("LfmVndQueryNext()",
                       LFM_LINES(number("queryHandle", queryHandle), property("result", result)));
}

int LfmVndQueryClose(int queryHandle) {
    using namespace lfm;
    return unsupported("LfmVndQueryClose()", LFM_LINES(number("queryHandle", queryHandle)));
}

int LfmVndDoCommand(int session, const char* operation, LfmVndProperty* info) {
    using namespace lfm;
    return unsupported("LfmVndDoCommand()", LFM_LINES(number("session", session),
                                                      text("operation", operation), property("info", info)));
}

}  // extern "C"
