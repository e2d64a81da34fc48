/*
 * Fans the object sets of a session out to one per-file stage per stream and shuts those stages
 * down again. The base class checks the stream count, owns the stages and routes blocks, while the
 * derived constructors supply the lambda that builds their kind of stage. Control blocks come in
 * through handle_user(): a begin is split into one block per object, and an end is broadcast by
 * the backup class but dropped by the two restore classes. The per-file stages are created and
 * opened during construction, so they run before construction is complete.
 */
#include "pipeline/multifile-stages.h"

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/object-description.h"
#include "pipeline/file-receive-task.h"
#include "pipeline/file-send-task.h"

namespace {

// Verbosity of the backup and restore fan-outs themselves; the caller's verb goes to their
// per-file stages. The fake restore uses verb for both.
constexpr int32_t kOwnVerbosity = 50;

std::string stageName(const char* kind, int32_t i) {
    return std::string(kind) + "(" + std::to_string(i) + ")";
}

}  // namespace

// ---------------------------------------------------------------- multifile

multifile::multifile(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id, int32_t mux,
                     OKR_Task** succ)
    : OKR_Task(n, parent, verb, id), mMux(mux), mSuccessors(succ) {
    // The arrays hold kMaxMux entries and later loops index them up to mMux, so a larger count has
    // to stop construction here.
    if (mux < 1 || mux > kMaxMux) {
        okr_fail_check(log_context(), task_id(), __FILE__, __LINE__,
                       scope("multifile(n,parent,verb,id,mux,succ)"),
                       "(1 <= mux && mux <= 8) not satisfied.");
    }
    set_successor(parent);
}

multifile::~multifile() {
    stopFileTasks();
}

template <class Make>
void multifile::createFileTasks(Make make, bool linkSuccessors) {
    for (int32_t i = 0; i < mMux; ++i) {
        OKR_Task* t = make(i, fileTaskId(i));
        // Reference and pointer are stored before open(): if open() or a later make() throws, the
        // base destructor still finds this stage and stops it.
        mFileTaskRefs[static_cast<size_t>(i)].reset(t);
        mFileTasks[static_cast<size_t>(i)] = t;
        // Linked before open() starts the thread, so the stage does not run without its successor.
        if (linkSuccessors && mSuccessors != nullptr) t->set_successor(mSuccessors[i]);
        t->open();
    }
}

void multifile::stopFileTasks() {
    for (int32_t i = 0; i < mMux && i < kMaxMux; ++i) {
        // A slot is still null when construction broke off before reaching it.
        if (OKR_Task* t = mFileTasks[static_cast<size_t>(i)]) t->stop();
    }
}

int32_t multifile::fileTaskId(int32_t i) const {
    const auto own = static_cast<uint32_t>(task_id());
    // The sum is masked to one byte, so a creation number of 0xff wraps to 0 without carrying into
    // the session byte. Own id 0x01050007 with i = 2: 0x0105 + 2 = 0x0107, masked 0x07, which
    // gives 0x01070007.
    const uint32_t creation = ((own >> 16) + static_cast<uint32_t>(i)) & 0xffu;
    return static_cast<int32_t>((own & 0xff00ffffu) | (creation << 16));
}

OKR_Task* multifile::fileTask(uint32_t id) const {
    for (int32_t i = 0; i < mMux; ++i)
        if (static_cast<uint32_t>(fileTaskId(i)) == id) return mFileTasks[static_cast<size_t>(i)];
    return nullptr;
}

int32_t multifile::fileTaskIdOf(const OKR_Object_Description& od) const {
    const int32_t stream = od.parent() ? od.fileNum() : 0;
    // The stream number comes from the object's data, so its range is checked before it serves as
    // an index.
    if (stream < 0 || stream >= mMux || !mFileTasks[static_cast<size_t>(stream)]) return 0;
    return fileTaskId(stream);
}

bool multifile::handle_user(OKR_MB_Handle mb) {
    switch (mb->msg_type()) {
        case EOS:
            // EOS is the one kind that returns true; multifile_backup::stop() queues it and then
            // waits for the thread.
            stopFileTasks();
            return true;
        case BEGIN_OPERATION:
            begin_operation(mb);
            return false;
        case END_OPERATION:
            end_operation(mb);
            return false;
        case PROGRESS_MESSAGE:
            handle_progress(mb);
            return false;
        default:
            checked_put(parent(), mb, "(parent())->put(OKR_safe_put_mbh_.get())", "handle_user(mb)");
            return false;
    }
}

void multifile::begin_operation(OKR_MB_Handle mb) {
    static const char* const op = "begin_operation(mb)";
    const ObjSetDescr* sd = okr_block_pointer<ObjSetDescr>(*mb);
    OKR_CHECK(log_context(), task_id(), scope(op), sd != nullptr);
    // Checked before the loop, so that j stays inside the filled slots. With mux 4 and a set of 3
    // objects, stages 0 to 2 get a block each and stage 3 gets none.
    if (sd->numObjects() > mMux) {
        okr_fail_check(log_context(), task_id(), __FILE__, __LINE__, scope(op),
                       "(sd->numObjects <= mMux) not satisfied.");
    }
    for (int32_t j = 0; j < sd->numObjects(); ++j) {
        OKR_MB_Handle b = make_message(BEGIN_OPERATION, sd->object(j));
        checked_put(mFileTasks[static_cast<size_t>(j)], b, "(mFileTasks[j])->put(OKR_safe_put_mbh_.get())",
                    op);
    }
}

int multifile::stop() {
    OKR_Task::stop();
    stopFileTasks();
    return 0;
}

// ---------------------------------------------------------------- multifile_backup

multifile_backup::multifile_backup(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id,
                                   int32_t mux, OKR_Task** succ)
    : multifile(n, parent, kOwnVerbosity, id, mux, succ) {
    createFileTasks(
        [&](int32_t i, int32_t fileId) {
            // The reader's parent is the fan-out's parent, so what it puts there does not pass
            // through this stage's handle_user().
            return new File_Send_Task(stageName("File_Send_Task", i), parent, verb, fileId);
        },
        true);
}

multifile_backup::~multifile_backup() {
    // The thread runs overrides of this class, so it must end before this part of the object is
    // destroyed; the base destructor stops only the per-file stages.
    if (thr_count() > 0) multifile_backup::stop();
}

int multifile_backup::stop() {
    for (size_t i = 0; i < thr_count(); ++i) {
        OKR_MB_Handle eos = make_message(EOS, nullptr);
        // The count is read again because a thread may have ended since the loop test, leaving
        // nobody to take the block.
        if (thr_count() > 0) checked_put(this, eos, "(this)->put(OKR_safe_put_mbh_.get())", "stop()");
    }
    wait();
    // Repeats the work of the EOS handler for the case that the thread had already ended without
    // handling an EOS.
    stopFileTasks();
    return 0;
}

void multifile_backup::end_operation(OKR_MB_Handle mb) {
    for (int32_t j = 0; j < mMux; ++j) {
        OKR_Task* t = mFileTasks[static_cast<size_t>(j)];
        // The direct call takes effect from this thread, ahead of whatever waits in the reader's
        // queue, while the block put below takes its turn there. Readers that got no object from
        // the current set receive both as well.
        t->end_operation(make_message(END_OPERATION, nullptr));
        OKR_MB_Handle b = make_message(END_OPERATION, nullptr);
        checked_put(t, b, "(mFileTasks[j])->put(OKR_safe_put_mbh_.get())", "end_operation(mb)");
    }
    mb.reset();
}

// ---------------------------------------------------------------- multifile_restore

multifile_restore::multifile_restore(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id,
                                     int32_t mux, OKR_Task** succ)
    : multifile(n, parent, kOwnVerbosity, id, mux, succ) {
    // With false, a succ given by the caller is stored but not linked to the writers.
    createFileTasks(
        [&](int32_t i, int32_t fileId) {
            return new File_Get_Task(stageName("File_Get_Task", i), parent, verb, fileId);
        },
        false);
}

multifile_restore::~multifile_restore() {
    if (thr_count() > 0) multifile_restore::stop();
}

void multifile_restore::handle_progress(OKR_MB_Handle mb) {
    // The other two classes do not override this and keep the inherited handler.
    checked_put(parent(), mb, "(parent())->put(OKR_safe_put_mbh_.get())", "handle_progress(mb)");
}

void multifile_restore::end_operation(OKR_MB_Handle mb) {
    mb.reset();
}

// ---------------------------------------------------------------- multifile_restore_fake

multifile_restore_fake::multifile_restore_fake(const std::string& n, OKR_Task* parent, int32_t verb,
                                               int32_t id, int32_t mux, OKR_Task** succ)
    : multifile(n, parent, verb, id, mux, succ) {
    createFileTasks(
        [&](int32_t i, int32_t fileId) {
            return new File_Fake_Get_Task(stageName("File_Fake_Get_Task", i), parent, verb, fileId);
        },
        false);
}

multifile_restore_fake::~multifile_restore_fake() {
    if (thr_count() > 0) multifile_restore_fake::stop();
}

void multifile_restore_fake::end_operation(OKR_MB_Handle mb) {
    mb.reset();
}
