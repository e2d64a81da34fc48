// Passwords on kvzpasswd's standard input when it is no terminal: one "<server>:<password>" a
// line (a CR before the LF is dropped; lines without a usable ":" are skipped).
//
// The input is read only when the service asks for a server that has no password yet, and only
// a line at a time, up to the line that names that server: the tool never waits for the input's
// end, and an input that stays open without a word (`ssh host kvzpasswd ...` without a terminal)
// costs at most kLineLimit per line asked for. End of input, a read error or kLineLimit without a
// byte ends the input for good; the caller then prompts at the terminal. Lines are wiped once read.
// One thread; the descriptor is not closed.
#pragma once

#include <chrono>
#include <string>

#include "tools/kvzpasswd/password-tool.h"

namespace kvzpasswd {

class PipedPasswords {
  public:
    // How long one line may keep the tool waiting (on kvz::clock()), the bound of every wait of it.
    static constexpr std::chrono::seconds kLineLimit{600};

    // A terminal gives no lines: its passwords are typed at the prompt. Nor does a descriptor that
    // is closed when the object is made (made before the tool opens anything else).
    explicit PipedPasswords(int fd);

    // Reads lines into `dictionary` until it holds `server` or the input has ended; whether it
    // holds it then. A server with a small letter in its name reads nothing (keys are upper case).
    bool find(PasswordDictionary& dictionary, const std::string& server);

    bool ended() const { return ended_; }

  private:
    // The next line, or false once the input has ended.
    bool nextLine(std::string& line);

    int fd_;
    bool ended_;
};

}  // namespace kvzpasswd
