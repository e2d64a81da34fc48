#include "service/handlers/config-tool-pattern.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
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

// A character iterator that counts the matcher's steps and throws past the limit.
class CountedIterator {
  public:
    struct Exhausted {};
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountedIterator() = default;
    CountedIterator(const char* at, int64_t* left) : at_(at), left_(left) {}

    reference operator*() const {
        step();
        return *at_;
    }
    CountedIterator& operator++() {
        step();
        ++at_;
        return *this;
    }
    CountedIterator operator++(int) {
        CountedIterator before = *this;
        ++*this;
        return before;
    }
    CountedIterator& operator--() {
        step();
        --at_;
        return *this;
    }
    CountedIterator operator--(int) {
        CountedIterator before = *this;
        --*this;
        return before;
    }
    friend bool operator==(const CountedIterator& a, const CountedIterator& b) {
        a.step();
        return a.at_ == b.at_;
    }
    const char* base() const { return at_; }

  private:
    void step() const {
        if (left_ != nullptr && --*left_ < 0) throw Exhausted{};
    }

    const char* at_ = nullptr;
    int64_t* left_ = nullptr;
};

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

ToolPattern::ToolPattern(const std::string& text) : text_(text) {
    const char first = text.empty() ? '\0' : text[0];
    if (first == '\0' || first == '*' || first == '+' || first == '?')
        throw SearchPatternError("search pattern rejected: '" + text + "'");
    if (const auto broken = patternBoundBroken(text))
        throw SearchPatternError("search pattern rejected: " + *broken);
    try {
        regex_ = std::regex(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw SearchPatternError("search pattern rejected: '" + text + "': " + e.what());
    }
}

bool ToolPattern::matches(const std::string& name) const {
    int64_t left = kMaxSteps;
    const CountedIterator begin(name.data(), &left);
    const CountedIterator end(name.data() + name.size(), &left);
    std::match_results<CountedIterator> match;
    try {
        if (!std::regex_search(begin, end, match, regex_)) return false;
    } catch (const CountedIterator::Exhausted&) {
        throw SearchPatternError("search pattern rejected: matching '" + name + "' takes too long");
    }
    return match[0].second.base() > match[0].first.base();
}

}  // namespace kestel
