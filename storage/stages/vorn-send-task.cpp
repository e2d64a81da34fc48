/*
 * Stores an object set in two steps: first one data object filled from the incoming blocks, then
 * one stub per file of the set. begin_operation opens the transaction and the data object,
 * handle_data feeds it, and end_operation commits it, writes the stubs in transactions of their
 * own and puts the done notice. committed_ collects the ids the commits gave, so that a failure
 * after the data commit can delete exactly those objects. The stage changes to the stub file space
 * only while stubs are written and returns to "kvzmux" afterwards.
 */
#include "storage/stages/vorn-send-task.h"

#include <cstdio>
#include <optional>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/object-description.h"
#include "framework/task/zuq-exception.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/object-name.h"

namespace {

// Works without a session too, by passing handle 0; a code that has no text gives an empty string.
std::string code_text(const OKR_Vorn::Session* session, int16_t rc) {
    OKR_CStringPtr text = OKR_Vorn::Session::MsgText(session ? session->handle() : 0, rc);
    return text.get() ? text.get() : "";
}

}  // namespace

VORN_Send_Task::VORN_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : VORN_Task(name, parent, verbosity, id) {}

VORN_Send_Task::VORN_Send_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                               int32_t id)
    : VORN_Task(name, log_context, parent, id) {}

VORN_Send_Task::~VORN_Send_Task() {
    // The archive operation was opened on *transaction_, so it is released first here and wherever
    // both end.
    send_operation_.reset();
    transaction_.reset();
}

void VORN_Send_Task::begin_session(OKR_MB_Handle mb) {
    VORN_Task::begin_session(mb);
    require_null("begin_session(mb)", send_operation_.get(), "send_operation_", transaction_.get(),
                 "transaction_");
}

void VORN_Send_Task::end_session(OKR_MB_Handle mb) {
    require_null("VORN_Send_Task::end_session(mb)", send_operation_.get(), "send_operation_",
                 transaction_.get(), "transaction_");
    VORN_Task::end_session(mb);
    // The class of the last operation must not carry over into the next session.
    set_mclass(u"");
}

void VORN_Send_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const sig = "VORN_Send_Task::begin_operation(description)";
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    require_null(sig, transaction_.get(), "transaction_", send_operation_.get(), "send_operation_");

    auto* d = okr_block_pointer<OKR_Object_Description>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(sig), d != 0);
    OKR_CHECK(log_context(), task_id(), scope(sig), d->parent() != 0);
    set_current_description(d);
    set_block_size(d->blockSizeDisc());
    const ObjSetDescr* set = d->parent();
    // Ids of the previous set may still be here, since a successful operation leaves them. Without
    // this reset, a failure of the new set would delete objects of a set that is already complete.
    committed_ = Stored_Set();

    try {
        transaction_ = std::make_unique<OKR_Vorn::Transaction>(*session_);
    } catch (const OKR_Vorn::Exception& e) {
        storage_error(zuq::ZUQ5000E, e.what());
    }
    // The data object is declared with the summed size of the set and has no object info; the
    // stubs are the reverse, with size 0 and the info attached.
    const OKR_Vorn::Object_Attributes attributes(set->sumSize(), d->mclass(), 0, nullptr, false);
    set_mclass(d->mclass());
    trace(LOG__DEBUG, sig, "Write to VORN MUX file: " + kvz::toMultibyte(set->mux_filename()));
    try {
        send_operation_ = std::make_unique<OKR_Vorn::Archive_Operation>(
            *transaction_, d->description(),
            OKR_Vorn::new_file_object_name(session_->filespace(), u"", set->mux_filename()), attributes);
    } catch (const OKR_Vorn::Exception& e) {
        storage_error(zuq::ZUQ5000E, e.what());
    }
}

bool VORN_Send_Task::handle_data(OKR_MB_Handle mb) {
    static const char* const op = "handle_data(mb)";
    // The queue text is put together before trace() is called, so the check saves that work for
    // every block at lower verbosity.
    if (log_context()->verbosity() >= LOG__TRACE) {
        trace(LOG__TRACE, op,
              "queue - bytes : " + std::to_string(msg_queue()->message_bytes()) +
                  "\n       - count : " + std::to_string(msg_queue()->message_count()) +
                  "\n       - full  : " + std::to_string(msg_queue()->is_full()) +
                  "\n       - high  : " + std::to_string(msg_queue()->high_water_mark()) +
                  "\n       - low   : " + std::to_string(msg_queue()->low_water_mark()));
    }
    // Data outside an operation has nowhere to go.
    if (!send_operation_) sequence_violation(op, "0 != send_operation_.get()");

    std::unique_ptr<vlqDataBlk> view = new_vlq_data_block(mb);
    int without_progress = 0;
    // Sends until the whole block is taken, as one call may accept only part of it. For 1000 bytes
    // of which 600 are taken, the pointer moves on by 600 and both lengths become 400; when the
    // next call takes 400, numBytes equals bufferLen and the loop ends. An empty block ends after
    // one call, since 0 equals 0.
    for (;;) {
        const int16_t rc = send_operation_->send_block(*view);
        if (rc != 0) {
            // The object is closed before its transaction is committed or aborted.
            send_operation_.reset();
            int16_t reported = rc;
            if (rc == VLQ_RC_SEND_REFUSED) {
                // The commit delivers the server's reason for the refusal.
                reported = transaction_->commit();
            } else {
                // Never commit a data object that lacks data.
                transaction_->abort();
            }
            storage_error(zuq::ZUQ5008E, code_text(session_.get(), reported));
        }
        if (view->numBytes == view->bufferLen) break;
        // Success with no bytes taken would otherwise repeat forever. Only consecutive calls
        // count: any progress sets the counter back to 0.
        if (view->numBytes == 0) {
            if (++without_progress >= kMaxSendsWithoutProgress) {
                send_operation_.reset();
                transaction_->abort();
                storage_error(zuq::ZUQ5008E, "The server took no data of the last " +
                                                 std::to_string(kMaxSendsWithoutProgress) + " sends.");
            }
        } else {
            without_progress = 0;
        }
        trace(LOG__VERBOSE, op,
              "Only part of the VORN Data Block was sent, we have to send the rest in the next iteration.");
        view->bufferPtr += view->numBytes;
        view->bufferLen -= view->numBytes;
        // numBytes works both ways: the length offered before the call and the length taken after
        // it, so it has to be set again for each send.
        view->numBytes = view->bufferLen;
    }
    return false;
}

void VORN_Send_Task::handle_progress(OKR_MB_Handle mb) {
    static const char* const op = "handle_progress(mb)";
    trace(LOG__DEBUG, op, "msg_queue()->message_bytes()=" + std::to_string(msg_queue()->message_bytes()));
    trace(LOG__DEBUG, op, "msg_queue()->message_count()=" + std::to_string(msg_queue()->message_count()));
    checked_put(parent(), mb, "parent()->put(mb)", op);
}

void VORN_Send_Task::end_operation(OKR_MB_Handle mb) {
    static const char* const sig = "end_operation()";
    // The data object must be closed before the commit that makes it permanent.
    send_operation_.reset();
    if (!transaction_) {
        std::fputs("VORN_Send_Task:: ** transaction was NULL **\n", stdout);
        std::fflush(stdout);
        // Nobody waits for a done notice that never comes without hearing of it.
        internal_error(__FILE__, __LINE__, sig,
                       "END_OPERATION without an operation; no done message is sent.");
        return;
    }
    const int16_t rc = transaction_->commit();
    // This lies outside the try block below: no id has been recorded yet, so there is nothing for
    // a removal to delete.
    if (rc != 0) storage_error(zuq::ZUQ5005E, code_text(session_.get(), rc));
    // The ids are read while the transaction still exists. From here on the data object is in the
    // store, and every later failure has to pass through the catch block.
    committed_.data = transaction_->stored();
    transaction_.reset();
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    try {
        writeStubs(mb);
        trace(LOG__DEBUG, sig, "VORN_Send_Task::Sending done msg !");
        OKR_MB_Handle done = okr_make_done_message(task_id(), current_description());
        checked_put(parent(), done, "parent()->put(done)", sig);
    } catch (...) {
        // The set is stored whole or not at all.
        remove_stored_set(*session_, committed_);
        committed_ = Stored_Set();
        throw;
    }
}

void VORN_Send_Task::writeStubs(OKR_MB_Handle& mb) {
    static const char* const op = "writeStubs(mb)";
    const int16_t reg =
        session_->set_filespace(OKR_Vorn::kStubFilespace, OKR_Vorn::kFilespaceType, OKR_Vorn::kFilespaceInfo);
    // An answer other than 0 is only traced, and the stubs are attempted all the same.
    if (reg != 0) trace(LOG__DEBUG, op, "registration of kvz answered " + std::to_string(reg));
    try {
        write_stub_objects(mb);
    } catch (const ZUQException&) {
        throw;
    } catch (...) {
        // Other exception types are turned into a ZUQException, so callers see a single type with
        // a message number and the id of this task.
        throw ZUQException(new ZOLT_LOG_Message(
            2, okr_msg_verbosity(zuq::ZUQ9001E.number), zuq::ZUQ9001E.number, 0, task_id(),
            win_msgid_format(zuq::ZUQ9001E, "unexpected exception in writeStubs")));
    }
}

void VORN_Send_Task::write_stub_objects(OKR_MB_Handle& mb) {
    static const char* const op = "writeStubs(mb)";
    // The order of these locals matters, because they are destroyed in reverse: mux puts the file
    // space back, keep copies the ids, and only then does the transaction go. Declared after keep,
    // stubs would be gone before its ids were read.
    std::optional<OKR_Vorn::Transaction> stubs;
    // Leaving by any path keeps what the stub commits stored, for a removal of the set.
    struct Keep_Stored {
        const std::optional<OKR_Vorn::Transaction>& stubs;
        std::vector<dsStruct64_t>& into;
        ~Keep_Stored() {
            // If opening the transaction threw, the optional is empty and committed_.stubs stays
            // the empty list that begin_operation set.
            if (stubs) into = stubs->stored();
        }
    } keep{stubs, committed_.stubs};
    // Leaving by any path makes "kvzmux" current before a live stub transaction is aborted.
    const Mux_Filespace_Guard mux(*this);
    // The END_OPERATION message carries an object description as well; the set is reached through
    // its parent.
    auto* d = okr_block_pointer<OKR_Object_Description>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(op), d != 0 && d->parent() != 0);
    const ObjSetDescr* set = d->parent();
    trace(LOG__TRACE, op, "numObjects=" + std::to_string(set->numObjects()));
    try {
        stubs.emplace(*session_);
    } catch (const OKR_Vorn::Exception& e) {
        storage_error(zuq::ZUQ5007E, e.what());
    }
    for (int32_t i = 0; i < set->numObjects(); ++i) {
        const OKR_Object_Description* p = set->object(i);
        // A set larger than the server's objects-per-transaction limit goes in several commits.
        const int16_t next = stubs->next_operation();
        if (next != 0) storage_error(zuq::ZUQ5007E, code_text(session_.get(), next));
        trace(LOG__DEBUG, op, "Creating stub for file: `" + kvz::toMultibyte(p->fileName()) + "'");
        try {
            // info is declared before attributes and stub, so the bytes behind info.data() outlive
            // both.
            const ObjInfo::Bytes info = p->objectInfo().encode();
            const OKR_Vorn::Object_Attributes attributes(dsStruct64_t{0, 0}, p->mclass(), ObjInfo::kSize,
                                                         info.data(), false);
            // A stub has no data to send: creating the object is all there is to do, and it is
            // closed at the end of this block, before the next stub or the commit.
            OKR_Vorn::Archive_Operation stub(
                *stubs, p->description(),
                OKR_Vorn::new_file_object_name(session_->filespace(), u"", p->savename()), attributes);
        } catch (const OKR_Vorn::Exception& e) {
            storage_error(zuq::ZUQ5006E, e.what());
        }
    }
    // Commits the stubs since the last full transaction. For a set within the limit this is the
    // only stub commit.
    const int16_t rc = stubs->commit();
    if (rc != 0) storage_error(zuq::ZUQ5007E, code_text(session_.get(), rc));
}

// Builds a view of the message's unread bytes without copying them. bufferPtr points into mb, so
// the view must not outlive the message; handle_data moves the view forward and leaves the
// message's own read pointer alone.
std::unique_ptr<vlqDataBlk> VORN_Send_Task::new_vlq_data_block(const OKR_MB_Handle& mb) {
    if (!mb.get()) {
        okr_fail_check(nullptr, 0, __FILE__, __LINE__, "VORN_Send_Task::new_vlq_data_block(mb)",
                       "(0 != mb) not satisfied.");
    }
    auto view = std::make_unique<vlqDataBlk>();
    view->stVersion = 1;
    view->bufferLen = static_cast<uint32_t>(mb->length());
    view->numBytes = view->bufferLen;
    view->bufferPtr = mb->rd_ptr();
    return view;
}
