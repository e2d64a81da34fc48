/*
 * Goes through the steps of storing an object set without creating anything. begin_operation opens
 * a transaction on the session and keeps the object description; arriving data is released, and
 * progress goes straight to the parent. end_operation commits the transaction, lets writeStubs
 * trace what it would have stored, and then puts the done notice. The session has to be open
 * before an operation begins, and the operation has to end before the session does.
 */
#include "storage/stages/vorn-fake-send-task.h"

#include <optional>

#include "framework/task/assertion-text.h"
#include "framework/task/object-description.h"
#include "framework/text/wide.h"
#include "storage/wrapper/filespace.h"

VORN_Fake_Send_Task::VORN_Fake_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                         int32_t id)
    : VORN_Task(name, parent, verbosity, id) {}

VORN_Fake_Send_Task::~VORN_Fake_Send_Task() {
    send_operation_.reset();
    transaction_.reset();
}

void VORN_Fake_Send_Task::begin_session(OKR_MB_Handle mb) {
    VORN_Task::begin_session(mb);
    // A transaction left over from an earlier session must not be carried into this one.
    require_null("begin_session(mb)", send_operation_.get(), "send_operation_", transaction_.get(),
                 "transaction_");
}

void VORN_Fake_Send_Task::end_session(OKR_MB_Handle mb) {
    require_null("end_session(mb)", send_operation_.get(), "send_operation_", transaction_.get(),
                 "transaction_");
    VORN_Task::end_session(mb);
}

void VORN_Fake_Send_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const sig = "begin_operation(description)";
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    require_null(sig, transaction_.get(), "transaction_", send_operation_.get(), "send_operation_");
    auto* d = okr_block_pointer<OKR_Object_Description>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(sig), d != 0 && d->parent() != 0);
    // Kept for the whole operation: end_operation does not look into its own message, and
    // writeStubs reaches the set through this description.
    set_current_description(d);
    set_block_size(d->blockSizeDisc());
    try {
        transaction_ = std::make_unique<OKR_Vorn::Transaction>(*session_);
    } catch (const OKR_Vorn::Exception& e) {
        storage_error(zuq::ZUQ5000E, e.what());
    }
    trace(LOG__DEBUG, sig, "Write to VORN MUX file: " + kvz::toMultibyte(d->parent()->mux_filename()));
}

bool VORN_Fake_Send_Task::handle_data(OKR_MB_Handle mb) {
    // Neither the session nor the transaction is touched, so the transaction that end_operation
    // commits holds no object.
    mb.reset();
    return false;
}

void VORN_Fake_Send_Task::handle_progress(OKR_MB_Handle mb) {
    checked_put(parent(), mb, "parent()->put(mb)", "handle_progress(mb)");
}

void VORN_Fake_Send_Task::end_operation(OKR_MB_Handle mb) {
    (void)mb;
    static const char* const sig = "end_operation()";
    send_operation_.reset();
    if (!transaction_) sequence_violation(sig, "0 != transaction_.get()");
    transaction_->commit();
    // Released before writeStubs opens its own transaction on the same session, so the stage holds
    // one at a time.
    transaction_.reset();
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    writeStubs();
    OKR_MB_Handle done = okr_make_done_message(task_id(), current_description());
    checked_put(parent(), done, "parent()->put(done)", sig);
}

void VORN_Fake_Send_Task::writeStubs() {
    static const char* const op = "writeStubs()";
    session_->set_filespace(OKR_Vorn::kStubFilespace, OKR_Vorn::kFilespaceType, OKR_Vorn::kFilespaceInfo);
    try {
        std::optional<OKR_Vorn::Transaction> stubs;
        // On every path "kvzmux" is current again before the stub transaction ends with the abort vote.
        const Mux_Filespace_Guard mux(*this);
        const OKR_Object_Description* current = current_description();
        const ObjSetDescr* set = current ? current->parent() : nullptr;
        // Opened after the guard exists: if this throws, the file space is still put back and the
        // catch below swallows the error.
        stubs.emplace(*session_);
        // Without a current description or a parent set the loop does not run, and the operation
        // still ends with its done notice.
        for (int32_t i = 0; set && i < set->numObjects(); ++i) {
            const OKR_Object_Description* p = set->object(i);
            trace(LOG__DEBUG, op, "Creating stub for file: `" + kvz::toMultibyte(p->fileName()) + "'");
            trace(LOG__DEBUG, op, "sizeof(m_objectInfo)=" + std::to_string(ObjInfo::kSize));
            trace(LOG__DEBUG, op, "m_objectInfo.version=" + std::to_string(p->version()));
            trace(LOG__DEBUG, op, "***** writing of stubs omitted *****");
        }
    } catch (...) {
        // Nothing here fails the operation: the done notice follows all the same.
    }
}
