// The entry of a whole command-line backint run: controller, InitMessage, the request loop in the
// calling thread, shutdown and the exit code.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "engine/control/control-mutexes.h"
#include "engine/control/engine-entries.h"
#include "engine/control/engine-entry-support.h"
#include "framework/log/message-format.h"
#include "framework/msg/reply-messages.h"
#include "framework/text/file-names.h"
#include "framework/text/format.h"
#include "storage/run/api-setup.h"

namespace {

constexpr const char* kWhere = "zolt_initBackint()";
constexpr int32_t kBackintCallerKind = 5;
constexpr int32_t kInquireDetail = 6;

std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string AbsolutePath(const char* path) {
    if (!path) return {};
    if (path[0] == '/') return path;
    return zolt_workingDirectory() + "/" + path;
}

int zolt_backintExitCode(int32_t errorFlag, int32_t stopCode) {
    if (errorFlag >= 2 && stopCode != 2) return 1;
    return errorFlag > stopCode ? errorFlag : stopCode;
}

int zolt_initBackint(const char* userId, const char* function, const char* type, const char* profile,
                     const char* inputList, const char* outputList, const char* unused, const char* caller,
                     const char* backupMode, const char* request, const ZOLT_HostCallback* callbacks,
                     char** argv, char** envp) {
    std::lock_guard entry(entryMutex);
    kvz::os::Env& env = zolt_entryEnv();
    const std::string profilePath = AbsolutePath(profile);
    const std::string inputPath = AbsolutePath(inputList);
    const std::string outputPath = AbsolutePath(outputList);

    std::unique_ptr<ZOLT_Control> ctrl;
    try {
        ctrl = zolt_makeRun(userId, function, type, profilePath.c_str(), inputList, outputList, unused,
                            caller, backupMode, request, callbacks, nullptr,
                            static_cast<const char* const*>(envp), zolt_entrySetup());
    } catch (...) {
        return 2;  // the constructor reported why
    }
    try {
        setUpvlq(argv, kBackintCallerKind);
    } catch (...) {
        zolt_freeRun(std::move(ctrl));
        return 2;
    }

    try {
        InitMessage init;
        init.setProgramVersion(kvz::widen(kvz::format("%d%d%d%d", 3, 2, 0, 6)));
        init.setDb(u"BACKINT");
        const std::optional<std::string> sid = env.environmentValue("ORACLE_SID");
        if (sid) ctrl->stat_info.sid = kvz::widen(*sid);
        init.setSid(kvz::widen(sid.value_or("")));
        ctrl->stat_info.idsfile = kvz::fromMultibyte("/tmp/zuq" + sid.value_or("") + ".ids");
        init.setDescription(u"");
        init.setFunction(ctrl->stat_info.type == kInquireDetail ? u"inquire" : kvz::widen(text(function)));
        init.setText6(kvz::widen(text(userId)));
        init.setText7(u"");
        init.setBiType(kvz::widen(text(type)));
        init.setProfile(kvz::fromMultibyte(profilePath));
        init.setIn_file(kvz::fromMultibyte(inputPath));
        ctrl->stat_info.infile = kvz::fromMultibyte(inputPath);
        init.setLong1(static_cast<int32_t>(::getpid()));
        init.setVlqiDir(kvz::fromMultibyte(env.environmentValue("VLQI_DIR").value_or("")));
        init.setVlqiConfig(kvz::fromMultibyte(env.environmentValue("VLQI_CONFIG").value_or("")));
        init.setVlqiLog(kvz::fromMultibyte(env.environmentValue("VLQI_LOG").value_or("")));
        init.setOut_file(kvz::fromMultibyte(outputPath));
        init.setText12(u"");
        init.setBiCaller(kvz::widen(text(caller)));
        init.setBiBackup(kvz::widen(text(backupMode)));
        init.setBiRequest(kvz::widen(text(request)));
        init.setInt1(0);
        init.setInt2(0);
        init.setWorkingDir(kvz::fromMultibyte(zolt_workingDirectory()));
        ::setenv("BACK_FILELIST", text(inputList).c_str(), 1);

        const int sent = ctrl->sendInitMessage(init);
        if (sent != 0) {
            const int lastError = errno;
            okr_log_internal_error(
                LOG_context_, ctrl->originator(), __FILE__, __LINE__, kWhere,
                kvz::format("call ctrl->sendInitMessage() returned %d (errno %d)", sent, lastError));
        } else {
            ctrl->run();
        }
    } catch (...) {
        // The run ends as any other: shutdown and exit code.
    }

    const int down = zolt_shutdownRun(*ctrl);
    if (down != 0)
        okr_log_internal_error(LOG_context_, ctrl->originator(), __FILE__, __LINE__, kWhere,
                               kvz::format("call ctrl->shutdown() returned %d", down));
    // Every result line has been given by now: the entries the lost service left get theirs.
    if (ctrl->service_lost.load()) ctrl->answerUnansweredEntries();
    // A password that could not be verified, or a delete that failed, fails the run: neither has
    // result lines that could tell the caller what a warning exit left undone. Nor can a failure
    // the service never heard of lower the exit code to a warning's.
    constexpr int32_t kPasswordFunction = 4;
    constexpr int32_t kDeleteFunction = 5;
    const int32_t runFunction = ctrl->stat_info.type;
    // An entry of the lists that could not be asked for fails the run as well (run_failed).
    const bool failed = runFunction == kPasswordFunction || runFunction == kDeleteFunction;
    const int code = (failed && ctrl->geterror() >= 2) || ctrl->run_failed.load()
                         ? 2
                         : zolt_backintExitCode(ctrl->geterror(), ctrl->stop_value);
    zolt_freeRun(std::move(ctrl));
    return code;
}
