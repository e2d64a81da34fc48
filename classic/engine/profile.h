// The engine's profile (init<SID>.utl): one parse per run, with the state that the scanner and
// the grammar share and the effect of every statement on the run's settings.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "classic/engine/run-state.h"

namespace kvz::classic {

// The value of one token: its number (numbers only) and its text, kept by the parse.
struct UtlValue {
    int32_t number;
    const std::string* text;
};

class ProfileParse {
  public:
    explicit ProfileParse(RunState& rs) : rs_(rs) {}
    ProfileParse(const ProfileParse&) = delete;
    ProfileParse& operator=(const ProfileParse&) = delete;

    // Scanner side.
    const std::string* keepText(const char* text, size_t length);
    void newLine(const char* text, size_t length);
    static int32_t numberValue(const char* text, size_t length);

    // Grammar side.
    RunState& rs() { return rs_; }
    void syntaxError();
    void backupIdPrefix(const std::string* word);
    void redologCopies(int32_t n);
    void multiplexing(int32_t n);
    void startWords(const std::string& word);
    void addWord(const std::string& word);
    void program(Program& target);
    void trace(int32_t flags, bool append);
    void traceFile(const std::string& name);
    void configFile(const std::string& name);
    void sortFile(const std::string& name);
    void agent(const std::string& name);
    void wlxScript();
    void snmpTrap(const std::string& host, const std::string& community, int32_t level);
    void logServer(const std::string& name, int32_t level);
    void perfMonitor(const std::string& host, int32_t port);
    void mailProgram(const std::string& program, const std::string& argument);
    void beginServer();
    // name: none for the default name; withOptions decides the severity of a long name.
    void endServer(const std::string* name, bool withOptions);
    void vornNode(const std::string* id);
    void classes(int kind);
    void clearDays();
    void setDay(int32_t day);
    void firstUseAt2(const std::string& text, bool star);
    void useAt2Done();
    ServConf& server();

  private:
    RunState& rs_;
    std::deque<std::string> texts_;
    std::vector<std::string> words_;
    std::string lastText_;
    int32_t line_ = 1;
    std::string lineText_;
    bool useAt2Taken_ = false;
    friend int openUtlProfile(RunState& rs, const std::string& path);
};

// Parses the profile: 0 after the whole file or END, 1 or 2 after an unrecovered error; 1 with
// ZUQ0002E when it cannot be opened.
int openUtlProfile(RunState& rs, const std::string& path);

// A scanner failure: the text on the standard error stream, then RunEnd{2}.
[[noreturn]] void profileScannerFatal(const char* text);

}  // namespace kvz::classic
