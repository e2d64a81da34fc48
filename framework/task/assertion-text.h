// The narrow text that a failed consistency check or a failed hand-over throws.
//
// A stage's thread loop catches it and reports "<task>::svc():" and the text with
// message ZUQ9002E. It carries its own copy of the text, so it can never point
// into a destroyed string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class OKR_Log_Context;

class OKR_AssertionText {
  public:
    explicit OKR_AssertionText(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    const char* c_str() const { return text_.c_str(); }

  private:
    std::string text_;
};

// Logs internal error 301 (ZUQ9001E) with "  ***  file:line: operation: detail"
// to the context (null: the current one) and throws the detail as OKR_AssertionText.
[[noreturn]] void okr_fail_check(OKR_Log_Context* context, int32_t originator, const char* file, int line,
                                 std::string_view operation, std::string_view detail);

// Checks a condition; on failure the detail is "(<condition>) not satisfied.".
#define OKR_CHECK(context, originator, operation, condition)                         \
    do {                                                                             \
        if (!(condition))                                                            \
            okr_fail_check((context), (originator), __FILE__, __LINE__, (operation), \
                           "(" #condition ") not satisfied.");                       \
    } while (0)
