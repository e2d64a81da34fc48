// The entries of library runs: the opening exchange of a backup, restore or inquire run on a
// controller of its own, and the close that ends the run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/control-mutexes.h"
#include "engine/control/ctrl-task.h"
#include "engine/control/engine-entries.h"
#include "engine/control/engine-entry-support.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/reply-messages.h"
#include "framework/task/block-kinds.h"
#include "framework/task/object-description.h"
#include "framework/task/okr-task.h"
#include "framework/text/file-names.h"
#include "framework/text/format.h"
#include "framework/text/list-names.h"
#include "pipeline/control-session.h"
#include "platform/os/socket.h"
#include "platform/os/temp-files.h"
#include "storage/run/api-setup.h"
#include "storage/run/request-limits.h"

namespace {

constexpr const char* kInit = "zolt_initBLAPI()";
constexpr const char* kClose = "zolt_closeBLAPI()";
constexpr int32_t kModeRestore = 1;
constexpr int32_t kModeBackup = 2;
constexpr int32_t kModeInquire = 3;
constexpr int32_t kLibraryRun = 6;
constexpr uint32_t kEstimatedSize = 1024;
constexpr uint32_t kSetSumSize = 1024000;

// An open backup or restore: its controller until the close, and the stream's description when
// its object set does not hold it (a set's objects are freed with the run's lists).
struct OpenRun {
    std::unique_ptr<ZOLT_Control> ctrl;
    const ZOLT_CTRL_Task* control = nullptr;  // what the entry returned: the run's own key
    std::unique_ptr<OKR_Object_Description> description;
};

std::mutex openRunsMutex;
std::vector<OpenRun>& openRuns() {
    static std::vector<OpenRun> runs;
    return runs;
}

// The calling thread's last inquire run, kept until its results are taken or its next entry.
struct ParkedInquiry {
    std::unique_ptr<ZOLT_Control> ctrl;
    ~ParkedInquiry() { zolt_freeRun(std::move(ctrl)); }
};
thread_local ParkedInquiry parkedInquiry;

// The calling thread's own log context as it was, put back when the entry or close returns.
class ThreadLogRestore {
  public:
    ThreadLogRestore() : previous_(okr_thread_log_context()) {}
    ~ThreadLogRestore() { okr_set_thread_log_context(previous_); }
    ThreadLogRestore(const ThreadLogRestore&) = delete;
    ThreadLogRestore& operator=(const ThreadLogRestore&) = delete;

  private:
    OKR_Log_Context* previous_;
};

[[noreturn]] void fail(int32_t code, const char* text) {
    throw CTRL_Exception(code, text);
}

// A backup of a name that some road could not read back (savedNameRefusal: the inquiry's list line,
// the stub's name), or an inquiry whose list line could not carry the name, is refused before its
// run starts: ZUQ5010E with the reason, and the same text to the caller. A restore is not refused:
// it reads back what an earlier backup stored.
void refuseName(const char* name, int32_t mode) {
    const std::u16string wide = kvz::fromMultibyte(name);
    const std::optional<std::string> refusal =
        mode == kModeBackup ? savedNameRefusal(wide, StubCaller::Library) : kvz::listNameRefusal(name);
    if (!refusal) return;
    okr_log_msgid(zuq::ZUQ5010E, LOG_context_, 0, wide, *refusal);
    fail(7011, kvz::toMultibyte(win_msgid_format(zuq::ZUQ5010E, wide, *refusal)).c_str());
}

void trace(const std::string& text) {
    OKR_TRACE_LINE(LOG__TRACE, LOG_context_, kInit, text);
}

std::u16string databaseName(const ZOLT_ObjectEntry* entries) {
    std::u16string sid;
    for (const ZOLT_ObjectEntry* e = entries; e && e->flag != ZOLT_OBJECT_END; ++e)
        if (e->flag == ZOLT_OBJECT_DATABASE && e->thing)
            sid = kvz::fromMultibyte(static_cast<const char*>(e->thing));
    return sid;
}

std::u16string environment(const char* name) {
    return kvz::fromMultibyte(zolt_entryEnv().environmentValue(name).value_or(""));
}

// The temporary input list of an inquire run, removed on every way out.
class InquireInputFile {
  public:
    explicit InquireInputFile(const char* name) {
        path_ = kvz::os::createTemporaryFile(kvz::os::temporaryDirectory(zolt_entryEnv()), "zuqinq");
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << "#NULL "
            << kvz::quotedListName(kvz::toMultibyte(stubName(kvz::fromMultibyte(name), StubCaller::Library)));
        out.close();
        if (!out) {
            std::remove(path_.c_str());
            throw CTRL_Exception(7012, "the temporary inquire list cannot be written");
        }
    }
    ~InquireInputFile() { std::remove(path_.c_str()); }
    InquireInputFile(const InquireInputFile&) = delete;
    InquireInputFile& operator=(const InquireInputFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The run ends without its close: sessions ended, the API counted off, the controller freed.
void abandon(std::unique_ptr<ZOLT_Control> ctrl, bool apiSetUp) {
    if (!ctrl) return;
    try {
        ctrl->terminateAllThreads();
    } catch (...) {
    }
    if (apiSetUp) unSetupvlq();
    zolt_freeRun(std::move(ctrl));
}

void checkLoopStart(ZOLT_Control& ctrl, int& status) {
    status = ctrl.thread_run();
    if (ctrl.geterror() == 2) {
        okr_log_internal_error(LOG_context_, ctrl.originator(), __FILE__, __LINE__, kInit,
                               "Error during start of message loop.");
        fail(7011, "BLAPI-00016: Error during start of message loop.");
    }
}

void sendConfigOk(ZOLT_Control& ctrl) {
    trace("Sending ConfigOkMessage...");
    if (ctrl.sendConfigOkMessage() < 0) fail(7009, "BLAPI-00017: Error during send of ConfigOkMessage.");
    trace("ConfigOkMessage sent.");
}

void sendAndConfigure(ZOLT_Control& ctrl, InitMessage& init, bool& sent) {
    if (ctrl.sendInitMessage(init) != 0) {
        trace("sending InitMsg failed");
        fail(7009, "BLAPI-00011: Error during send of InitMessage from Kestel .");
    }
    sent = true;
    if (ctrl.recvConfigMessage() != 0) {
        trace("receiving config Message failed");
        fail(7009, "BLAPI-00012: Error during receive of ConfigMessage from Kestel .");
    }
}

// The description of the caller's stream, stored as object k of the set of the last BackupMessage;
// `stored` tells whether the set holds it now.
std::unique_ptr<OKR_Object_Description> streamDescription(ZOLT_Control& ctrl, const char* name,
                                                          int32_t position, bool& stored) {
    stored = false;
    if (position < 0 || static_cast<size_t>(position) >= ctrl.bkp_list->size()) return nullptr;
    const ObjSetEntry& entry = (*ctrl.bkp_list)[static_cast<size_t>(position)];
    ObjSetDescr* set = entry.set;
    if (!set) return nullptr;
    const std::u16string saveName = stubName(kvz::fromMultibyte(name), StubCaller::Library);
    auto od = std::make_unique<OKR_Object_Description>(ds64_from_low(kEstimatedSize), set->mclass(), saveName,
                                                       saveName, set->description(), ds64_from_low(0),
                                                       OKR_Object_Description::RestoreOrder{});
    od->set_parent(set);
    od->set_iBlockSizeDisk(ctrl.stat_info.blocksize);
    od->set_iBlockSizeVorn(ctrl.stat_info.blocksize);
    od->set_operation_index(set->index());
    od->set_imuxIndex(set->index());
    od->set_iNumMultiplex(ctrl.stat_info.multiplexing);
    od->set_iRlCompression(ctrl.stat_info.compress);
    if (set->objects() && entry.position >= 0 && entry.position < set->numObjects()) {
        delete set->objects()[entry.position];
        set->objects()[entry.position] = od.get();
        stored = true;
    }
    set->set_sumSize(ds64_from_low(kSetSumSize));
    return od;
}

}  // namespace

ZOLT_CTRL_Task* zolt_initBLAPI(const char* backupFileName, const char* /*logPath*/, int32_t mode,
                               int32_t blockSize, OKR_Task** head, const ZOLT_ObjectEntry* objectEntries,
                               const char* caller, const char* type, const char* request,
                               const ZOLT_HostCallback* callbacks) {
    std::unique_lock entry(entryMutex);
    const ThreadLogRestore threadLog;
    zolt_freeRun(std::move(parkedInquiry.ctrl));  // the thread's previous inquiry is over
    if (mode != kModeBackup && mode != kModeRestore && mode != kModeInquire) return nullptr;
    const std::u16string profile = environment("ZOLT_PROFILE");
    if (profile.empty()) fail(7012, "BLAPI-00010: The environment variable ZOLT_PROFILE is not valid.");
    if (!backupFileName || !caller || !type || !request) return nullptr;
    if (mode == kModeBackup || mode == kModeInquire) refuseName(backupFileName, mode);
    if ((mode == kModeBackup || mode == kModeRestore) && !head)
        fail(7009, "BLAPI-00013: Unable to initialize stream.");

    int status = 0;
    // Declared before the controller: the sessions it holds may read the description until they end.
    std::unique_ptr<OKR_Object_Description> od;
    std::unique_ptr<ZOLT_Control> ctrl;
    bool apiSetUp = false;
    bool initSent = false;
    try {
        ctrl = zolt_makeRun(backupFileName, nullptr, mode, blockSize, static_cast<const void*>(objectEntries),
                            callbacks, zolt_entrySetup());
        setUpvlq(nullptr, kLibraryRun);
        apiSetUp = true;
        if (mode == kModeRestore) ctrl->task_list->push_back(*head);
        ZOLT_StatInfo& stat = ctrl->stat_info;
        stat.blocksize = blockSize;
        stat.database = kLibraryRun;
        stat.batch = 1;

        InitMessage init;
        init.setProgramVersion(kvz::widen(kvz::format("%d%d%d%d", 3, 2, 0, 6)));
        init.setDb(u"BLAPI");
        init.setSid(databaseName(objectEntries));
        init.setDescription(kvz::fromMultibyte(backupFileName));
        init.setProfile(profile);
        init.setVlqiDir(environment("VLQI_DIR"));
        init.setVlqiConfig(environment("VLQI_CONFIG"));
        init.setVlqiLog(environment("VLQI_LOG"));
        init.setBiCaller(kvz::widen(caller));
        init.setBiBackup(kvz::widen(type));
        init.setBiRequest(kvz::widen(request));
        init.setLong1(static_cast<int32_t>(::getpid()));

        if (mode == kModeBackup) {
            init.setFunction(u"backup");
            sendAndConfigure(*ctrl, init, initSent);
            stat.type = 1;
            if (ctrl->initBlapiStream(head) != 0 || !*head)
                fail(7009, "BLAPI-00013: Unable to initialize stream.");
            sendConfigOk(*ctrl);
            int32_t position = -1;
            for (int32_t i = 0; i < stat.maxSessions; ++i) {
                position = ctrl->recvBackupMessage();
                if (position < 0)
                    fail(7009, "BLAPI-00014: Error during receive of BackupMessage from Kestel .");
            }
            checkLoopStart(*ctrl, status);
            bool stored = false;
            od = streamDescription(*ctrl, backupFileName, position, stored);
            if (ctrl->geterror() == 2 || !od) {
                okr_log_internal_error(LOG_context_, ctrl->originator(), __FILE__, __LINE__, kInit,
                                       "Error during initialization of Session.");
                fail(7011, "BLAPI-00015: Error during initialization of Session.");
            }
            trace("sending begin_operation to session");
            OKR_Object_Description* description = od.get();
            if (stored) od.release();  // the set owns it now
            (*head)->enqueue(OKR_Task::make_message(BEGIN_OPERATION, description).release());
            if (status == 0) {
                ZOLT_CTRL_Task* task = ctrl->ctrl_task.get();
                std::lock_guard lock(openRunsMutex);
                openRuns().push_back(OpenRun{std::move(ctrl), task, std::move(od)});
                return task;
            }
        } else if (mode == kModeRestore) {
            init.setFunction(u"restore");
            sendAndConfigure(*ctrl, init, initSent);
            stat.blocksize = blockSize;
            stat.database = kLibraryRun;
            stat.type = 2;
            if (ctrl->blapiHelper(*head) != 0) fail(7009, "BLAPI-00013: Unable to initialize stream.");
            if (ctrl->geterror() == 2) {
                okr_log_internal_error(LOG_context_, ctrl->originator(), __FILE__, __LINE__, kInit,
                                       "Error during initialization of Session.");
                fail(7011, "BLAPI-00015: Error during initialization of Session.");
            }
            sendConfigOk(*ctrl);
            checkLoopStart(*ctrl, status);
            if (status == 0) {
                ZOLT_CTRL_Task* task = ctrl->ctrl_task.get();
                std::lock_guard lock(openRunsMutex);
                openRuns().push_back(OpenRun{std::move(ctrl), task, nullptr});
                return task;
            }
        } else {
            InquireInputFile list(backupFileName);
            init.setIn_file(kvz::fromMultibyte(list.path()));
            init.setFunction(u"inquire");
            sendAndConfigure(*ctrl, init, initSent);
            stat.blocksize = blockSize;
            stat.database = kLibraryRun;
            stat.type = 3;
            sendConfigOk(*ctrl);
            checkLoopStart(*ctrl, status);
            if (status == 0) {
                // The run needs nothing of the entry while it waits for its service: the process's
                // other runs open meanwhile.
                entry.unlock();
                const int waited = ctrl->waitForInquire();
                entry.lock();
                if (waited != 0 || ctrl->geterror() == 2) status = 2;
            }
            if (status == 0) {
                ZOLT_CTRL_Task* task = ctrl->ctrl_task.get();
                if (ctrl->loop_thread.joinable()) ctrl->loop_thread.join();
                ctrl->service_wait.watch(-1);
                ctrl->portal.close();
                unSetupvlq();
                parkedInquiry.ctrl = std::move(ctrl);
                return task;
            }
        }
    } catch (const CTRL_Exception& e) {
        abandon(std::move(ctrl), apiSetUp);
        throw CTRL_Exception(e);
    } catch (const kvz::os::SocketError&) {
        // No service to send the InitMessage to (nothing listening, connection lost). Once it went
        // out, a socket failure is one like any other: the run failed.
        if (!initSent) {
            abandon(std::move(ctrl), apiSetUp);
            fail(7009, "BLAPI-00011: Error during send of InitMessage from Kestel .");
        }
        status = 2;
    } catch (...) {
        status = 2;
    }
    abandon(std::move(ctrl), apiSetUp);
    return nullptr;
}

int32_t zolt_closeBLAPI(const ZOLT_CTRL_Task* control, int32_t taskId) {
    OpenRun run;
    {
        std::lock_guard lock(openRunsMutex);
        std::vector<OpenRun>& runs = openRuns();
        // Task ids repeat across runs (every restore's read task is 0): only the control task names one.
        auto it = std::find_if(runs.begin(), runs.end(),
                               [control](const OpenRun& r) { return control && r.control == control; });
        if (it == runs.end()) return 2;
        run = std::move(*it);
        runs.erase(it);
    }
    ZOLT_Control& ctrl = *run.ctrl;
    const ThreadLogRestore threadLog;
    if (ctrl.active_LOG_context) okr_set_thread_log_context(ctrl.active_LOG_context.get());
    const int32_t n = (taskId >> 24) & 0xff;
    try {
        if (ctrl.stat_info.type == 1 && ctrl.sessions) {
            OKR_TRACE_LINE(LOG__TRACE, LOG_context_, kClose,
                           "trying to get lock for session " + std::to_string(n));
            for (int32_t i = 0; i < ctrl.dyn_info.currSessions; ++i)
                if (Control_Session* s = ctrl.sessions[i]) s->waitToClose();
            OKR_TRACE_LINE(LOG__TRACE, LOG_context_, kClose,
                           "got lock for session " + std::to_string(n) + " - terminating threads.");
        }
        ctrl.terminateAllThreads();
        ctrl.dyn_info.currSessions = 0;
        ctrl.dyn_info.resetObjectNumbers(0);
        OKR_TRACE_LINE(LOG__TRACE, LOG_context_, kClose, "Session " + std::to_string(n) + " terminated.");
    } catch (...) {
        ctrl.setError(2);
    }
    const int32_t error = ctrl.geterror();
    zolt_shutdownRun(ctrl);
    zolt_freeRun(std::move(run.ctrl));
    return error;
}

std::vector<ZOLT_InquiredFile> zolt_takeInquiry() {
    std::vector<ZOLT_InquiredFile> files;
    if (ZOLT_Control* ctrl = parkedInquiry.ctrl.get()) {
        for (const InquiredObject& found : ctrl->inquire_list->items()) {
            const OKR_Object_Description* od = found.description.get();
            if (od) files.push_back({od->fileName(), od->description(), od->mclass(), od->fl_size()});
        }
    }
    zolt_freeRun(std::move(parkedInquiry.ctrl));
    return files;
}
