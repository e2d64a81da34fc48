/*
 * Writes file names into list lines and reads them back: quotedListName adds the quotes that
 * listName later strips, and listNameRefusal tells beforehand which names would not survive that.
 */
#include "framework/text/list-names.h"

namespace kvz {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// The first offending character decides the reason given.
std::optional<std::string> listNameRefusal(std::string_view name) {
    for (const char c : name) {
        switch (c) {
            case '"':
                return std::string("its name holds a double quote, which no list line can carry.");
            case '\t':
                return std::string("its name holds a tab, which no list line can carry.");
            case '\n':
            case '\r':
                return std::string("its name holds a line end, which no list line can carry.");
            default:
                break;
        }
    }
    return std::nullopt;
}

// Returns a view into `line`, valid only as long as that text. Since `pos` moves on, repeated
// calls walk the words.
std::string_view listName(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos < line.size() && line[pos] == '"') {
        const std::size_t start = ++pos;
        while (pos < line.size() && line[pos] != '"' && line[pos] != '\t') ++pos;
        const std::string_view name = line.substr(start, pos - start);
        if (pos < line.size() && line[pos] == '"') ++pos;
        return name;
    }
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

// Nothing is escaped, so check with listNameRefusal first: a"b would read back as a.
std::string quotedListName(std::string_view name) {
    std::string line = "\"";
    line += name;
    line += '"';
    return line;
}

}  // namespace kvz
