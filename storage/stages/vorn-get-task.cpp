/*
 * Reads the data object of a set from the store and passes it on as messages. begin_operation does
 * the whole job in one call: it announces the set, lets receive_file loop over the blocks inside a
 * retry helper, and closes with END_OPERATION or leaves by an exception through read_failed.
 * restore_list_ is the read's outer bracket and get_operation_ the inner one built on it, so they
 * are opened in that order and released in reverse. Whether data has already gone downstream
 * decides if a fault may be retried.
 */
#include "storage/stages/vorn-get-task.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"
#include "platform/os/clock.h"
#include "storage/wrapper/store-retry.h"

namespace {

// The fraction of a second is dropped, so a short read can report the same start and end time.
uint32_t seconds_now() {
    const auto t = kvz::clock().wallNow().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

}  // namespace

VORN_Get_Task::VORN_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : VORN_Task(name, parent, verbosity, id) {}

VORN_Get_Task::VORN_Get_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                             int32_t id)
    : VORN_Task(name, log_context, parent, id) {}

VORN_Get_Task::~VORN_Get_Task() {
    // get_operation_ was built on *restore_list_, so it has to go first.
    get_operation_.reset();
    restore_list_.reset();
}

void VORN_Get_Task::begin_session(OKR_MB_Handle mb) {
    VORN_Task::begin_session(mb);
    require_null("begin_session(mb)", get_operation_.get(), "get_operation_", restore_list_.get(),
                 "restore_list_");
}

void VORN_Get_Task::end_session(OKR_MB_Handle mb) {
    // Unlike the send stages, a read still open here is not an error; it is released before the
    // base class ends the session under it.
    get_operation_.reset();
    restore_list_.reset();
    VORN_Task::end_session(mb);
}

void VORN_Get_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const sig = "begin_operation()";
    if (!session_) sequence_violation(sig, "0 != session_.get()");
    require_null(sig, restore_list_.get(), "restore_list_", get_operation_.get(), "get_operation_");

    auto* set = okr_block_pointer<ObjSetDescr>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(sig), set != 0);
    // The first object describes the stored layout; a set without one cannot be read.
    OKR_CHECK(log_context(), task_id(), scope(sig), set->numObjects() > 0);
    OKR_Object_Description* first = set->object(0);
    set_current_description(first);
    set_block_size(first->blockSizeDisc());

    trace(LOG__DEBUG, sig, "Send BEGIN_OPERATION downstream.");
    // Sent once, before the retry helper starts, so a second attempt does not announce the set
    // again.
    send_downstream(make_message(BEGIN_OPERATION, first));

    // The read is asked again on a new session by the rule of storage/wrapper/store-retry.h while
    // none of its data went downstream; a fault after that ends it.
    bool sent = false;
    // Holds a fault that came after data was sent. The callback then returns normally instead of
    // throwing, so the helper sees nothing to retry and the blocks already downstream are not sent
    // twice; the fault is reported after the helper returns.
    std::optional<OKR_Vorn::Exception> late;
    const OKR_Vorn::StoreOutcome read = OKR_Vorn::retried(
        sig, session_, [this] { return open_session(open_description()); },
        [&](OKR_Vorn::Session& session) {
            // On a second attempt these may still belong to the earlier one. Assigning the new
            // object alone would build it before the old one is destroyed.
            get_operation_.reset();
            restore_list_.reset();
            try {
                restore_list_ = std::make_unique<OKR_Vorn::GetData>(session, set->object_id());
                receive_file(set->object_id(), sent);
            } catch (const OKR_Vorn::Exception& e) {
                if (!sent) {
                    // The read's brackets end before their session does.
                    get_operation_.reset();
                    restore_list_.reset();
                    throw;
                }
                late = e;
            }
        });
    if (late) read_failed(*set, late->answer(), late->what());
    // Reached when no data went downstream and the helper gave up; fault and refusal describe that
    // failure.
    if (!read.done) read_failed(*set, read.fault, read.refusal);
    trace(LOG__DEBUG, sig, "receive_file() ok");
    send_downstream(make_message(END_OPERATION, first));
    restore_list_.reset();
}

// Opens the retrieve operation, checks the stored layout, then asks for one record after another
// until the store says it is finished. Each record gets its own message block, which the next
// stage receives. restore_list_ and the current description must be set beforehand. On success the
// operation is released here; on an exception it stays for the caller to release.
int VORN_Get_Task::receive_file(const dsStruct64_t& object_id, bool& sent) {
    const uint32_t start = seconds_now();
    get_operation_ = std::make_unique<OKR_Vorn::Retrieve_Operation>(*restore_list_, object_id);
    const OKR_Object_Description* d = current_description();
    // Both sizes come from stored data: a layout outside the format's bounds never sizes a block.
    const int32_t block = d->blockSizeDisc();
    const int32_t header = d->headerLength();
    if (header != kStoredHeaderLength) {
        storage_error(zuq::ZUQ5002E, "The stored object info gives a block header of " +
                                         std::to_string(header) + " bytes; " +
                                         std::to_string(kStoredHeaderLength) + " are expected.");
    }
    if (block <= 0 || block > kMaxStoredBlockSize) {
        storage_error(zuq::ZUQ5002E, "The stored object info gives a block size of " + std::to_string(block) +
                                         " bytes; 1 to " + std::to_string(kMaxStoredBlockSize) +
                                         " can be read.");
    }
    // The bounds above keep this sum in range: at most 67108864 + 20 = 67108884 bytes, well inside
    // int32_t.
    const uint32_t record = static_cast<uint32_t>(block + header);
    const double total = static_cast<double>(d->fl_size());

    int16_t rc = VLQ_RC_MORE_DATA;
    dsStruct64_t received{0, 0};
    uint32_t counter = 0;
    while (rc == VLQ_RC_MORE_DATA) {
        // A fresh block for each record, since the previous one has been handed downstream and may
        // still be in use there.
        OKR_MB_Handle mb(new (std::nothrow) ACE_Message_Block(record));
        // ACE drops the data block when its buffer cannot be allocated.
        if (!mb.get() || !mb->data_block() || !mb->base() || mb->size() < record) {
            errno = ENOMEM;
            // An object cut short must never end like a complete one.
            storage_error(zuq::ZUQ5002E, okr_errno_text(ENOMEM));
        }
        vlqDataBlk data{1, record, 0, mb->wr_ptr()};
        rc = get_operation_->receive_block(data);
        // The end can come in two ways: together with the last bytes, which are then sent before
        // the loop ends, or alone with 0 bytes, where sending would add an empty block.
        if (rc == VLQ_RC_FINISHED && data.numBytes == 0) break;
        mb->wr_ptr(data.numBytes);
        sent = true;
        send_downstream(mb);
        received = ds64_add32(received, data.numBytes);
        counter += data.numBytes;
        // The excess is carried over rather than reset to 0, which keeps the reports evenly
        // spaced. With records of 262164 bytes the tenth brings the counter to 2621640, a report
        // goes out, and 200 bytes count towards the next one. One record causes at most one
        // report.
        if (counter >= kProgressBytes) {
            counter -= kProgressBytes;
            auto* progress = new OKR_Progress_Info;
            progress->setBytes(received);
            progress->setStartTime(start);
            progress->setTotalSize(total);
            send_downstream(make_message(PROGRESS_MESSAGE, progress));
        }
    }
    // Any answer other than finished becomes an exception marked as a read, so begin_operation can
    // choose between a retry and a final failure.
    if (rc != VLQ_RC_FINISHED) throw OKR_Vorn::Exception(session_->handle(), rc, OKR_Vorn::StoreCall::Read);
    // The closing record is sent even when a periodic one has just gone out, because only this one
    // carries the end time.
    auto* progress = new OKR_Progress_Info;
    progress->setBytes(received);
    progress->setStartTime(start);
    progress->setEndTime(seconds_now());
    progress->setTotalSize(total);
    send_downstream(make_message(PROGRESS_MESSAGE, progress));
    get_operation_.reset();
    return 0;
}

void VORN_Get_Task::read_failed(ObjSetDescr& set, OKR_Vorn::StoreAnswer fault, const std::string& text) {
    // A stored object that is not there is a lasting fault of every file of its set
    // (storage/wrapper/store-answer.h): the failure gives them up, no retry.
    set.set_storedObjectGone(fault == OKR_Vorn::StoreAnswer::NotThere);
    storage_error(zuq::ZUQ5002E, text);
}

void VORN_Get_Task::end_operation(OKR_MB_Handle mb) {
    static const char* const sig = "end_operation()";
    (void)mb;
    // A missing get_operation_ is only a warning, while a missing restore_list_ or session counts
    // as a sequence violation.
    if (!get_operation_) {
        okr_trace_warning(__FILE__, __LINE__, log_context(), scope(sig),
                          std::string_view("0 != get_operation_.get(). Ignored."));
    }
    get_operation_.reset();
    if (!restore_list_) sequence_violation(sig, "0 != restore_list_.get()");
    restore_list_.reset();
    if (!session_) sequence_violation(sig, "0 != session_.get()");
}
