/*
 * Reads the utility profile and stores its settings in the RunState. openUtlProfile ties a
 * reentrant scanner to one ProfileParse, which the parser receives as well, and the methods of
 * that object turn words and numbers into settings. Bad values are reported and passed to raise,
 * and handling goes on, often with a cut or clamped value. Words are gathered by startWords and
 * addWord before program or classes uses them. Server options go to the last entry of rs_.servers,
 * so beginServer has to come before them.
 */
#include "classic/engine/profile.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "classic/engine/messages.h"
#include "classic/engine/servers.h"
#include "classic/engine/utilities.h"
#include "framework/text/numbers.h"
#include "profile-grammar.h"

using yyscan_t = void*;
// Declared by hand, so the parameter types must match those of the generated scanner, or the
// program will not link.
int utl_yylex_init_extra(kvz::classic::ProfileParse* extra, yyscan_t* scanner);
int utl_yylex_destroy(yyscan_t scanner);
void utl_yyset_in(FILE* in, yyscan_t scanner);
void utl_yyrestart(FILE* in, yyscan_t scanner);

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Runs of blanks and tabs act as one separator and give no empty pieces, at the ends of the text
// as well.
std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// Absolute paths begin with "/".
bool absolute(const std::string& s) {
    return !s.empty() && s[0] == '/';
}

}  // namespace

// Ends the run by exception, so the guard in openUtlProfile still closes the file and frees the
// scanner.
void profileScannerFatal(const char* text) {
    writeStderr(std::string(text) + "\n");
    throw RunEnd{2};
}

// The returned pointer refers to an element of texts_, so that container must not move its
// elements as it grows. The copy in lastText_ is what a later syntax message quotes.
const std::string* ProfileParse::keepText(const char* text, size_t length) {
    texts_.emplace_back(text, length);
    lastText_ = texts_.back();
    return &texts_.back();
}

void ProfileParse::newLine(const char* text, size_t length) {
    ++line_;
    lineText_.assign(text, length);
    // Drops the carriage return of a file with DOS line ends, which would otherwise turn up inside
    // the quoted line.
    if (!lineText_.empty() && lineText_.back() == '\r') lineText_.pop_back();
}

int32_t ProfileParse::numberValue(const char* text, size_t length) {
    return kvz::parseInt32(std::string_view(text, length));
}

void ProfileParse::syntaxError() {
    outMessage(rs_, ZUQ0001E, lastText_, line_, lineText_);
    rs_.raise(2);
}

// A null word selects the default of six characters. A longer word is cut to six after the error,
// while a shorter one stays short.
void ProfileParse::backupIdPrefix(const std::string* word) {
    const std::string value = word ? *word : std::string("SAP___");
    if (value.size() != 6) {
        outMessage(rs_, ZUQ0111E, 6);
        rs_.raise(2);
    }
    rs_.prefix = cut(value, 6);
    if (!rs_.prefixGiven) {
        // Both identifiers come from the same moment, so they agree. They are made once per run: a
        // later prefix changes rs_.prefix but not the identifiers.
        const time_t now = ::time(nullptr);
        rs_.runBid = makeBid(rs_.prefix, now, &rs_.startSecond);
        rs_.longBid = makeLongBid(rs_.prefix, now);
        rs_.prefixGiven = true;
    }
}

// Accepts 1 to 9: 0 becomes 1 and 12 becomes 9, each with a warning and raise(1).
void ProfileParse::redologCopies(int32_t n) {
    if (n < 1 || n > 9) {
        const int32_t value = n < 1 ? 1 : 9;
        outMessage(rs_, ZUQ2020W, 9, value);
        rs_.raise(1);
        n = value;
    }
    rs_.redologCopies = n;
}

void ProfileParse::multiplexing(int32_t n) {
    // Out-of-range values are clamped to 1 or 8 with an information message alone; unlike
    // redologCopies, this raises nothing.
    if (n < 1 || n > 8) {
        n = n < 1 ? 1 : 8;
        outMessage(rs_, ZUQ2011I, 8, n);
    }
    rs_.multiplex = static_cast<int16_t>(n);
}

void ProfileParse::startWords(const std::string& word) {
    words_.clear();
    words_.push_back(word);
}

void ProfileParse::addWord(const std::string& word) {
    words_.push_back(word);
}

// The first word is the program, so startWords must have run. The others are joined and split
// again because one word may contain blanks: "-a 1" and "-b" give three arguments. They are added
// to those the target already has.
void ProfileParse::program(Program& target) {
    target.program = cut(words_.front(), kPathMax);
    std::string joined;
    for (size_t i = 1; i < words_.size(); ++i) joined += (i > 1 ? " " : "") + words_[i];
    for (const std::string& piece : splitBlanks(joined)) {
        if (target.arguments.size() >= kMaxArguments) {
            outMessage(rs_, ZUQ0001E, piece, line_, lineText_);
            rs_.raise(2);
            // Keeps looping, so each surplus argument gets its own message.
            continue;
        }
        target.arguments.push_back(cut(piece, kPathMax));
    }
}

// A negative level counts as 0, which leaves the trace off. Without append the mode already in rs_
// stays.
void ProfileParse::trace(int32_t flags, bool append) {
    rs_.traceFlags = static_cast<uint32_t>(flags < 0 ? 0 : flags);
    if (append) rs_.traceMode = "ab";
}

// The first %BID is replaced by the backup identifier, so the prefix must be known by then.
// Otherwise the mark is removed after a warning: /tmp/kvz_%BID.trc becomes /tmp/kvz_.trc.
void ProfileParse::traceFile(const std::string& name) {
    std::string value = cut(name, 1024);
    const size_t at = value.find("%BID");
    if (at != std::string::npos) {
        if (rs_.prefixGiven) {
            value.replace(at, 4, rs_.runBid);
        } else {
            outMessage(rs_, ZUQ0098W);
            value.erase(at, 4);
        }
    }
    rs_.traceFile = cut(value, kPathMax);
    // A relative name draws a warning but is kept.
    if (!absolute(rs_.traceFile)) outMessage(rs_, ZUQ1117W, rs_.traceFile);
}

void ProfileParse::configFile(const std::string& name) {
    rs_.configFile = cut(name, kPathMax);
    if (!absolute(rs_.configFile)) outMessage(rs_, ZUQ1116W, rs_.configFile);
}

void ProfileParse::sortFile(const std::string& name) {
    rs_.sortFile = cut(name, kPathMax);
    rs_.sortFileFlag = 1;
    if (!absolute(rs_.sortFile)) outMessage(rs_, ZUQ1122W, rs_.sortFile);
}

void ProfileParse::wlxScript() {
    outMessage(rs_, ZUQ0119I);
}

void ProfileParse::agent(const std::string& name) {
    rs_.agentProgram = cut(name, kPathMax);
}

// Each call adds one more trap receiver.
void ProfileParse::snmpTrap(const std::string& host, const std::string& community, int32_t level) {
    SnmpConf d;
    d.host = cut(host, 321);
    d.community = cut(community, 64);
    d.level = level;
    rs_.snmp.push_back(d);
    rs_.snmpFlag = 1;
}

// A second call replaces the first. logServerEvent compares the level with an event's severity.
void ProfileParse::logServer(const std::string& name, int32_t level) {
    rs_.logServerFlag = 1;
    rs_.logServerName = cut(name, 64);
    rs_.logLevel = level;
}

void ProfileParse::perfMonitor(const std::string& host, int32_t port) {
    // State 1 is what connect_perfmon requires before it tries the monitor.
    rs_.perfState = 1;
    rs_.perfHost = cut(host, 64);
    rs_.perfPort = port;
}

void ProfileParse::mailProgram(const std::string& program, const std::string& argument) {
    rs_.mailProgram = cut(program, kPathMax);
    rs_.mailArgument = cut(argument, 64);
}

// The entry starts under the default name, which stays when endServer gets no name.
void ProfileParse::beginServer() {
    newServConf(rs_, kDefaultServerName);
}

void ProfileParse::endServer(const std::string* name, bool withOptions) {
    if (!name) return;
    if (name->size() > 64) {
        // A name over 64 characters is an error for an entry with options and a warning for one
        // without; in both cases it is cut to 64 and stored.
        if (withOptions) {
            outMessage(rs_, ZUQ6002E, 65);
            rs_.raise(2);
        } else {
            outMessage(rs_, ZUQ6002W, 65);
            rs_.raise(1);
        }
    }
    server().name = cut(*name, 64);
}

ServConf& ProfileParse::server() {
    return rs_.servers.back();
}

void ProfileParse::vornNode(const std::string* id) {
    if (!id) {
        server().node.clear();
        return;
    }
    if (id->size() > 64) {
        outMessage(rs_, ZUQ6003E, 65);
        rs_.raise(2);
    }
    server().node = cut(*id, 64);
}

// Words are joined and split again, so a single word holding several classes yields an entry for
// each.
void ProfileParse::classes(int kind) {
    std::string joined;
    for (size_t i = 0; i < words_.size(); ++i) joined += (i ? " " : "") + words_[i];
    for (const std::string& piece : splitBlanks(joined)) newMngmClass(rs_, piece, kind);
}

// Must run before the days of an entry are read, since it also lets firstUseAt2 accept a value
// again.
void ProfileParse::clearDays() {
    server().weekdays.fill(0);
    useAt2Taken_ = false;
}

void ProfileParse::setDay(int32_t day) {
    // The check guards the array index below; a day outside 0 to 6 is reported and not stored.
    if (day < 0 || day > 6) {
        outMessage(rs_, ZUQ0001E, lastText_, line_, lineText_);
        rs_.raise(2);
        return;
    }
    server().weekdays[static_cast<size_t>(day)] = 1;
}

// Only the first value after clearDays counts. A star sets all seven days, and other text is read
// as one day number.
void ProfileParse::firstUseAt2(const std::string& text, bool star) {
    if (useAt2Taken_) return;
    useAt2Taken_ = true;
    if (star) {
        server().weekdays.fill(1);
        return;
    }
    setDay(kvz::parseInt32(text));
}

void ProfileParse::useAt2Done() {
    useAt2Taken_ = true;
}

// Returns 1 when the file cannot be opened, otherwise the parser's own result, which is 0 when the
// whole input was accepted.
int openUtlProfile(RunState& rs, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        outMessage(rs, ZUQ0002E, path);
        return 1;
    }
    ProfileParse parse(rs);
    yyscan_t scanner = nullptr;
    // Declared after parse and scanner, so it is destroyed before them: the scanner is freed while
    // the object it refers to still exists, and the file is closed last. The null test covers a
    // failed scanner start.
    struct Guard {
        FILE* file;
        yyscan_t* scanner;
        ~Guard() {
            if (*scanner) utl_yylex_destroy(*scanner);
            std::fclose(file);
        }
    } guard{file, &scanner};
    if (utl_yylex_init_extra(&parse, &scanner) != 0)
        profileScannerFatal("out of dynamic memory in yylex_init()");
    utl_yyrestart(file, scanner);
    return utl_yyparse(scanner, &parse);
}

}  // namespace kvz::classic
