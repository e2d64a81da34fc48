/*
 * Winds down a run when the stop message arrives. The handler first stores the exit code, then
 * does the closing work that depends on the function type: not-found lines for a restore, the
 * file-space stop for a backup, queue statistics for either. The sessions are signalled last,
 * after that work is done.
 */
#include "engine/handlers/stop-message-handler.h"

#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"
#include "framework/task/backup-id-tools.h"
#include "storage/run/filespace-state.h"

namespace {

// Constructed at program start, before any message is handled; the text is the name the handler is
// registered under.
const OKR_HandlerRegistrar<StopMessageHandler> registrar("StopMessageHandler");

constexpr int32_t kNotFoundNumber = 196;
constexpr int32_t kTipSamples = 100;
// Stage rows of the queue statistics.
constexpr size_t kFileStage = 0;
constexpr size_t kStorageStage = 4;

// The caller makes sure that samples is above 0, because every average here divides by it.
void printQueueStatistics(const ZOLT_StatInfo& stat, const ZOLT_DynInfo& dyn) {
    // A double, so the divisions keep their fraction: a sum of 10 over 4 samples gives 2.5, not 2.
    const double n = dyn.samples;
    auto bytes = [&](size_t i) { return FormatFixed2(dyn.queueBytes[i] / n); };
    auto pieces = [&](size_t i) { return FormatFixed2(dyn.queueCount[i] / n); };
    const auto& full = dyn.queueFull;
    okr_log_msgid(zuq::ZUQ2910X, LOG_context_, 0, bytes(0), pieces(0), full[0], bytes(1), pieces(1), full[1],
                  bytes(2), pieces(2), full[2]);
    okr_log_msgid(zuq::ZUQ2911X, LOG_context_, 0, bytes(3), pieces(3), full[3], bytes(4), pieces(4), full[4],
                  bytes(5), pieces(5), full[5]);
    // Up to and including 100 samples no tip is given; the 101st is the first that allows it.
    if (dyn.samples <= kTipSamples) return;
    // A backup is judged by stage row 4, a restore by row 0; the tip appears only if that queue
    // was never counted as full.
    const size_t stage = stat.type == kFunctionBackup ? kStorageStage : kFileStage;
    if (full[stage] == 0) okr_log_msgid(zuq::ZUQ2912X, LOG_context_, 0);
}

}  // namespace

namespace kvz::handlers {
void reportNotFound(const std::u16string& filename) {
    LOG_context_->transport(std::make_unique<ZOLT_LOG_Message>(2, okr_msg_verbosity(kNotFoundNumber),
                                                               kNotFoundNumber, 0, 0, filename));
}
}  // namespace kvz::handlers

int32_t StopMessageHandler::handleMessage(OKR_MessageBlock& block) {
    const char* where = "StopMessageHandler::handleMessage()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    // Without a controller the message is not even decoded.
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    StopMessage message;
    block.decodeMessage(message);
    kvz::handlers::requestTrace(where, "StopMessage", message);
    ctrl.stop_value = message.getCode();

    const int32_t function = ctrl.stat_info.type;
    // With inquired files present the list is left alone here.
    if (function == kFunctionRestore && ctrl.inquire_list->empty()) {
        for (const auto& entry : ctrl.notfound_list->items()) kvz::handlers::reportNotFound(entry->filename);
        // Emptied after reporting, so a second stop message does not repeat the lines.
        ctrl.notfound_list->clear();
    }
    if (function == kFunctionBackup) {
        for (const ZOLT_Control::FilespaceElement& fs : *ctrl.fs_list)
            updateFSStop(fs.node, fs.password, fs.server);
    }
    // Averages need a sample: a run that took none prints nothing.
    if ((function == kFunctionBackup || function == kFunctionRestore) && ctrl.stat_info.report > 10 &&
        ctrl.geterror() == 0 && ctrl.dyn_info.samples > 0)
        printQueueStatistics(ctrl.stat_info, ctrl.dyn_info);
    // Takes pool_mutex itself, so this handler must not hold that lock here.
    kvz::handlers::signalStopToSessions(ctrl);
    return 0;
}
