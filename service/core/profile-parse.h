// One parse of a job profile: the state the scanner and the grammar share, and the effect
// of every statement on the job's parameter object and its server entries.
//
// The scanner and the parser are reentrant and keep all their state here, so parses of
// different jobs do not disturb each other; parserLock() still serialises whole parses
// for the callers that take it. A ProfileParse lives for one parse and is used by the
// thread running it. Messages of the parse go through Para::report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/parameter.h"
#include "service/core/vornserver.h"

namespace kestel {

class Para;

// The value of one token: its number (numbers only) and its text, kept by the parse.
struct ProfileValue {
    int32_t number;
    const std::string* text;
};

// The process-wide lock that the callers of a profile parse hold around it.
std::mutex& parserLock();

// A fatal failure of the scanner (a failed read, no memory): the text goes to standard
// error and the parse ends with ProfileReadError; the process goes on.
[[noreturn]] void profileScannerFatal(const char* text);

struct ProfileReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens a profile for reading without blocking on what it names; null (errno set) unless it
// is a regular file that can be read, so a directory, a FIFO or a device is never parsed.
FILE* openProfileFile(const std::string& path);

class ProfileParse {
  public:
    ProfileParse(Para& para, std::string path);
    ~ProfileParse();
    ProfileParse(const ProfileParse&) = delete;
    ProfileParse& operator=(const ProfileParse&) = delete;

    // Parses the open file to its end or to END; the outcome is the job's return code.
    void run(FILE* file);

    // Scanner side.
    const std::string* keepText(const char* text, size_t length);
    void newLine(const char* text, size_t length);
    static int32_t numberValue(const char* text, size_t length);

    // Grammar side.
    Parameter& param();
    Vornserver& server();  // the current server entry
    void syntaxError();
    void backupIdPrefix(const std::string* word);
    void redologCopies(int32_t n);
    void startWords(const std::string& word);
    void addWord(const std::string& word);
    void frontend();
    void backend();
    void trace(int32_t level, bool append);
    void tracefile(const std::string& name);
    void configFile(const std::string& name);
    void sortFile(const std::string& name);
    void backAgent();
    void perfMonitor();
    void mailprog(const std::string& first, const std::string& second);
    void snmpTrap(const std::string& host, const std::string& community, int32_t level);
    void logServer(const std::string& name, int32_t level);
    void multiplexing(int32_t n);
    // The value of a buffer-size statement: `bare` for 0, else n rounded up to a multiple of 4.
    static int32_t bufferSize(int32_t n, int32_t bare);

    void beginNamedServer(const std::string& name);
    void beginDefaultServer();
    void endServer();
    void addServer(const std::string* name);
    void vornNode(const std::string* id);
    void backupClass(const std::string& name);
    void archiveClass(const std::string& name);

    int32_t lineNumber() const { return line_; }
    const std::string& lineText() const { return lineText_; }

  private:
    void appendServer(std::unique_ptr<Vornserver> entry);
    void checkServerName(const std::u16string& name);

    Para& para_;
    std::string path_;
    bool backupIdMade_ = false;
    bool namedServerSeen_ = false;
    int32_t line_ = 1;
    std::string lineText_;
    std::deque<std::string> texts_;
    std::vector<std::string> words_;
    std::unique_ptr<Vornserver> current_;
    bool dropCurrent_ = false;
};

}  // namespace kestel
