// Password input from the terminal without echo.
//
// Opens the terminal (default /dev/tty), switches it to non-canonical mode without echo (other
// mode flags kept) and reads one key at a time: CR or LF ends the input; BS (8) and DEL (127)
// erase the last character ("\b \b" on the terminal; no move back across a line wrap); Ctrl-D, the
// end of the input or a read error end it early; other keys are kept up to maxLength (further ones
// are dropped) and echoed as the echo character. The terminal's mode is restored on every way out,
// signals included: SIGINT, SIGQUIT, SIGTERM and SIGHUP are blocked in the calling thread while
// the prompt is up (Ctrl-Z is held back until it is over); one arriving ends the input, the mode is
// restored, and the caller's signal mask is put back, so the signal then takes its course under the
// program's own disposition. No handler is installed. A signal that another thread of the process
// takes is outside this. Nothing is written after the input: the caller ends the line. Without a
// terminal it throws OsError. One caller at a time per terminal.
#pragma once

#include <cstddef>
#include <string>

namespace kvz::os {

struct PasswordInputOptions {
    std::string terminal = "/dev/tty";
    size_t maxLength = 64;
    char echo = '*';
};

struct PasswordInput {
    std::string text;
    bool ended = false;        // the input ended (Ctrl-D, end of input, error, signal) before CR or LF
    bool interrupted = false;  // a signal ended it
};

PasswordInput readPassword(const PasswordInputOptions& options = {});

}  // namespace kvz::os
