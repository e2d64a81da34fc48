#include "engine/control/zolt-control.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "engine/control/ctrl-task.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "storage/wrapper/api-version.h"

namespace {

constexpr int32_t kDefaultHighKb = 1024;
constexpr int32_t kDefaultLowKb = 512;
constexpr int32_t kSmallLowKb = 256;
// The largest high mark whose byte count fits 32 bits.
constexpr int32_t kMaxHighKb = 2097151;

constexpr const char* kDiskActivation = "gRoVeLeD";
constexpr const char* kVornActivation = "MaRsHeLs";

// The function word of a backint run, compared exactly; 0 for any other word.
int32_t functionType(const char* word) {
    if (!word) return 0;
    static constexpr struct {
        std::string_view word;
        int32_t type;
    } kWords[] = {{"backup", 1},         {"restore", 2},  {"inquire", 3},
                  {"inquire_detail", 6}, {"password", 4}, {"delete", 5}};
    for (const auto& w : kWords)
        if (w.word == word) return w.type;
    return 0;
}

// The number of a ZOLT_QUEUE_HIGH value read as atoi would (leading blanks, one sign, digits up to
// the first other character), or none when it has no digits, is not above 0 or exceeds kMaxHighKb.
std::optional<int32_t> queueHighKb(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > kMaxHighKb) return std::nullopt;
    }
    if (digits == 0 || negative || value == 0) return std::nullopt;
    return static_cast<int32_t>(value);
}

// An environment entry for the trace: the value of a name that suggests a secret is masked.
std::string maskedEnvironmentEntry(std::string_view entry) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::string(entry);
    std::string name(entry.substr(0, equals));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (std::string_view word : {"PASS", "SECRET", "TOKEN", "CREDENTIAL"})
        if (name.find(word) != std::string::npos)
            return std::string(entry.substr(0, equals + 1)) + "********";
    return std::string(entry);
}

std::u16string text(const char* value) {
    return value ? kvz::fromMultibyte(value) : std::u16string();
}

}  // namespace

ZOLT_Control::ZOLT_Control(const char* /*initText*/, const char* functionWord, const char* backintType,
                           const char* profile, const char* /*inputList*/, const char* /*outputList*/,
                           const char* /*text7*/, const char* biCaller, const char* biBackup,
                           const char* biRequest, const ZOLT_HostCallback* callbacks,
                           const char* /*apiOption*/, const char* const* environment,
                           const ZOLT_ControlSetup& setup)
    : original_LOG_context_(LOG_context_.get()),
      original_verbosity(original_LOG_context_->verbosity()),
      active_LOG_context_(original_verbosity) {
    construct(setup);
    stop_value = 2;
    init();
    // What the construction logs is shown on the console too; initvar switches the echo off.
    original_LOG_context_->consoleOn();
    dyn_info.callbacks = callbacks;
    stat_info.database = 5;
    stat_info.profile = text(profile);
    stat_info.function = text(functionWord);
    stat_info.bitype = text(backintType);
    stat_info.bicaller = text(biCaller);
    stat_info.bibackup = text(biBackup);
    stat_info.birequest = text(biRequest);
    stat_info.type = functionType(functionWord);
    try {
        initvar();
        queueStartTraces(environment);
    } catch (...) {
        original_LOG_context_->consoleOff();
        restoreLogging();
        stopControlTask();
        throw;
    }
}

ZOLT_Control::ZOLT_Control(const char* /*objectName*/, const void* /*sessionRecord*/, int32_t /*mode*/,
                           int32_t blockSize, const void* /*objectRecord*/,
                           const ZOLT_HostCallback* callbacks, const ZOLT_ControlSetup& setup)
    : original_LOG_context_(LOG_context_.get()),
      original_verbosity(original_LOG_context_->verbosity()),
      active_LOG_context_(original_verbosity) {
    construct(setup);
    init();
    dyn_info.callbacks = callbacks;
    stat_info.database = 2;
    stat_info.blocksize = blockSize;
    stat_info.batch = 1;
    initvar();
}

void ZOLT_Control::construct(const ZOLT_ControlSetup& setup) {
    env_ = setup.env ? setup.env : &kvz::os::Env::standard();
    handlerRows_ = setup.handlers ? *setup.handlers : zolt_requestHandlerTable();
    procRoot_ = setup.procRoot;
    hostName_ = setup.hostName;
    zolt_default_port = 57321;
}

ZOLT_Control::~ZOLT_Control() {
    // A loop thread waits in the dispatcher; ending the connection ends its read.
    if (portal.valid()) ::shutdown(portal.fd(), SHUT_RDWR);
    if (loop_thread.joinable()) loop_thread.join();
    terminateAllThreads();  // no stage outlives the control task it reports to
    restoreLogging();
    stopControlTask();
    service_wait.watch(-1);
    portal.close();
    trace_backlog.reset();
    inquire_list.reset();
    file_list.reset();
    notfound_list.reset();
    inquire_set_list.reset();
    bkp_list.reset();
    trap_list.reset();
    fs_list.reset();
    task_list.reset();
}

int ZOLT_Control::init() {
    loop_running = 0;
    return 0;
}

void ZOLT_Control::setQueueMark() {
    int32_t high = kDefaultHighKb;
    int32_t low = kDefaultLowKb;
    const std::optional<std::string> value = env_->environmentValue("ZOLT_QUEUE_HIGH");
    if (value && !value->empty()) {
        // A mark of 0 would block every put, and a larger one would not fit 32 bits: both keep the
        // defaults, as an unset or negative value does.
        if (const std::optional<int32_t> kb = queueHighKb(*value)) {
            high = *kb;
            if (high < 512) low = kSmallLowKb;
        }
    }
    stat_info.queue_high_mark = high * 1024;
    stat_info.queue_low_mark = low * 1024;
}

void ZOLT_Control::initvar() {
    OKR_FUNCTION_TRACE(LOG_context_, "ZOLT_Control::initvar()");
    originator_ = kOriginator;
    dyn_info.currSessions = 0;
    stat_info.bytesdone = 0;
    stat_info.redolog = 1;
    dyn_info.resetObjectNumbers(1);
    sessions = nullptr;
    setError(0);
    setQueueMark();
    if (env_->environmentValue("DISK_DO_NOTHING") == kDiskActivation) stat_info.disk_do_nothing = 1;
    if (env_->environmentValue("VORN_DO_NOTHING") == kVornActivation) stat_info.vorn_do_nothing = 1;

    trace_backlog = std::make_unique<std::list<std::u16string>>();
    inquire_list = std::make_unique<InquireList>();
    file_list = std::make_unique<FileList>();
    notfound_list = std::make_unique<FileList>();
    inquire_set_list = std::make_unique<InquireSetList>();
    bkp_list = std::make_unique<std::vector<ObjSetEntry>>();
    trap_list = std::make_unique<std::list<ZOLT_TrapDestination*>>();
    fs_list = std::make_unique<std::list<FilespaceElement>>();
    task_list = std::make_unique<std::list<OKR_Task*>>();

    const char* where = "ZOLT_Control::initvar()";
    OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, where, "Creating Control Task...");
    try {
        ctrl_task.reset(new ZOLT_CTRL_Task("ZOLT_CTRL_Task", &active_LOG_context_, this));
    } catch (const std::bad_alloc&) {
        okr_fail_check(LOG_context_, originator_, __FILE__, __LINE__, where,
                       "(ctrl_task != 0) not satisfied.");
    }
    OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, where, "Starting Control Task...");
    if (ctrl_task->open(nullptr) == -1) {
        okr_log_internal_error(LOG_context_, originator_, __FILE__, __LINE__, where,
                               "ACE call ctrl_task->open() returned -1");
        ctrl_task.reset();
        throw OKR_AssertionText("ctrl_task->open() == -1.");
    }
    // The control task's queue takes blocks before its thread runs, so no start pause is needed.

    // From here a failure must not leave the control task running against a dead controller.
    try {
        if (env_->environmentValue("ZOLT_DEBUG")) {
            active_LOG_context_.setVerbosity(LOG__TRACE);
            LOG_context_->setVerbosity(LOG__TRACE);
        } else {
            active_LOG_context_.setVerbosity(50);
        }
        OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, where, "Connecting to Kestel...");
        kestel_connect();
        registerMessages();
        OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, where, "Setting Up Logging via ctrl_task...");
        active_LOG_context =
            std::make_unique<OKR_Task::Log_Context>(LOG_context_->verbosity(), ctrl_task.get());
        // A library run routes only the threads that work for it, so parallel runs stay apart.
        if (stat_info.database == 2)
            okr_set_thread_log_context(active_LOG_context.get());
        else
            LOG_context_ = active_LOG_context.get();
        original_LOG_context_->consoleOff();
    } catch (...) {
        restoreLogging();
        stopControlTask();
        service_wait.watch(-1);
        portal.close();
        throw;
    }
}

void ZOLT_Control::queueStartTraces(const char* const* environment) {
    const vlqApiVersionEx* v = OKR_Vorn::api_version_ex();
    trace_backlog->push_back(u"\n\n  -- VRQ API Version --");
    trace_backlog->push_back(kvz::widen(
        kvz::format("VRQ Library Version: %d.%d.%d.%d", v->version, v->release, v->level, v->subLevel)));
    trace_backlog->push_back(kvz::widen(kvz::format("Program Library Version: %d.%d.%d.%d", 4, 2, 1, 0)));
    trace_backlog->push_back(u"\n\n  -- Environment Variables --");
    for (const char* const* entry = environment; entry && *entry; ++entry)
        trace_backlog->push_back(
            kvz::fromMultibyte("Environment Variable '" + maskedEnvironmentEntry(*entry) + "'"));
}

void ZOLT_Control::restoreLogging() {
    if (active_LOG_context && okr_thread_log_context() == active_LOG_context.get())
        okr_set_thread_log_context(nullptr);
    if (active_LOG_context && LOG_context_.get() == active_LOG_context.get())
        LOG_context_ = original_LOG_context_;
    if (original_LOG_context_->verbosity() != original_verbosity)
        original_LOG_context_->setVerbosity(original_verbosity);
}

void ZOLT_Control::stopControlTask() {
    if (!ctrl_task) return;
    ctrl_task->stop();
    ctrl_task.reset();
}
