/*
 * Gives C callers backup and restore through an engine run: okropen starts a run and returns a
 * small integer handle, okrwrite and okrread move bytes in buffers of the caller's size, and
 * okrclose ends the run. The exports forward to the one BLAPI object, which finds a handle's
 * Session in a locked registry. A write session pushes blocks into the run's head task; a read
 * session pulls them from an IO_get at the stream's end. In these four calls a failure is thrown
 * inside and leaves as -1 with code and text in Return. okrinit belongs before them, as it sets up
 * the logs and the callback table.
 */
#include "blapi/blapi.h"

#include <ace/Init_ACE.h>
#include <ace/Message_Block.h>
#include <ace/Trace.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "blapi/io.h"
#include "blapi/local-log.h"
#include "blapi/session-data.h"
#include "classic/backint.h"
#include "engine/control/ctrl-exception.h"
#include "engine/control/ctrl-task.h"
#include "engine/control/engine-entries.h"
#include "engine/handlers/install-handlers.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-catalog.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/block-header.h"
#include "framework/task/block-kinds.h"
#include "framework/task/object-description.h"
#include "framework/task/okr-exception.h"
#include "framework/text/file-names.h"
#include "platform/os/env.h"
#include "platform/os/temp-files.h"

// Chooses what info answers: at 1 it runs an inquiry in the engine; at other values, the initial 0
// included, it gives two fixed texts.
int vendorApiActive = 0;

namespace {

// Handles therefore run from 0 to 9, and an eleventh session open at the same time is refused with
// BLAPI-00111.
constexpr int kMaxSessions = 10;
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kBuildTag = "kvzqx4 3.2.6";
constexpr const char* kOpen = "BLAPI::open";
constexpr int32_t kValues = 100;  // value lines of the operations

// The request's name under its heading, then one line per description item (defined below).
void traceRequest(OKR_Log_Context* log, const char* where, const char* heading, const char* name,
                  const bkObj* objs);

// Thrown by the methods for failures they detect themselves; their catch blocks copy code and text
// into the caller's Return. It must not leave a method: the guard around the exports would put its
// own code and "unknown exception" in their place.
struct BlapiError {
    int32_t code;
    std::u16string text;
};

// Never returns, which the switches over SessionData::Put rely on: their failing cases end in this
// call and need no break.
[[noreturn]] void fail(int32_t code, std::u16string text) {
    throw BlapiError{code, std::move(text)};
}

// A null err is allowed and drops the message. The text is cut by bytes after its conversion: one
// of 300 bytes keeps the first 255 and gets its closing zero at index 255.
void setDesc(Return* err, int32_t code, const std::u16string& text) {
    if (!err) return;
    err->rc = code;
    std::string low = kvz::toMultibyte(text);
    if (low.size() > 255) low.resize(255);
    std::memcpy(err->desc, low.data(), low.size());
    err->desc[low.size()] = 0;
}

// The text of the exception being handled, for a catch-all: what it says, never a guess.
std::u16string caughtText() {
    // Rethrows the exception in hand to sort it by type, so a call outside a catch block would end
    // the program. bad_alloc stands before std::exception, its base class, or a memory failure
    // would lose the fixed text that write compares with to set errno.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return u"out of memory";
    } catch (const OKR_Exception& e) {
        return e.getText();
    } catch (const OKR_AssertionText& e) {
        return kvz::fromMultibyte(e.text());
    } catch (const std::exception& e) {
        return kvz::fromMultibyte(e.what());
    } catch (...) {
        return u"unknown exception";
    }
}

class BLAPI_MessageHandler;

// One open session: its head task, its run and its carried block.
struct Session {
    // Defined below the handler class, because destroying the unique_ptr to it needs the complete
    // type and here it is only declared.
    ~Session();
    // A plain pointer without ownership; the counted reference that keeps the task usable is in
    // keep.
    OKR_Task* head = nullptr;
    IO_get* tail = nullptr;         // read sessions
    OKR_CountedPtr<OKR_Task> keep;  // the head task stays alive while the session is registered
    // Null until the engine entry has returned, and again once close has ended the run; runError
    // then answers 0 instead of asking the controller.
    ZOLT_Control* ctrl = nullptr;
    const ZOLT_CTRL_Task* control = nullptr;  // the run's key for its close
    // 1 reads, 2 writes; 0 until open has both a control task and a head task.
    int mode = 0;
    uint32_t blockSize = 1024;
    std::unique_ptr<SessionData> data;  // write sessions
    OKR_MB_Handle current;              // read sessions: the block being emptied
    std::u16string name;
    // Held by the callbacks while they write od, ready and errors, and by close while it waits on
    // cond.
    std::mutex lock;
    std::condition_variable cond;
    // Delivered by the head task and completed by close with the byte count; an error sets it back
    // to null.
    OKR_Object_Description* od = nullptr;
    // Set by the description and by an error alike, so that a waiting close wakes in both cases.
    bool ready = false;
    int errors = 0;
    uint64_t blocks = 0;                            // read sessions: data blocks fetched
    std::unique_ptr<BLAPI_MessageHandler> handler;  // installed on the run's tasks until the session ends
};

// The process-wide session registry: handle -> session, at most kMaxSessions, each new session
// under the smallest free handle. Never destroyed: a session still open at exit keeps its handler
// for its run's threads.
class SessionHandler {
  public:
    static SessionHandler& instance() {
        static auto* registry = new SessionHandler();
        return *registry;
    }

    // The new session's handle, or -1 when the registry is full.
    int insert(std::shared_ptr<Session> s) {
        static constexpr const char* kWhere = "SessionHandler::insert";
        // The search starts at 0: with 0, 1 and 3 open, the new session gets 2. Limit check,
        // search and insertion share one lock, so two openings at once can neither take the same
        // handle nor pass the limit together.
        int h = 0;
        {
            std::lock_guard l(mutex_);
            if (sessions_.size() >= kMaxSessions) return -1;
            while (sessions_.count(h)) ++h;
            sessions_[h] = std::move(s);
        }
        // Traced after the block above has released the mutex: count locks it again, and one
        // thread must not lock a std::mutex twice.
        OKR_TRACE_LINE(LOG__DEBUG, okr_log_context, kWhere,
                       "SessionHandler::insert: numSessions [" + std::to_string(count()) + "]");
        OKR_TRACE_LINE(LOG__DEBUG, okr_log_context, kWhere,
                       "SessionHandler::insert: new Session with key :" + std::to_string(h));
        OKR_TRACE_LINE(LOG__DEBUG, okr_log_context, kWhere, "new Session inserted");
        return h;
    }
    // The session, or null with an internal error for a handle that names none.
    std::shared_ptr<Session> get(int handle) {
        std::shared_ptr<Session> s = find(handle);
        if (!s)
            okr_log_internal_error(okr_log_context, 0, __FILE__, __LINE__, "SessionHandler::get(key)",
                                   "OKR_Task : get : no Session[" + std::to_string(handle) + "] found");
        return s;
    }
    // The same lookup without a report, for a check of whether the handle is registered.
    std::shared_ptr<Session> find(int handle) {
        // The result is a shared pointer, so a session that another thread removes meanwhile lives
        // on until this caller has finished with it.
        std::lock_guard l(mutex_);
        auto it = sessions_.find(handle);
        return it == sessions_.end() ? nullptr : it->second;
    }
    // Frees the handle for the next opening; an unknown handle changes nothing. The session itself
    // is destroyed when the last shared pointer to it goes, which may be later.
    void del(int handle) {
        std::lock_guard l(mutex_);
        sessions_.erase(handle);
    }

  private:
    size_t count() {
        std::lock_guard l(mutex_);
        return sessions_.size();
    }
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Session>> sessions_;
};

// The session's callbacks on its head task and on the run's control task: the head task hands over
// the object's description, the control task the run's errors.
class BLAPI_MessageHandler : public OKR_Task::OKR_UserMessageHandler,
                             public OKR_Task::OKR_ErrorMessageHandler {
  public:
    // Holds the session weakly because the session owns the handler; a shared pointer here would
    // keep both alive for good. Once the session's destruction has begun, lock gives null and a
    // callback does nothing.
    explicit BLAPI_MessageHandler(std::weak_ptr<Session> s) : s_(std::move(s)) {}
    // Stores the pointer itself and wakes a close that waits for it. ready stays true, so a close
    // that comes later does not wait at all.
    void objectDescription(OKR_Object_Description* d) override {
        if (auto s = s_.lock()) {
            std::lock_guard l(s->lock);
            s->od = d;
            s->ready = true;
            s->cond.notify_one();
        }
    }
    // Besides counting, this withdraws the description and still sets ready. Without that a write
    // session's close could wait forever for a description the failed run does not send. A close
    // that wakes on this finds od null and fails with BLAPI-00403.
    void error(const std::u16string&) override {
        if (auto s = s_.lock()) {
            std::lock_guard l(s->lock);
            ++s->errors;
            s->od = nullptr;
            OKR_TRACE_LINE(LOG__DEBUG, okr_log_context, "BLAPI_MessageHandler::error",
                           "signaling begin_operation");
            s->ready = true;
            s->cond.notify_one();
        }
    }

  private:
    std::weak_ptr<Session> s_;
};

// A session ends after its run's shutdown; its head task may outlive it.
Session::~Session() {
    // Takes the handler off the head task before the members are destroyed, or a task that
    // outlives the session would call into a freed handler. keep still holds the task while this
    // body runs. Without a handler the opening failed before one was installed, and there is
    // nothing to take off.
    if (head && handler) {
        head->clear_user_message_handler();
        head->clear_error_message_handler();
    }
}

// The run's error flag; the callers treat 2 as a failed run. A session without a controller
// answers 0.
int32_t runError(const Session& s) {
    return s.ctrl ? s.ctrl->geterror() : 0;
}

// Given to the runs through the callback table; what they pass goes into the local log. Null
// texts, and lines that come while there is no local log, are dropped.
void blapiLogCallback(const char* text) {
    if (BLAPI_LogLocal_Cmd* log = BLAPI::instance().localLog(); log && text)
        log->transport(std::make_unique<LOG_Message>(0, 50, kvz::fromMultibyte(text)));
}

std::u16string badHandle(int handle, const char* call) {
    return okr_print_catalog_message(u"ZUQ7020E", 232, u"Bad handle '%d' during call of '%S'.\n", handle,
                                     std::string(call));
}

// The block sizes an opening settled on (verbosity 80).
void traceValues(const char* where, int proposed, const std::shared_ptr<Session>& s) {
    OKR_Log_Context* log = BLAPI::instance().traceLog();
    OKR_TRACE_LINE(LOG__TRACE, log, where, "tpblksiz = " + std::to_string(proposed));
    OKR_TRACE_LINE(LOG__TRACE, log, where, "pIO->block_size() = " + std::to_string(s->head->block_size()));
}

}  // namespace

BLAPI& BLAPI::instance() {
    // The language runs this initialiser under a lock, so threads that come first together get the
    // same object. If a step throws, nothing is stored and the next call starts the steps again.
    static BLAPI* b = [] {
        kvz::handlers::installRequestHandlers();  // before the first controller is built
        kvz::classic::installClassicEngine();     // inquiries hand earlier-generation data to it
        ACE_Trace::stop_tracing();
        ACE::init();
        // Neither failure stops the library: messages then keep their built-in texts.
        if (okr_open_message_catalog(true, "ZUQ") != 0) {
            std::printf("WARNING: Initializing of message catalog failed.\n");
            std::fflush(stdout);
        } else if (okr_check_message_catalog(3, 2, 0, 6) != 0) {
            std::printf("WARNING: Message catalog has wrong version.\n");
            std::fflush(stdout);
        }
        return new BLAPI();
    }();
    return *b;
}

OKR_Log_Context* BLAPI::traceLog() const {
    // Until init has set a trace log, trace lines go to the process-wide context.
    return traceLog_ ? traceLog_ : LOG_context_.get();
}

void BLAPI::print(const std::u16string& text) {
    // Before init has made the local log a failure still shows: it goes to standard output,
    // flushed at once.
    if (localLog_) {
        localLog_->transport(std::make_unique<LOG_Message>(0, 50, text));
    } else {
        std::printf("%s", kvz::toMultibyte(text).c_str());
        std::fflush(stdout);
    }
}

// Appends an entry to a table that ends with a zero entry, and returns the new count. A larger
// table is made at counts 0, 10, 20 and so on: at 10 it has 21 slots, ten for the copied entries,
// ten for the next calls and one for the terminator.
int BLAPI::addCallback(int32_t type, void (*function)(const char*)) {
    std::lock_guard lock(callbackMutex_);
    if (callbackCount_ % 10 == 0) {
        auto* table =
            static_cast<ZOLT_HostCallback*>(std::calloc(callbackCount_ + 11, sizeof(ZOLT_HostCallback)));
        if (!table) throw std::bad_alloc();
        if (callbackTable_) std::memcpy(table, callbackTable_, callbackCount_ * sizeof(ZOLT_HostCallback));
        // The old table is kept: runs opened before this call still read it from their threads.
        callbackTable_ = table;
    }
    callbackTable_[callbackCount_] = {type, reinterpret_cast<void (*)()>(function)};
    callbackTable_[callbackCount_ + 1] = {0, nullptr};
    return ++callbackCount_;
}

// The order matters: the path is settled first, since both logs are opened under it, and the
// callback is registered last, when the local log it writes to exists. If trace_file is null and
// there is no home path, a path left by an earlier call stays in force.
int BLAPI::init(Return* err, const OkrInitInput& in, OkrInitOutput* out) {
    if (std::string home = homeLocalLogPath(); !home.empty()) logPath_ = std::move(home);
    // A trace_file wins over the home path and is cut to 255 bytes. A home path longer than that
    // is given up for the temporary directory by the check that follows.
    if (in.trace_file) logPath_ = std::string(in.trace_file).substr(0, 255);
    if (logPath_.empty() || logPath_.size() > 255) logPath_ = kvz::os::temporaryDirectory() + "/kvz4sap.log";
    if (in.useExistingTrace == 0) {
        // The decimal value; none, no number or a negative one give 0.
        int verbosity = 0;
        if (const std::optional<std::string> d = kvz::os::Env::standard().environmentValue("ZOLT_DEBUG")) {
            const std::string text = d->substr(0, 256);
            char* end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            // "40x" gives 40, since strtoll stops at the first character that is no digit, and
            // "-3" leaves 0. "99999999999" is capped at 2147483647 before the cast to int, which
            // could not hold it.
            if (end != text.c_str() && v > 0) verbosity = static_cast<int>(std::min<long long>(v, INT32_MAX));
        }
        // An earlier call's logs are kept: sessions it opened may still write to them.
        auto* trace = new BLAPI_LogLocal_Cmd(verbosity, logPath_ + ".blapi");
        traceLog_ = trace;
        // At verbosity 0 the trace log is made, but the process-wide context stays as it was.
        // close looks at this flag before it puts the trace log back into that context.
        traceIsProcessLog_ = verbosity > 0;
        if (traceIsProcessLog_) LOG_context_ = trace;
    } else {
        traceLog_ = LOG_context_.get();
        traceIsProcessLog_ = true;
    }
    OKR_FUNCTION_TRACE(traceLog_, "BLAPI::init()");
    localLog_ = new BLAPI_LogLocal_Cmd(100, logPath_, true);
    addCallback(3, blapiLogCallback);
    OKR_TRACE_LINE(LOG__DEBUG, traceLog_, "BLAPI::init()", "Version:    3.2.6");
    OKR_TRACE_LINE(LOG__DEBUG, traceLog_, "BLAPI::init()", std::string("BUILD DATE: ") + kBuildDate);
    OKR_TRACE_LINE(LOG__DEBUG, traceLog_, "BLAPI::init()", std::string("BUILD:      ") + kBuildTag);
    std::snprintf(vendorText_, sizeof vendorText_, "SELVANE");
    std::snprintf(serverText_, sizeof serverText_, "VRQ");
    if (out) *out = OkrInitOutput{vendorText_, 3, 2, 6, serverText_};
    if (err) {
        err->rc = 0;
        std::snprintf(err->desc, sizeof err->desc, "processed ok");
        err->reserve = nullptr;
    }
    return 0;
}

// Returns the handle, or -1 with code and text in err. Mode 1 reads and 2 writes; another mode
// fails before anything starts. To read, the session brings its own IO_get as the head; to write,
// the engine entry hands one back. Failures leave through the catch blocks to one cleanup at the
// end, which uses control, s->head and handle to tell how far the opening got.
int BLAPI::open(Return* err, const char* name, int mode, int blockSize, bkObj* objs, const char* caller,
                const char* type, const char* request) {
    if (err) {
        err->rc = 0;
        err->word260 = 0;
    }
    OKR_FUNCTION_TRACE(traceLog(), kOpen);
    traceRequest(traceLog(), kOpen, "Backup file name opened : ", name, objs);
    auto s = std::make_shared<Session>();
    int handle = -1;
    bool controlProblem = false;
    ZOLT_CTRL_Task* control = nullptr;
    try {
        if (mode != 1 && mode != 2) fail(7011, u"BLAPI-00101: Unable to start control.");
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kOpen, mode == 2 ? "    for write" : "    for read");
        const auto* entries = reinterpret_cast<const ZOLT_ObjectEntry*>(objs);
        OKR_Task* head = nullptr;
        if (mode == 1) {
            s->tail = new IO_get("IO_get", nullptr, traceLog()->verbosity(), 0, blockSize);
            // keep takes the new task before the engine entry runs, so that a throw from there
            // still releases it.
            s->keep.reset(s->tail);
            head = s->tail;
            OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kOpen, "initializing CONTROL");
        }
        control = zolt_initBLAPI(name, logPath_.c_str(), mode, blockSize, &head, entries, caller, type,
                                 request, callbacks());
        if (control) {
            // Noted before the checks below, because the cleanup marks the run as failed through
            // s->ctrl.
            s->ctrl = control->control();
            s->control = control;
        }
        if (mode == 1) {
            s->head = head;  // a failure from here on ends the run that began
            if (!s->ctrl || s->ctrl->geterror() == 2) fail(7011, u"BLAPI-00101: Unable to start control.");
        }
        if (!control) fail(7011, u"BLAPI-00101: Unable to start control.");
        if (mode == 2 && !head) fail(7011, u"BLAPI-00100: Got no valid stream head module.");
        s->head = head;
        // The head that the entry handed back gets its counted reference here; a read session's
        // task got its own when it was made.
        if (mode == 2) s->keep.reset(head);
        s->mode = mode;
        s->name = kvz::fromMultibyte(name ? name : "");
        if (mode == 1) s->tail->set_parent(control);
        s->handler = std::make_unique<BLAPI_MessageHandler>(s);
        head->set_user_message_handler(s->handler.get());
        head->set_error_message_handler(s->handler.get());
        control->set_error_message_handler(s->handler.get());
        // From here other threads can reach the session by its handle, so a later failure has to
        // take it out again. The cleanup does that whenever handle is 0 or more.
        handle = SessionHandler::instance().insert(s);
        if (handle < 0) fail(7011, u"BLAPI-00111: Session could not be created.");
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kOpen,
                       "Resync blocksize from " + std::to_string(blockSize) + " to " +
                           std::to_string(s->ctrl->stat_info.blocksize));
        if (mode == 1) {
            OKR_MB_Handle first;
            // Handles the stream's first message before the tail is asked for its block size. A
            // stream whose first message is a data block is refused.
            const int r = s->tail->handle(first);
            if (r == static_cast<int>(first.get() ? 1 : 0) && first.get())
                fail(7011, u"BLAPI-00111: Session could not be created.");
            if (first.get() && first->msg_type() == ACE_Message_Block::MB_DATA) {
                okr_log_internal_error(traceLog(), 0, __FILE__, __LINE__, "BLAPI::open",
                                       "restore stream began with data");
                fail(7011, u"BLAPI-00111: Session could not be created.");
            }
            s->blockSize = static_cast<uint32_t>(s->tail->block_size());
            s->ctrl->stat_info.blocksize = static_cast<int32_t>(s->blockSize);  // the stored object's
            traceValues(kOpen, blockSize, s);
            s->tail->open(nullptr);
        } else {
            // The size the controller settled on, which may differ from the caller's; SessionData
            // is built with this one.
            s->blockSize = static_cast<uint32_t>(s->ctrl->stat_info.blocksize);
            // The callback captures a plain pointer: a shared one would make the session own
            // itself through data, and it would never be freed. It stays valid because data is
            // destroyed with the session.
            Session* raw = s.get();  // the session owns its data
            s->data = std::make_unique<SessionData>(
                head, s->blockSize, s->name, [raw] { return runError(*raw) == 2; }, traceLog());
            // An empty block, made as data and then retyped as a sentinel. It enters the head's
            // queue before the caller has a handle to write with, so it precedes the written
            // blocks.
            ACE_Message_Block* sentinel = new (std::nothrow) ACE_Message_Block(0, ACE_Message_Block::MB_DATA);
            if (!sentinel) fail(7011, u"out of memory");
            // The caller's size for the head task; 0 (as the front ends pass) keeps the pipeline's.
            if (blockSize != 0) head->set_block_size(blockSize);
            traceValues(kOpen, blockSize, s);
            sentinel->msg_type(MESSAGE_SENTINEL);
            head->enqueue(sentinel);
        }
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kOpen, "head task: " + head->name());
        // Asked once more at the end, since the run works in threads of its own and may have
        // failed while the session was being set up.
        if (runError(*s) == 2) {
            controlProblem = true;
            fail(7011, u"BLAPI-00111: Session could not be created.");
        }
        // Reached only by an opening that has passed its checks; one that fails leaves the tail on
        // the controller's list for the shutdown.
        if (s->ctrl && s->tail) s->ctrl->task_list->remove(s->tail);
        return handle;
    } catch (const BlapiError& e) {
        // A run that failed or could not start (a refusal of the store, the service, a name) is
        // no internal error: the run's own lines tell why, the caller gets the code and the text.
        // The run's own failure after the dialogue is reported, not written to the local log.
        OKR_TRACE_LINE(
            LOG__TRACE, traceLog(), kOpen,
            controlProblem ? std::string("OKR_BLAPI:: Problem in control.") : kvz::toMultibyte(e.text));
        setDesc(err, e.code, e.text);
        if (!controlProblem) print(e.text);
    } catch (const CTRL_Exception& e) {
        // The engine entry's refusal (no service, no profile, a refused name): its text says why.
        OKR_TRACE_LINE(LOG__TRACE, traceLog(), kOpen, "Session could not be created. (CTRL_Exception)");
        setDesc(err, e.getMessageNumber(), e.getText());
        print(e.getText());
    } catch (const std::bad_alloc&) {
        okr_log_internal_error(traceLog(), 0, __FILE__, __LINE__, kOpen,
                               "OKR_BLAPI:: open caught unknown exception.");
        setDesc(err, 7011, u"out of memory");
        print(u"out of memory");
    } catch (...) {
        okr_log_internal_error(traceLog(), 0, __FILE__, __LINE__, kOpen,
                               "OKR_BLAPI:: open caught unknown exception.");
        setDesc(err, 7011, u"BLAPI-00111: Session could not be created.");
        print(u"BLAPI-00111: Session could not be created.");
    }
    // An opening that failed after the entry returned ends its run. The run is marked failed first:
    // its close then waits for no end of a stream that never began.
    if (handle >= 0) SessionHandler::instance().del(handle);
    // Without a control task no run began and there is nothing to end. A read session has s->head
    // set right after the entry, so that its later failures get here.
    if (control && s->head) {
        // Nobody reads the stream any more: the control task's end of the failed run may be waiting
        // for room in the tail's queue while holding the session pool that setError needs here.
        if (s->tail) s->tail->abandon();
        if (s->ctrl) {
            // The flag is set before the sessions are signalled, so that whoever wakes finds the
            // run failed; the shutdown that waits for the run comes last.
            s->ctrl->setError(2);
            s->ctrl->signalAllSessions();
        }
        zolt_closeBLAPI(control, s->head->task_id());
    }
    return -1;
}

// Passes the buffer to the session's SessionData, whose answer selects the error text. The run's
// flag is checked before the handle's kind, so a failed run is reported as such even for a read
// handle. Returns 0 when the bytes were taken, else -1.
int BLAPI::write(Return* err, int handle, const char* buffer, int bufsize) {
    static constexpr const char* kWhere = "BLAPI::write";
    OKR_FUNCTION_TRACE(traceLog(), kWhere);
    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Session[" + std::to_string(handle) + "]");
    try {
        std::shared_ptr<Session> s = SessionHandler::instance().find(handle);
        if (s && runError(*s) == 2)
            fail(7043, u"BLAPI-00200: CONTROL ERROR (Error flag set during start of write).");
        // The reporting lookup runs only for an unknown handle, to leave an internal error in the
        // log; the first lookup was silent.
        if (!s) s = SessionHandler::instance().get(handle);
        if (!s || s->mode != 2 || !s->data) fail(7040, badHandle(handle, "write"));
        // A size of 0 means one block. Other values are taken as unsigned 32 bits, so an int of
        // -2147483648 stands for 2147483648 bytes.
        const uint64_t size = bufsize == 0 ? s->data->blockSize() : static_cast<uint32_t>(bufsize);
        OKR_TRACE_LINE(kValues, traceLog(), kWhere, "pIO = " + s->head->name());
        OKR_TRACE_LINE(kValues, traceLog(), kWhere, "bufsize = " + std::to_string(size));
        OKR_TRACE_LINE(kValues, traceLog(), kWhere, "blocksize = " + std::to_string(s->data->blockSize()));
        switch (s->data->write(buffer, size)) {
            case SessionData::Put::Ok:
                OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "return 0");
                return 0;
            case SessionData::Put::NoMemory:
                // errno tells of the lack of memory besides the code, here and in the catch-all
                // below.
                errno = ENOMEM;
                fail(7043, u"out of memory");
            case SessionData::Put::Refused:
                fail(7043, u"BLAPI-00201: Connection to stream tail lost.");
            case SessionData::Put::RunFailed:
                fail(7043, u"BLAPI-00202: CONTROL ERROR (Error flag set at end of write).");
        }
        return 0;
    } catch (const BlapiError& e) {
        setDesc(err, e.code, e.text);
        print(e.text);
    } catch (...) {
        if (caughtText() == u"out of memory") errno = ENOMEM;
        setDesc(err, 7043, caughtText());
        print(caughtText());
    }
    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "return -1");
    return -1;
}

// Fills the buffer across block borders and keeps the rest of a block for the next call. With 100
// bytes asked, 30 left in the current block and two blocks of 50 to come, it copies 30, 50 and 20,
// returns 0 and keeps 30. If the stream ends after the first 30, it returns -1 with code 7061 and
// *got is 30, so the caller must look at *got even on -1.
int BLAPI::read(Return* err, int handle, char* buffer, unsigned int size, int* got) {
    static constexpr const char* kWhere = "BLAPI::read";
    OKR_FUNCTION_TRACE(traceLog(), kWhere);
    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "read from session " + std::to_string(handle));
    // Cleared before the lookup, so that a refused handle reports no bytes.
    if (got) *got = 0;
    int result = 0;
    try {
        std::shared_ptr<Session> s = SessionHandler::instance().find(handle);
        if (s && runError(*s) == 2)
            fail(7064, u"BLAPI-00300: CONTROL ERROR (Error flag set during start of read).");
        // The handle of a write session gets a code and text of its own, not the bad-handle text.
        if (s && s->mode != 1)
            fail(7002,
                 okr_print_catalog_message(u"ZUQ7001E", 221, u"Backup file '%s' already exists.\n", s->name));
        if (!s) s = SessionHandler::instance().get(handle);
        if (!s) fail(7060, badHandle(handle, "read"));
        if (size == 0) size = s->blockSize;
        OKR_TRACE_LINE(kValues, traceLog(), kWhere, "size = " + std::to_string(size));
        OKR_TRACE_LINE(kValues, traceLog(), kWhere, "blocksize = " + std::to_string(s->blockSize));
        while (size > 0 && result == 0) {
            if (!s->current.get()) {
                const int r = s->tail->handle(s->current);
                OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere,
                               "Got memory block [length=" + std::to_string(r) + "].");
                if (r > 0) {
                    ++s->blocks;
                    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "blocks: " + std::to_string(s->blocks));
                    OKR_TRACE_LINE(kValues, traceLog(), kWhere,
                                   "h_length = " + std::to_string(OKR_Task::h_length(s->current)));
                    OKR_TRACE_LINE(kValues, traceLog(), kWhere,
                                   "h_sequence = " + std::to_string(OKR_Task::h_sequence(s->current).lo));
                    const int hl = s->tail->header_length();
                    // The block starts with the task's header, so reading begins behind it and
                    // ends r bytes later. With a header of 40 bytes and r = 1000, the read pointer
                    // is at 40, the write pointer at 1040 and length gives 1000.
                    s->current->rd_ptr(s->current->base() + hl);
                    s->current->wr_ptr(s->current->base() + hl + static_cast<uint32_t>(r));
                } else {
                    // Zero and negative answers alike count as the end: nothing is kept, and the
                    // result of -1 also ends the outer loop.
                    s->current.reset();
                    result = -1;
                    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "EOF reached.");
                    setDesc(err, 7061, u"EOF reached.");
                }
                // Checked after each fetch, with or without data. A stream cut short by a failed
                // run is thus reported as 7064, which replaces the 7061 set just above, and a
                // block fetched from such a run is not copied.
                if (runError(*s) == 2) {
                    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "geterror() != ZOLT_NON_OK");
                    fail(7064, u"BLAPI-00301: CONTROL ERROR (Error flag set during end of read).");
                }
            }
            if (s->current.get()) {
                const size_t n = std::min<size_t>(size, s->current->length());
                OKR_TRACE_LINE(kValues, traceLog(), kWhere, "Copy " + std::to_string(n) + " bytes");
                std::memcpy(buffer, s->current->rd_ptr(), n);
                s->current->rd_ptr(n);
                buffer += n;
                size -= static_cast<unsigned>(n);
                if (got) *got += static_cast<int>(n);
                // A used-up block is dropped at once, because an empty handle is what makes the
                // next pass fetch a new one.
                if (s->current->length() == 0) s->current.reset();
            }
        }
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "return " + std::to_string(result));
        return result;
    } catch (const BlapiError& e) {
        setDesc(err, e.code, e.text);
        print(e.text);
    } catch (...) {
        setDesc(err, 7064, caughtText());
        print(caughtText());
    }
    return -1;
}

// Ends the session whatever happens: failures inside the try still reach the code below, which
// takes the handle out and shuts the run down, so the handle is no longer valid even after -1. A
// write session flushes, waits for the object's description, enters the size and sends
// END_OPERATION. A read session drains the stream and sends the done message if that has not gone
// out yet.
int BLAPI::close(Return* err, int handle) {
    static constexpr const char* kWhere = "BLAPI::close";
    OKR_FUNCTION_TRACE(traceLog(), kWhere);
    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Session[" + std::to_string(handle) + "]");
    std::shared_ptr<Session> s = SessionHandler::instance().get(handle);
    if (!s) {
        const std::u16string text = badHandle(handle, "close");
        setDesc(err, 7023, text);
        print(text);
        return -1;
    }
    int result = 0;
    bool closed = false;
    try {
        // Thrown inside the try, so a run that has already failed skips the flush and the drain
        // but still gets the shutdown below.
        if (runError(*s) == 2) fail(7023, u"BLAPI-00400:CONTROL ERROR.");
        if (err) err->rc = 0;
        if (s->mode == 2) {
            // Bytes that did not fill a block are still held here; without the flush the end of
            // the object would be missing.
            if (s->data->holdsBlock()) {
                switch (s->data->flush()) {
                    case SessionData::Put::Ok:
                        break;
                    case SessionData::Put::NoMemory:
                        fail(7023, u"out of memory");
                    case SessionData::Put::Refused:
                        fail(7043, u"BLAPI-00401: Connection to stream tail lost.");
                    case SessionData::Put::RunFailed:
                        fail(7043, u"BLAPI-00402: CONTROL ERROR (Error flag set).");
                }
                OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere,
                               "All blocks sent: " + std::to_string(s->data->blocks()));
            }
            OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "sending last progress message ****");
            s->data->sendLastProgress();
            OKR_Object_Description* od = nullptr;
            {
                std::unique_lock l(s->lock);
                // Waits without a time limit for the description or an error. The predicate also
                // covers a signal sent before this call and a wake-up without cause.
                s->cond.wait(l, [&] { return s->ready; });
                od = s->od;
            }
            if (!od) fail(7043, u"BLAPI-00403: service not in operation.");
            const uint64_t bytes = s->data->bytes();
            // The byte count goes in as two halves, low one first: 5368709120 bytes (5 GiB) give
            // 1073741824 and 1.
            od->set_fl_size(static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32));
            OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Sending empty/last block to: " + s->head->name());
            // The end message carries the description, so the size has to be in it before this
            // line. release hands the message over to the queue, and it is not freed here.
            s->head->enqueue(OKR_Task::make_message(END_OPERATION, od).release());
        } else if (s->tail->doneSent()) {
            OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Finishing. DONE message already sent.");
        } else {
            OKR_MB_Handle mb;
            int r = 0;
            // The caller may close before the end of the stream, so the rest is fetched and
            // dropped until the tail answers -2; a 0 or another negative answer goes on. After a
            // reported error the drain is left out.
            if (s->errors == 0) {
                do {
                    r = s->tail->handle(mb);
                    mb.reset();
                    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere,
                                   r > 0
                                       ? "Got memory block [length=" + std::to_string(r) + "] after in close."
                                       : std::string("EOF reached."));
                    if (runError(*s) == 2) {
                        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "geterror() != ZOLT_NON_OK");
                        fail(7064, u"BLAPI-00406: CONTROL ERROR (Error flag set during end of read).");
                    }
                } while (r != -2);
            }
            // The drain's end of the operation already sent the session's done message.
            if (!s->tail->doneSent()) {
                OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Sending done message to CTRL. ");
                s->tail->finish(OKR_Task::make_message(DONE_MESSAGE, nullptr));
            }
        }
        // Looked at after the end messages have gone out. The throw leaves closed false, so the
        // run is shut down below and not by the regular call.
        if (s->errors > 0) fail(7023, u"BLAPI-00405: Errors reported in log file.");
        // Set before the call, so that neither a throw from it nor a nonzero flag leads to a
        // second shutdown of the same run.
        closed = true;
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "Wait for control.");
        const int32_t flag = zolt_closeBLAPI(s->control, s->head->task_id());
        // The run is over, so its controller must not be asked through this session any more.
        s->ctrl = nullptr;
        OKR_TRACE_LINE(
            LOG__DEBUG, traceLog(), kWhere,
            "Number of blocks handled: " + std::to_string(s->data ? s->data->blocks() : s->blocks));
        if (flag != 0) fail(7023, u"BLAPI-00404: Error during close of session.");
    } catch (const BlapiError& e) {
        result = -1;
        setDesc(err, e.code, e.text);
        print(e.text);
    } catch (...) {
        result = -1;
        setDesc(err, 7023, caughtText());
        print(caughtText());
    }
    if (result != 0 && err) {
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "err->rc = " + std::to_string(err->rc));
        OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, std::string("err->desc = ") + err->desc);
    }
    OKR_TRACE_LINE(LOG__DEBUG, traceLog(), kWhere, "return " + std::to_string(result));
    // From here a new opening can get this handle; the local shared pointer keeps the session
    // alive for the remaining steps.
    SessionHandler::instance().del(handle);
    // A failed restore may have left its pipeline waiting for room in the tail's queue, and the
    // controller's end of the failed run with it: nobody reads the stream any more.
    if (s->tail && result != 0) s->tail->abandon();
    // Shuts down a run whose close failed before the regular call. The result is ignored, since
    // err already describes the first failure.
    if (!closed) zolt_closeBLAPI(s->control, s->head->task_id());
    // A read session closed in the middle of a block still holds that block here.
    s->current.reset();
    if (s->tail) {
        s->tail->stop();
    }
    // Only where okrinit made it so: a later run records its lines in the process-wide context, and
    // the trace file would copy the numbered ones into the local log a second time.
    if (traceIsProcessLog_) LOG_context_ = traceLog();
    return result;
}

// Leaves only trace lines behind; err stays as the caller filled it.
int BLAPI::remove(Return*, const char* name, bkObj* objs) {
    static constexpr const char* kWhere = "BLAPI::remove";
    OKR_FUNCTION_TRACE(traceLog(), kWhere);
    traceRequest(traceLog(), kWhere, "Backup file to remove: ", name, objs);
    return 0;
}

namespace {

// The request as okrremove and okrinfo trace it: the name, then one line per object entry.
void traceRequest(OKR_Log_Context* log, const char* where, const char* heading, const char* name,
                  const bkObj* objs) {
    // Returns early at low verbosity, so the list is not walked for nothing. A null list counts as
    // empty; any other must end with an entry whose i_flag is 1, or the loop runs past it.
    if (!log || log->verbosity() < LOG__DEBUG) return;
    OKR_TRACE_LINE(LOG__DEBUG, log, where, std::string(heading) + (name ? name : ""));
    for (const bkObj* o = objs; o && o->i_flag != 1; ++o) {
        const char* label = nullptr;
        switch (o->i_flag) {
            case 5:
                label = "  domain         : ";
                break;
            case 16:
                label = "  data base      : ";
                break;
            case 21:
                label = "  table space    : ";
                break;
            case 32:
                label = "  data base file : ";
                break;
            case 37:
                label = "  node number    : ";
                break;
            case 48:
                label = "  node name     : ";
                break;
        }
        const char* value = static_cast<const char*>(o->i_thing);
        // i_thing is read as text only for the kinds that have a label; another kind gives a fixed
        // line and its value is left alone. A null value prints the label by itself.
        OKR_TRACE_LINE(LOG__DEBUG, log, where,
                       label ? std::string(label) + (value ? value : "") : std::string("  unknown thing."));
    }
}

// One malloc block: the pointers, the null behind them, then the texts one after the other.
char** answerBlock(const std::vector<std::string>& names) {
    // One free releases the whole answer. For "ab" and "c" with pointers of 8 bytes this is 24 for
    // three pointers plus 3 and 2 for the texts, 29 in all; "ab" starts at offset 24 and "c" at
    // 27. An empty list gives a block with just the null.
    size_t bytes = (names.size() + 1) * sizeof(char*);
    for (const std::string& n : names) bytes += n.size() + 1;
    auto** out = static_cast<char**>(std::malloc(bytes));
    if (!out) return nullptr;
    char* p = reinterpret_cast<char*>(out + names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        out[i] = p;
        std::memcpy(p, names[i].c_str(), names[i].size() + 1);
        p += names[i].size() + 1;
    }
    out[names.size()] = nullptr;
    return out;
}

}  // namespace

// Returns a list of texts ended by null, in a malloc block that the caller frees. The engine
// answers within the call: mode 3 opens no session and takes no handle, and the names are fetched
// right after the entry returns. Null comes back only for lack of memory, which okrinfo then
// covers.
char** BLAPI::info(Return* err, const char* name, bkObj* objs) {
    static constexpr const char* kWhere = "okrinfo (Return*, char*, bkObj[])";
    OKR_Log_Context* log = traceLog();
    OKR_FUNCTION_TRACE(log, kWhere);
    if (err) err->rc = 0;
    traceRequest(log, kWhere, "Backup file to info: ", name, objs);
    char** out = nullptr;
    if (vendorApiActive == 1) {
        // A failed inquiry answers like one that found nothing, but says why in rc and desc.
        std::vector<std::string> names;
        bool failed = false;
        // Clears the names gathered so far, so that a failure halfway gives the empty answer and
        // not a partial list.
        auto failure = [&](int32_t code, const std::u16string& text) {
            failed = true;
            names.clear();
            setDesc(err, code, text);
            print(text);
        };
        try {
            if (zolt_initBLAPI(name ? name : "", logPath_.c_str(), 3, 0, nullptr,
                               reinterpret_cast<const ZOLT_ObjectEntry*>(objs), "0", "0", "0", callbacks())) {
                for (const ZOLT_InquiredFile& f : zolt_takeInquiry())
                    names.push_back(kvz::toMultibyte(f.fileName));
            } else {
                failure(7011, u"BLAPI-00101: Unable to start control.");
            }
        } catch (const CTRL_Exception& e) {
            failure(e.getMessageNumber(), e.getText());
        } catch (...) {
            failure(7011, caughtText());
        }
        if (!failed) zolt_takeInquiry();  // nothing of the run stays parked on this thread
        out = answerBlock(names);
    } else {
        std::snprintf(infoServerText_, sizeof infoServerText_, "Vorquay");
        std::snprintf(infoProductText_, sizeof infoProductText_, "Kavzen for SAP / R3");
        // Only the three pointers are allocated; the texts stay in the BLAPI object. The caller
        // frees the block alone, as with the answer of an inquiry.
        out = static_cast<char**>(std::malloc(3 * sizeof(char*)));
        if (out) {
            out[0] = infoServerText_;
            out[1] = infoProductText_;
            out[2] = nullptr;
        }
    }
    if (out && log && log->verbosity() >= LOG__DEBUG) {
        OKR_TRACE_LINE(LOG__DEBUG, log, kWhere, std::string("result[0]: ") + (out[0] ? out[0] : "(null)"));
        // The second entry is read only behind a first one that is not null, because an empty
        // answer is a single pointer long.
        if (out[0])
            OKR_TRACE_LINE(LOG__DEBUG, log, kWhere,
                           std::string("result[1]: ") + (out[1] ? out[1] : "(null)"));
    }
    return out;
}

namespace {

// The answer that names nothing (only the null): a block of its own, or without memory a shared one
// that must not be freed.
char** emptyAnswer() {
    // Static, so that the pointer stays valid after the return.
    static char* none[1] = {nullptr};
    auto** out = static_cast<char**>(std::malloc(sizeof(char*)));
    if (!out) return none;
    out[0] = nullptr;
    return out;
}

// Every export catches what its method lets through: the caller gets -1 and the text.
template <class F>
int guarded(Return* err, int32_t code, F&& call) {
    // Exceptions must not cross into a C caller. The code given covers what slips past a method's
    // own catch blocks, such as a throw while open cleans up or close shuts the run down.
    try {
        return call();
    } catch (...) {
        // Building and converting the text can itself run out of memory; that second exception is
        // dropped, and the caller still gets -1.
        try {
            setDesc(err, code, caughtText());
        } catch (...) {
        }
        return -1;
    }
}

}  // namespace

extern "C" {
int okrinit(Return* err, OkrInitInput in, OkrCallback*, OkrInitOutput* out, OkrSignalHandler*) {
    try {
        return BLAPI::instance().init(err, in, out);
    } catch (...) {
        return 0;
    }
}
int okropen(Return* err, const char* bkfilnam, int mode, int, int tpblksiz, bkObj* objs, const char* caller,
            const char* type, const char* request) {
    return guarded(err, 7011, [&] {
        return BLAPI::instance().open(err, bkfilnam, mode, tpblksiz, objs, caller, type, request);
    });
}
int okrwrite(Return* err, int handle, const char* buffer, int bufsize) {
    return guarded(err, 7043, [&] { return BLAPI::instance().write(err, handle, buffer, bufsize); });
}
int okrread(Return* err, int handle, char* buffer, unsigned int size, int* got) {
    return guarded(err, 7064, [&] { return BLAPI::instance().read(err, handle, buffer, size, got); });
}
int okrclose(Return* err, int handle) {
    return guarded(err, 7023, [&] { return BLAPI::instance().close(err, handle); });
}
int okrremove(Return* err, const char* bkfilnam, bkObj* objs) {
    try {
        return BLAPI::instance().remove(err, bkfilnam, objs);
    } catch (...) {
        return 0;  // it removes nothing, so it cannot fail
    }
}
char** okrinfo(Return* err, const char* name, bkObj* objs) {
    char** answer = nullptr;
    try {
        answer = BLAPI::instance().info(err, name, objs);
    } catch (...) {
    }
    // A caller can go through the result without a null check, whichever way info ended.
    return answer ? answer : emptyAnswer();
}
// Nothing to set up here: the BLAPI object is built by the first export that uses it.
int initLib(void) {
    return 0;
}
int closeLib(void) {
    return 0;
}
}
