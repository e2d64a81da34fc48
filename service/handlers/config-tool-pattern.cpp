#include "service/handlers/config-tool-pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <vector>

namespace kestel {

namespace {

constexpr int64_t kWeightCap = ToolPattern::kMaxWeight + 1;

int64_t capped(int64_t value) {
    return std::min(value, kWeightCap);
}

int64_t cappedProduct(int64_t a, int64_t b) {
    if (a != 0 && b > kWeightCap / a) return kWeightCap;
    return capped(a * b);
}

// The weight of one group level: what it holds so far, and the item a repetition applies to.
struct Level {
    int64_t total = 0;
    int64_t last = 0;
    void item(int64_t weight) {
        total = capped(total + weight);
        last = weight;
    }
    void repeat(int64_t factor) {
        total = capped(total + cappedProduct(last, factor - 1));
        last = cappedProduct(last, factor);
    }
};

// A counted repetition "{n}", "{n,}" or "{n,m}" at `at`: its largest count, and the index of its
// closing brace. None when the text there is no such repetition.
std::optional<std::pair<int64_t, size_t>> countedRepetition(const std::string& text, size_t at) {
    size_t i = at + 1;
    auto number = [&](int64_t& value) {
        const size_t from = i;
        value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = std::min<int64_t>(value * 10 + (text[i] - '0'), kWeightCap);
        return i > from;
    };
    int64_t low = 0, high = 0;
    if (!number(low)) return std::nullopt;
    if (i < text.size() && text[i] == ',') {
        ++i;
        number(high);
    }
    if (i >= text.size() || text[i] != '}') return std::nullopt;
    return std::make_pair(std::max(low, high), i);
}

// The index of the bracket that closes the class opened at `at`: the first one not escaped, as
// the matcher reads it; a class name such as "[:alpha:]" may end it earlier here, never later.
size_t classEnd(const std::string& text, size_t at) {
    size_t i = at + 1;
    if (i < text.size() && text[i] == '^') ++i;
    while (i < text.size() && text[i] != ']') i += text[i] == '\\' ? 2 : 1;
    return std::min(i, text.size());
}

}  // namespace

std::optional<std::string> patternBoundBroken(const std::string& text) {
    if (text.size() > ToolPattern::kMaxLength) return "longer than the limit";
    std::vector<Level> levels(1);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        Level& level = levels.back();
        if (c == '\\') {
            ++i;
            level.item(1);
        } else if (c == '[') {
            i = classEnd(text, i);
            level.item(1);
        } else if (c == '(') {
            if (static_cast<int>(levels.size()) > ToolPattern::kMaxNesting) return "groups nested too deep";
            levels.emplace_back();
            if (i + 1 < text.size() && text[i + 1] == '?') i += 2;  // (?: (?= (?!
        } else if (c == ')' && levels.size() > 1) {
            const int64_t group = capped(level.total + 1);
            levels.pop_back();
            levels.back().item(group);
        } else if (c == '|') {
            level.last = 0;
        } else if (c == '*' || c == '+' || c == '?') {
            level.repeat(2);
            if (i + 1 < text.size() && text[i + 1] == '?') ++i;  // lazy
        } else if (const auto counted = c == '{' ? countedRepetition(text, i) : std::nullopt) {
            level.repeat(capped(counted->first + 2));
            i = counted->second;
            if (i + 1 < text.size() && text[i + 1] == '?') ++i;
        } else {
            level.item(1);
        }
    }
    int64_t weight = 0;
    for (const Level& level : levels) weight = capped(weight + level.total);
    if (weight > ToolPattern::kMaxWeight) return "repetitions expand it past the limit";
    return std::nullopt;
}

namespace {

// ECMAScript's reading of what the two syntaxes share: \uhhhh and \xhh escapes, a back reference
// to a group that took no part matches the empty text, "$" only at the very end of the name, and
// "." matches neither a line feed nor a carriage return.
constexpr uint32_t kCompileOptions = PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;

std::string compileError(int code) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

}  // namespace

struct ToolPattern::Compiled {
    ~Compiled() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(limits);
        pcre2_code_free(code);
    }
    pcre2_code* code = nullptr;
    pcre2_match_context* limits = nullptr;
    pcre2_match_data* data = nullptr;
};

ToolPattern::ToolPattern(const std::string& text) : text_(text), compiled_(std::make_unique<Compiled>()) {
    const char first = text.empty() ? '\0' : text[0];
    if (first == '\0' || first == '*' || first == '+' || first == '?')
        throw SearchPatternError("search pattern rejected: '" + text + "'");
    if (const auto broken = patternBoundBroken(text))
        throw SearchPatternError("search pattern rejected: " + *broken);
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) throw SearchPatternError("search pattern rejected: no memory");
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kCompileOptions,
                                    &error, &offset, context);
    pcre2_compile_context_free(context);
    if (compiled_->code == nullptr)
        throw SearchPatternError("search pattern rejected: '" + text + "': " + compileError(error));
    compiled_->limits = pcre2_match_context_create(nullptr);
    compiled_->data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (compiled_->limits == nullptr || compiled_->data == nullptr)
        throw SearchPatternError("search pattern rejected: no memory");
    pcre2_set_match_limit(compiled_->limits, static_cast<uint32_t>(kMaxSteps));
    pcre2_set_depth_limit(compiled_->limits, kMaxDepth);
    pcre2_set_heap_limit(compiled_->limits, kMaxHeapKiB);
}

ToolPattern::~ToolPattern() = default;

bool ToolPattern::matches(const std::string& name) const {
    const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                               compiled_->data, compiled_->limits);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0)
        throw SearchPatternError("search pattern rejected: matching '" + name + "': " + compileError(rc));
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(compiled_->data);
    return span[1] > span[0];
}

}  // namespace kestel
