// The search pattern of the configuration tool: a regular expression in ECMAScript style, matched
// over 8-bit text by PCRE2 (no UTF, no JIT).
//
// A pattern longer than kMaxLength characters, with groups nested deeper than kMaxNesting or
// whose repetitions would expand it past kMaxWeight items is refused before it is compiled (the
// compiler recurses per group, and copies a counted repetition once per count). The matcher keeps
// its backtracking on the heap, so its stack use does not grow with the name; each match attempt
// may take at most kMaxSteps backtracking steps, kMaxDepth nested ones and kMaxHeapKiB of heap,
// and a name that needs more refuses the pattern. Refusals are SearchPatternError, as for a
// pattern the matcher rejects. An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestel {

// Thrown at the first match attempt of a pattern the matcher rejects or that passes a bound.
struct SearchPatternError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ToolPattern {
  public:
    static constexpr size_t kMaxLength = 1024;
    static constexpr int kMaxNesting = 32;
    static constexpr int64_t kMaxWeight = 2000;
    static constexpr int64_t kMaxSteps = 10'000'000;
    static constexpr uint32_t kMaxDepth = 100'000;
    static constexpr uint32_t kMaxHeapKiB = 16 * 1024;

    // Compiles `text`; throws SearchPatternError when it is refused.
    explicit ToolPattern(const std::string& text);
    ~ToolPattern();
    ToolPattern(const ToolPattern&) = delete;
    ToolPattern& operator=(const ToolPattern&) = delete;

    // True when the leftmost match in `name` is at least one character long; throws
    // SearchPatternError when the attempt passes one of the matcher's limits.
    bool matches(const std::string& name) const;

  private:
    struct Compiled;
    std::string text_;
    std::unique_ptr<Compiled> compiled_;
};

// Why `text` is refused before compiling, or none when it is within the bounds.
std::optional<std::string> patternBoundBroken(const std::string& text);

}  // namespace kestel
