// The base of the pipeline stages that talk to the storage server.
//
// A VORN_Task owns at most one storage session at a time, opened from a session
// description that arrives in an ENSURE_SESSION (or BEGIN_SESSION) block and ended by
// END_SESSION or the stage's destruction. Every session it opens has "kvzmux" current.
// The session is kept across object sets while the requested server, node and password
// stay the same; any field of the sign-on changing (server, node, owner, password,
// application type, configuration file, options) ends it and opens a new one, so objects
// are never stored under another sign-on. All handlers run on the stage's own thread; only
// mclass() is read from other threads (under a lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/log/user-messages.h"
#include "framework/task/okr-task.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"

class VORN_Task : public OKR_Task {
  public:
    VORN_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id);
    VORN_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id);
    ~VORN_Task() override;

    // BEGIN_SESSION, END_SESSION and ENSURE_SESSION; everything else goes to OKR_Task.
    bool handle_user(OKR_MB_Handle mb) override;

    // Opens a session (none may be open) and makes "kvzmux" current in it.
    virtual void begin_session_i(const OKR_Vorn::Session_Description& sess_descr);
    // Ends the open session, if any.
    virtual void end_session_i();
    virtual void begin_session(OKR_MB_Handle mb);
    virtual void end_session(OKR_MB_Handle mb);
    virtual void ensure_session(OKR_MB_Handle mb);

    // The open session, or null.
    OKR_Vorn::Session* session() const { return session_.get(); }

    // Management class of the object being stored; empty when none.
    std::u16string mclass() const;
    void set_mclass(const std::u16string& mclass);

    // A block of `type` carrying a copy of *sd (the copy lives and dies with the
    // block); with a null sd the block has an empty data area.
    static OKR_MB_Handle new_session_description_block(int32_t type, const OKR_Vorn::Session_Description* sd);
    // The description a session block carries, or null.
    static const OKR_Vorn::Session_Description* session_description(const OKR_MB_Handle& mb);

  protected:
    // Throws "<name>::<signature>:\n Invalid event sequence (<condition> not satisfied)."
    [[noreturn]] void sequence_violation(std::string_view signature, std::string_view condition) const;
    // The order check of the stages: `first`, then `second` must be null, else the violation
    // "0 == <name>.get()" for the first one that is set.
    void require_null(std::string_view signature, const void* first, std::string_view first_name,
                      const void* second, std::string_view second_name) const;
    // Throws a ZUQException whose message is "<identifier>: Vorquay Error:\n<text>\n".
    [[noreturn]] void storage_error(const UserMessage& message, const std::string& text) const;

    std::unique_ptr<OKR_Vorn::Session> session_;

    // Makes "kvzmux" current again in the open session when it goes out of scope, on every
    // path. Declared after a stub transaction, it runs before that transaction is freed.
    class Mux_Filespace_Guard {
      public:
        explicit Mux_Filespace_Guard(const VORN_Task& task) : task_(task) {}
        ~Mux_Filespace_Guard();
        Mux_Filespace_Guard(const Mux_Filespace_Guard&) = delete;
        Mux_Filespace_Guard& operator=(const Mux_Filespace_Guard&) = delete;

      private:
        const VORN_Task& task_;
    };

    // Makes "kvzmux" current in the open session (registering it); the API's code.
    int16_t make_mux_current() const;
    // A new session of `sd` with "kvzmux" current: for OKR_Vorn::retried (a refusal throws).
    static std::unique_ptr<OKR_Vorn::Session> open_session(const OKR_Vorn::Session_Description& sd);
    // The description the open session was opened from.
    const OKR_Vorn::Session_Description& open_description() const { return session_description_; }

  private:
    OKR_Vorn::Session_Description session_description_;  // of the open session
    mutable std::mutex mclass_lock_;
    std::u16string mclass_;
};
