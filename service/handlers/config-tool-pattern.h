// The search pattern of the configuration tool: an ECMAScript regular expression with bounds.
//
// A pattern longer than kMaxLength characters, with groups nested deeper than kMaxNesting or
// whose repetitions would expand it past kMaxWeight items is refused before it is compiled (the
// matcher's compiler recurses per item and per group, and copies a counted repetition once per
// count). Each match attempt may take at most kMaxSteps steps of the matcher; a name that needs
// more refuses the pattern. Refusals are SearchPatternError, as for a pattern the matcher rejects.
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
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

    // Compiles `text`; throws SearchPatternError when it is refused.
    explicit ToolPattern(const std::string& text);

    // True when the leftmost match in `name` is at least one character long; throws
    // SearchPatternError when the attempt needs more than kMaxSteps steps.
    bool matches(const std::string& name) const;

  private:
    std::string text_;
    std::regex regex_;
};

// Why `text` is refused before compiling, or none when it is within the bounds.
std::optional<std::string> patternBoundBroken(const std::string& text);

}  // namespace kestel
