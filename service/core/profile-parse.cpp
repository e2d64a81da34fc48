/*
 * Turns the statements of a job profile into settings on the job's Parameter object. run() feeds
 * an open file to the generated scanner and parser, which call back into the ProfileParse object:
 * the scanner keeps token text and line text, the grammar calls one method per statement. Server
 * statements build an entry in current_ between a begin call and endServer(), which moves it into
 * the parameter's server list. Statement order matters in places, since the trace file name can
 * use the backup id only once that has been made. Bad values are reported through Para and parsing
 * goes on, while scanner failures leave by exception.
 */
#include "service/core/profile-parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "framework/text/format.h"
#include "framework/text/numbers.h"
#include "framework/text/wide.h"
#include "service/core/para.h"
#include "storage/run/backup-id.h"

// The generated scanner and parser.
using yyscan_t = void*;
int profile_yylex_init_extra(kestel::ProfileParse* extra, yyscan_t* scanner);
void profile_yyset_in(FILE* in, yyscan_t scanner);
int profile_yylex_destroy(yyscan_t scanner);
int profile_yyparse(void* scanner, kestel::ProfileParse* ps);

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

// These limits are tested with >, and the messages carry the first length that is too long: 65 for
// a server or node name, 31 for a class.
constexpr size_t kMaxServerName = 64;
constexpr size_t kMaxNodeName = 64;
constexpr size_t kMaxClassName = 30;
constexpr const char* kDefaultServer = "DEFAULT_VORN_SERVER";

// File names are expected absolute, which on this system means beginning with "/".
bool isAbsolute(const std::string& name) {
    return !name.empty() && name[0] == '/';
}

}  // namespace

std::mutex& parserLock() {
    static std::mutex lock;
    return lock;
}

void profileScannerFatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    throw ProfileReadError(text);
}

FILE* openProfileFile(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the descriptor, so
    // the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close(), which may itself change errno.
        errno = EINVAL;
        return nullptr;
    }
    // A regular file is certain from here on, so the stream gets an ordinary blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "r");
    // On success the stream owns the descriptor and fclose() releases it; on failure it still
    // belongs to this function.
    if (file == nullptr) ::close(fd);
    return file;
}

ProfileParse::ProfileParse(Para& para, std::string path) : para_(para), path_(std::move(path)) {}

ProfileParse::~ProfileParse() = default;

void ProfileParse::run(FILE* file) {
    // The first line is kept for messages as the line ends keep every later one.
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, file);
    if (n > 0) {
        size_t len = static_cast<size_t>(n);
        if (line[len - 1] == '\n') --len;
        newLine(line, len);
    }
    // getline() may have allocated the buffer even when it read nothing.
    std::free(line);
    std::rewind(file);
    line_ = 1;

    yyscan_t scanner = nullptr;
    if (profile_yylex_init_extra(this, &scanner) != 0)
        profileScannerFatal("out of dynamic memory in yylex_init()");
    // A scanner failure leaves by exception; the scanner is freed on that path too.
    struct Scanner {
        yyscan_t s;
        ~Scanner() { profile_yylex_destroy(s); }
    } owned{scanner};
    profile_yyset_in(file, scanner);
    try {
        profile_yyparse(scanner, this);
    } catch (...) {
        // An entry whose block never reached endServer() is discarded, here and after a normal
        // end.
        current_.reset();
        throw;
    }
    current_.reset();
}

// A deque does not move its elements when it grows at the end, so the returned pointers stay valid
// for the life of this object. A vector would break tokens the parser still holds.
const std::string* ProfileParse::keepText(const char* text, size_t length) {
    texts_.emplace_back(text, length);
    return &texts_.back();
}

void ProfileParse::newLine(const char* text, size_t length) {
    ++line_;
    lineText_.assign(text, length);
    if (!lineText_.empty() && lineText_.back() == '\r') lineText_.pop_back();
}

int32_t ProfileParse::numberValue(const char* text, size_t length) {
    return kvz::parseInt32(std::string_view(text, length));
}

Parameter& ProfileParse::param() {
    return para_.parameter;
}

// Valid only between a begin call and endServer(); outside a block current_ is null.
Vornserver& ProfileParse::server() {
    return *current_;
}

void ProfileParse::syntaxError() {
    para_.report(jobMessage(Kind::Syntax, zuq::ZUQ1000E, line_, lineText_));
}

// Without a word the prefix is "SAP___". A later statement replaces the prefix but not the id,
// which is made once per parse.
void ProfileParse::backupIdPrefix(const std::string* word) {
    Parameter& p = param();
    p.bidprefix = word != nullptr ? kvz::widen(*word) : u"SAP___";
    if (p.bidprefix.size() != 6) {
        para_.report(jobMessage(Kind::Error, zuq::ZUQ1002E, 6));
    }
    if (!backupIdMade_) {
        p.bid = GetNewBID(p.bidprefix);
        backupIdMade_ = true;
    }
}

// Clamps to the nearer bound: 0 becomes 1 and 12 becomes 9. The warning names the upper bound and
// the value used.
void ProfileParse::redologCopies(int32_t n) {
    int32_t value = n;
    if (n < 1 || n > 9) {
        value = n < 1 ? 1 : 9;
        para_.report(jobMessage(Kind::Warning, zuq::ZUQ1003W, 9, value));
    }
    param().redologs = value;
}

// Begins a new program statement. It leaves words_ with one element, which setProgram() relies on
// when it takes front().
void ProfileParse::startWords(const std::string& word) {
    words_.clear();
    words_.push_back(word);
}

void ProfileParse::addWord(const std::string& word) {
    words_.push_back(word);
}

namespace {
// The first word is the program and the rest are its arguments: "prog a b" gives argc 2. A program
// without arguments leaves argc and argv as they were, and words beyond kMaxProgramArgs are
// dropped.
void setProgram(const std::vector<std::string>& words, std::u16string& program, int32_t& argc,
                std::vector<std::u16string>& argv) {
    program = kvz::fromMultibyte(words.front());
    if (words.size() < 2) return;
    argv.clear();
    for (size_t i = 1; i < words.size() && argv.size() < static_cast<size_t>(kMaxProgramArgs); ++i) {
        argv.push_back(kvz::fromMultibyte(words[i]));
    }
    argc = static_cast<int32_t>(argv.size());
}
}  // namespace

void ProfileParse::frontend() {
    Parameter& p = param();
    setProgram(words_, p.frontend, p.frontend_argc, p.frontend_argv);
}

void ProfileParse::backend() {
    Parameter& p = param();
    setProgram(words_, p.backend, p.backend_argc, p.backend_argv);
}

void ProfileParse::trace(int32_t level, bool append) {
    param().trace = level;
    if (append) param().trace_append = 1;
}

void ProfileParse::tracefile(const std::string& name) {
    std::string file = name;
    // The first %BID is replaced by the backup id if one has been made by now. Otherwise it is cut
    // out with a warning, so "/tmp/x%BID.trc" becomes "/tmp/x.trc".
    const size_t at = file.find("%BID");
    if (at != std::string::npos) {
        if (backupIdMade_) {
            file.replace(at, 4, kvz::toMultibyte(param().bid));
        } else {
            file.erase(at, 4);
            para_.report(jobMessage(Kind::Warning, zuq::ZUQ1004W));
        }
    }
    if (!isAbsolute(file)) {
        para_.report(jobMessage(Kind::Warning, zuq::ZUQ1005W, file));
    }
    param().tracefile = kvz::fromMultibyte(file);
}

void ProfileParse::configFile(const std::string& name) {
    if (!isAbsolute(name)) {
        para_.report(jobMessage(Kind::Warning, zuq::ZUQ1010W, name));
    }
    param().configfile = kvz::fromMultibyte(name);
}

void ProfileParse::sortFile(const std::string& name) {
    if (!isAbsolute(name)) {
        para_.report(jobMessage(Kind::Warning, zuq::ZUQ1011W, name));
    }
    param().sortfile = kvz::fromMultibyte(name);
    // Naming a sort file also switches the job to manual sorting.
    param().manual_sorting = 1;
}

void ProfileParse::backAgent() {
    para_.report(jobMessage(Kind::Info, zuq::ZUQ1015I));
}

void ProfileParse::perfMonitor() {
    para_.report(jobMessage(Kind::Info, zuq::ZUQ1014I));
}

void ProfileParse::mailprog(const std::string& first, const std::string& second) {
    param().mailprog[0] = kvz::fromMultibyte(first);
    param().mailprog[1] = kvz::fromMultibyte(second);
}

void ProfileParse::snmpTrap(const std::string& host, const std::string& community, int32_t level) {
    param().snmp_hosts.push_back({kvz::widen(host), kvz::widen(community), level});
    param().snmptrap_on = 1;
}

void ProfileParse::logServer(const std::string& name, int32_t level) {
    param().log_server = kvz::widen(name);
    param().log_server_level = level;
    param().log_server_on = 1;
}

void ProfileParse::multiplexing(int32_t n) {
    int32_t value = n;
    if (n < 1 || n > 8) {
        // Both sides fall back to 8, so 0 gives 8 just as 9 does.
        value = 8;
        para_.report(jobMessage(Kind::Warning, zuq::ZUQ1009W, 8, 8));
    }
    param().multiplexing = value;
}

// For example 10 becomes 12 and 12 stays. INT32_MAX - 3 is itself a multiple of 4, so the clamped
// result keeps the rule.
int32_t ProfileParse::bufferSize(int32_t n, int32_t bare) {
    if (n == 0) return bare;
    if (n % 4 == 0) return n;
    // Numbers are never negative; a value next to the top clamps instead of wrapping.
    return n > INT32_MAX - 3 ? INT32_MAX - 3 : n + (4 - n % 4);
}

void ProfileParse::checkServerName(const std::u16string& name) {
    if (name.size() > kMaxServerName) {
        para_.report(jobMessage(Kind::Error, zuq::ZUQ1006E, 65));
    }
}

void ProfileParse::beginNamedServer(const std::string& name) {
    dropCurrent_ = false;
    if (namedServerSeen_) {
        para_.report(jobMessage(Kind::Error, zuq::ZUQ1018E));
        // The surplus entry is still created below, because the statements in its block write
        // through server(); endServer() then throws it away.
        dropCurrent_ = true;
    } else {
        namedServerSeen_ = true;
        checkServerName(kvz::widen(name));
    }
    current_ = std::make_unique<Vornserver>(name);
}

void ProfileParse::beginDefaultServer() {
    dropCurrent_ = false;
    current_ = std::make_unique<Vornserver>(kDefaultServer);
}

void ProfileParse::endServer() {
    // Moved out first, so current_ is empty whether the entry is kept or dropped.
    std::unique_ptr<Vornserver> entry = std::move(current_);
    if (dropCurrent_ || !entry) return;
    appendServer(std::move(entry));
}

// A server without a block: it goes straight to the list and leaves current_ and the named-server
// flag alone.
void ProfileParse::addServer(const std::string* name) {
    if (name != nullptr) checkServerName(kvz::widen(*name));
    appendServer(std::make_unique<Vornserver>(name != nullptr ? std::string_view(*name) : kDefaultServer));
}

void ProfileParse::appendServer(std::unique_ptr<Vornserver> entry) {
    auto& servers = param().servers;
    for (const auto& s : servers) {
        if (s->name == entry->name) {
            // The first entry of a name wins; the repeated one is destroyed on return.
            para_.report(jobMessage(Kind::Error, zuq::ZUQ1017E, entry->name));
            return;
        }
    }
    servers.push_back(std::move(entry));
}

void ProfileParse::vornNode(const std::string* id) {
    if (id == nullptr) {
        server().node.clear();
        return;
    }
    if (id->size() > kMaxNodeName) {
        para_.report(jobMessage(Kind::Error, zuq::ZUQ1007E, 65));
    }
    server().node = upperName(kvz::widen(*id));
}

namespace {
// The length is checked even for a class already listed; the list itself takes a name once.
void addClass(Para& para, std::vector<std::unique_ptr<Mgmtclass>>& list, bool isNew,
              const std::string& name) {
    if (name.size() > kMaxClassName) {
        para.report(jobMessage(Kind::Error, zuq::ZUQ1008E, 31));
    }
    if (isNew) list.push_back(std::make_unique<Mgmtclass>(name));
}
}  // namespace

void ProfileParse::backupClass(const std::string& name) {
    addClass(para_, server().backup_classes, server().isNewBackupMgmtclass(name), name);
}

void ProfileParse::archiveClass(const std::string& name) {
    addClass(para_, server().archive_classes, server().isNewArchiveMgmtclass(name), name);
}

}  // namespace kestel
