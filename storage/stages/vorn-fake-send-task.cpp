#include "storage/stages/vorn-fake-send-task.h"

#include "framework/task/assertion-text.h"
#include "framework/task/object-description.h"
#include "framework/text/wide.h"

VORN_Fake_Send_Task::VORN_Fake_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                         int32_t id)
    : VORN_Task(name, parent, verbosity, id) {}

VORN_Fake_Send_Task::~VORN_Fake_Send_Task() {
    send_operation_.reset();
    transaction_.reset();
}

void VORN_Fake_Send_Task::begin_session(OKR_MB_Handle mb) {
    VORN_Task::begin_session(mb);
    if (send_operation_) sequence_violation("begin_session(mb)", "0 == send_operation_.get()");
    if (transaction_) sequence_violation("begin_session(mb)", "0 == transaction_.get()");
}

void VORN_Fake_Send_Task::end_session(OKR_MB_Handle mb) {
    if (send_operation_) sequence_violation("end_session(mb)", "0 == send_operation_.get()");
    if (transaction_) sequence_violation("end_session(mb)", "0 == transaction_.get()");
    VORN_Task::end_session(mb);
}

void VORN_Fake_Send_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const sig = "begin_operation(description)";
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    if (transaction_) sequence_violation(sig, "0 == transaction_.get()");
    if (send_operation_) sequence_violation(sig, "0 == send_operation_.get()");
    auto* d = okr_block_pointer<OKR_Object_Description>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(sig), d != 0 && d->parent() != 0);
    set_current_description(d);
    set_block_size(d->blockSizeDisc());
    transaction_ = std::make_unique<OKR_Vorn::Transaction>(*session_);
    trace(LOG__DEBUG, sig, "Write to VORN MUX file: " + kvz::toMultibyte(d->parent()->mux_filename()));
}

bool VORN_Fake_Send_Task::handle_data(OKR_MB_Handle mb) {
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
    transaction_.reset();
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    writeStubs();
    OKR_MB_Handle done = okr_make_done_message(task_id(), current_description());
    checked_put(parent(), done, "parent()->put(done)", sig);
}

void VORN_Fake_Send_Task::writeStubs() {
    static const char* const op = "writeStubs()";
    session_->set_filespace("kvz", "ZOLTV3", "rr");
    try {
        const OKR_Object_Description* current = current_description();
        const ObjSetDescr* set = current ? current->parent() : nullptr;
        OKR_Vorn::Transaction stubs(*session_);
        for (int32_t i = 0; set && i < set->numObjects(); ++i) {
            const OKR_Object_Description* p = set->object(i);
            trace(LOG__DEBUG, op, "Creating stub for file: `" + kvz::toMultibyte(p->fileName()) + "'");
            trace(LOG__DEBUG, op, "sizeof(m_objectInfo)=" + std::to_string(ObjInfo::kSize));
            trace(LOG__DEBUG, op, "m_objectInfo.version=" + std::to_string(p->version()));
            trace(LOG__DEBUG, op, "***** writing of stubs omitted *****");
        }
        session_->set_filespace("kvzmux", "ZOLTV3", "rr");
        // The stub transaction ends with the abort vote as it goes.
    } catch (...) {
        session_->set_filespace("kvzmux", "ZOLTV3", "rr");
    }
}
