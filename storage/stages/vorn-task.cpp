/*
 * Keeps one storage session for a pipeline stage and changes it as control blocks arrive.
 * handle_user routes the session requests to virtual handlers, which read the description out of
 * the block and call begin_session_i or end_session_i. The session and the description it was
 * opened from change together, since ensure_session compares the next request with both to choose
 * between keeping and reopening. An open session must be ended before another is begun. Errors
 * leave as exceptions: a broken order as assertion text, a store refusal as a ZUQException.
 */
#include "storage/stages/vorn-task.h"

#include <ace/Malloc_Base.h>
#include <ace/Message_Block.h>

#include <new>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/zuq-exception.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/store-retry.h"
#include "storage/wrapper/vorn-exception.h"

namespace {

// A data block that holds a session description by value and destroys it when the
// last message block lets go of it.
class Session_Description_Data_Block : public ACE_Data_Block {
  public:
    // The base class receives only the address of sd_, which is not yet constructed at that point;
    // the copy is made afterwards by the member initializer. DONT_DELETE keeps ACE from freeing
    // that address as a separate buffer, because it lies inside this object.
    Session_Description_Data_Block(int32_t type, const OKR_Vorn::Session_Description& sd,
                                   ACE_Allocator* allocator)
        : ACE_Data_Block(sizeof(OKR_Vorn::Session_Description),
                         static_cast<ACE_Message_Block::ACE_Message_Type>(type),
                         reinterpret_cast<const char*>(&sd_), nullptr, nullptr,
                         ACE_Message_Block::DONT_DELETE, allocator),
          sd_(sd) {}

  private:
    OKR_Vorn::Session_Description sd_;
};

}  // namespace

VORN_Task::VORN_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : OKR_Task(name, parent, verbosity, id) {}

VORN_Task::VORN_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id)
    : OKR_Task(name, log_context, parent, id) {}

VORN_Task::~VORN_Task() {
    // Ends the session while the task's other members still exist, ahead of the automatic member
    // destruction.
    session_.reset();
}

bool VORN_Task::handle_user(OKR_MB_Handle mb) {
    switch (mb->msg_type()) {
        case BEGIN_SESSION:
            begin_session(mb);
            return false;
        case END_SESSION:
            end_session(mb);
            return false;
        case ENSURE_SESSION:
            ensure_session(mb);
            return false;
        default:
            return OKR_Task::handle_user(mb);
    }
}

void VORN_Task::begin_session_i(const OKR_Vorn::Session_Description& sess_descr) {
    static const char* const op = "begin_session_i(sess_descr)";
    // Opening over a live session is refused, not treated as a replacement, so callers that want
    // to switch must call end_session_i first.
    if (session_) sequence_violation(op, "0 == session_.get()");
    trace(LOG__DEBUG, op, "starting new session");
    // The opening, with its own tries, is asked again on a new session once
    // (storage/wrapper/store-retry.h).
    const OKR_Vorn::StoreOutcome opened = OKR_Vorn::retried(
        op, session_, [&sess_descr] { return open_session(sess_descr); }, [](OKR_Vorn::Session&) {});
    if (!opened.done) storage_error(zuq::ZUQ5003E, opened.refusal);
    // Reached only after a successful open, because storage_error does not return. ensure_session
    // relies on this copy to describe the session that is really open.
    session_description_ = sess_descr;
}

std::unique_ptr<OKR_Vorn::Session> VORN_Task::open_session(const OKR_Vorn::Session_Description& sd) {
    auto session = std::make_unique<OKR_Vorn::Session>(sd);
    const int16_t rc =
        session->set_filespace(OKR_Vorn::kMuxFilespace, OKR_Vorn::kFilespaceType, OKR_Vorn::kFilespaceInfo);
    // A non-zero registration code is traced and the session is still returned, so a caller cannot
    // tell from the result that the registration was refused.
    if (rc != 0)
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "open_session(sd)",
                       "registration of kvzmux answered " + std::to_string(rc));
    return session;
}

int16_t VORN_Task::make_mux_current() const {
    // Without a session there is nothing to switch, and 0 is returned just as for a success. This
    // lets the guard's destructor run after the session has ended.
    if (!session_) return 0;
    return session_->set_filespace(OKR_Vorn::kMuxFilespace, OKR_Vorn::kFilespaceType,
                                   OKR_Vorn::kFilespaceInfo);
}

VORN_Task::Mux_Filespace_Guard::~Mux_Filespace_Guard() {
    try {
        task_.make_mux_current();
    } catch (...) {
        // The registration reports by its code; nothing may leave a destructor.
    }
}

void VORN_Task::end_session_i() {
    trace(LOG__DEBUG, "end_session_i()", "ending VRQ Session");
    session_.reset();
    // Blanked together with the session, so that open_description() does not go on showing the
    // sign-on of a session that has ended.
    session_description_ = OKR_Vorn::Session_Description();
}

void VORN_Task::begin_session(OKR_MB_Handle mb) {
    const OKR_Vorn::Session_Description* sd = session_description(mb);
    if (!sd) sequence_violation("begin_session(mb)", "0 != sess_descr");
    begin_session_i(*sd);
}

void VORN_Task::end_session(OKR_MB_Handle mb) {
    (void)mb;
    end_session_i();
}

namespace {

// The first field of the sign-on in which the two descriptions differ; null when none does.
const char* differing_field(const std::u16string& open_server, const OKR_Vorn::Session_Description& open,
                            const OKR_Vorn::Session_Description& wanted) {
    // The server is compared with the name the live session reports, the remaining fields with the
    // stored description. The first difference wins: if node and password both differ, "node" is
    // returned.
    if (open_server != wanted.server()) return "server";
    if (open.node() != wanted.node()) return "node";
    if (open.owner() != wanted.owner()) return "owner";
    if (open.password() != wanted.password()) return "password";
    if (open.app_type() != wanted.app_type()) return "application type";
    if (open.config_file() != wanted.config_file()) return "configuration file";
    if (open.options() != wanted.options()) return "options";
    return nullptr;
}

}  // namespace

void VORN_Task::ensure_session(OKR_MB_Handle mb) {
    static const char* const op = "ensure_session(mb)";
    const OKR_Vorn::Session_Description* sd = session_description(mb);
    if (!sd) sequence_violation(op, "0 != sess_descr");
    if (session_) {
        // Null means every compared field matches and the session is kept. Otherwise the field
        // name only selects the trace text; both branches end the session, and the check below
        // then opens the new one.
        const char* field = differing_field(session_->server(), session_description_, *sd);
        if (!field) {
            trace(LOG__DEBUG, op, "The current session already uses the requested server, doing nothing. ");
        } else if (std::string_view(field) == "server") {
            trace(LOG__DEBUG, op,
                  "The current session uses a different server than\n has been requested, ending the current "
                  "session. ");
            end_session_i();
        } else {
            trace(LOG__DEBUG, op,
                  std::string("The current session uses a different ") + field +
                      " than\n has been requested, ending the current session. ");
            end_session_i();
        }
    }
    if (!session_) {
        trace(LOG__DEBUG, op, "There is no session currently running, starting a new one...");
        begin_session_i(*sd);
    }
}

std::u16string VORN_Task::mclass() const {
    // The copy is returned under the lock, so a reader on another thread does not hold a reference
    // into a string that set_mclass is replacing.
    std::lock_guard<std::mutex> lock(mclass_lock_);
    return mclass_;
}

void VORN_Task::set_mclass(const std::u16string& mclass) {
    std::lock_guard<std::mutex> lock(mclass_lock_);
    mclass_ = mclass;
}

OKR_MB_Handle VORN_Task::new_session_description_block(int32_t type,
                                                       const OKR_Vorn::Session_Description* sd) {
    if (!sd) {
        // The empty block has length 0, so session_description() gives null for it; begin_session
        // and ensure_session answer that with a sequence violation.
        return OKR_MB_Handle(
            new ACE_Message_Block(0, static_cast<ACE_Message_Block::ACE_Message_Type>(type)));
    }
    ACE_Allocator* allocator = ACE_Allocator::instance();
    // The memory comes from the same allocator that is handed to the data block, since ACE returns
    // the block to that allocator when the last reference is released. An ordinary new expression
    // would not match that release.
    void* memory = allocator->malloc(sizeof(Session_Description_Data_Block));
    if (!memory) throw std::bad_alloc();
    auto* db = new (memory) Session_Description_Data_Block(type, *sd, allocator);
    auto* mb = new ACE_Message_Block(db);
    // A new message block has its read and write pointers at the start and so counts as empty.
    // Advancing the write pointer makes length() equal the description's size, which
    // session_description() requires.
    mb->wr_ptr(sizeof(OKR_Vorn::Session_Description));
    return OKR_MB_Handle(mb);
}

const OKR_Vorn::Session_Description* VORN_Task::session_description(const OKR_MB_Handle& mb) {
    // Only the length is tested, not the message type, so callers must pass a block built for a
    // session request. The result points into the block and is valid only while the block is held;
    // begin_session_i therefore keeps a copy.
    if (!mb.get() || mb->length() < sizeof(OKR_Vorn::Session_Description)) return nullptr;
    return reinterpret_cast<const OKR_Vorn::Session_Description*>(mb->rd_ptr());
}

void VORN_Task::sequence_violation(std::string_view signature, std::string_view condition) const {
    // For a stage named "send", opening a second session gives
    // "send::begin_session_i(sess_descr):", then on the next line " Invalid event sequence (0 ==
    // session_.get() not satisfied)."
    throw OKR_AssertionText(name() + "::" + std::string(signature) + ":\n Invalid event sequence (" +
                            std::string(condition) + " not satisfied).");
}

void VORN_Task::require_null(std::string_view signature, const void* first, std::string_view first_name,
                             const void* second, std::string_view second_name) const {
    // With both pointers set only the first is reported, because sequence_violation throws.
    if (first) sequence_violation(signature, "0 == " + std::string(first_name) + ".get()");
    if (second) sequence_violation(signature, "0 == " + std::string(second_name) + ".get()");
}

void VORN_Task::storage_error(const UserMessage& message, const std::string& text) const {
    throw ZUQException(new ZOLT_LOG_Message(2, okr_msg_verbosity(message.number), message.number, 0,
                                            task_id(), win_msgid_format(message, text)));
}
