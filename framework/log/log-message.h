// One log line on its way to a log transport (LOG_Message), and its identified form
// (ZOLT_LOG_Message) that also says who made it and which internal message it is.
//
// Plain values: copyable, no locks; a message belongs to one thread at a time. A transport that
// receives one by pointer owns it. ZOLT_LOG_Message is also the base of the framework's exceptions,
// which is why its fields are protected and it keeps a default constructor.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class LOG_Message {
  public:
    LOG_Message() = default;
    LOG_Message(int32_t type, int32_t priority, std::u16string text);
    virtual ~LOG_Message() = default;
    LOG_Message(const LOG_Message&) = default;
    LOG_Message& operator=(const LOG_Message&) = default;

    int32_t getType() const { return type_; }
    int32_t getPriority() const { return priority_; }
    std::u16string getText() const { return text_; }

    void setType(int32_t type) { type_ = type; }
    void setPriority(int32_t priority) { priority_ = priority; }
    void setText(std::u16string text) { text_ = std::move(text); }

  protected:
    int32_t type_ = 0;      // 1 trace line, 2 identified user message, 0 exception
    int32_t priority_ = 0;  // trace lines 0, user messages their default verbosity
    std::u16string text_;
};

// Message[type=1, priority=0, text="..."] with the text in its narrow form.
std::ostream& operator<<(std::ostream& out, const LOG_Message& message);

class ZOLT_LOG_Message : public LOG_Message {
  public:
    // Empty text, numbers unset (-1); the base of the framework's exceptions.
    ZOLT_LOG_Message();
    // A trace line: type 1, originator, number and kind -1.
    ZOLT_LOG_Message(int32_t priority, std::u16string text);
    ZOLT_LOG_Message(int32_t type, int32_t priority, int32_t messageNumber, int32_t kind, int32_t originator,
                     std::u16string text);
    ZOLT_LOG_Message(const ZOLT_LOG_Message&) = default;
    ZOLT_LOG_Message& operator=(const ZOLT_LOG_Message&) = default;

    int32_t getOriginator() const { return originator_; }
    // The internal message number; in exceptions the error code.
    int32_t getMessageNumber() const { return messageNumber_; }
    // 0 for log messages, -1 when unset; in exceptions a second code.
    int32_t getKind() const { return kind_; }

    void setOriginator(int32_t originator) { originator_ = originator; }
    void setMessageNumber(int32_t number) { messageNumber_ = number; }
    void setKind(int32_t kind) { kind_ = kind; }

    // Sets the type to 0 (an exception, not a line) and returns 0.
    int32_t clearType();

  protected:
    int32_t originator_ = -1;  // task id, 0 outside a task
    int32_t messageNumber_ = -1;
    int32_t kind_ = -1;
};
