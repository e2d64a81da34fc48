// The messages of the library to the service: each written whole under sendMutex.
//
// A failed write marks the connection down: the failure is reported once, and later sends write
// and report nothing. Reports go to the log context that was in force before the controller, not
// through the control task, whose reaction would be another send on the broken connection.
#include <unistd.h>

#include "engine/control/control-mutexes.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/message-stream-exception.h"
#include "framework/text/wide.h"

// The report context of the information and progress senders, which take every failure alike.
std::string ZOLT_Control::singleHandlerContext(SendKind kind) {
    return kind == SendKind::Progress ? "sending progress message to KesTEL"
                                      : "sending information message to KesTEL";
}

// The line comes from the sending method's own __LINE__, so a report points at that method and not
// at this helper.
void ZOLT_Control::reportSendFailure(std::string_view sender, int line, std::string_view context) {
    okr_log_internal_error(original_LOG_context_, originator(), __FILE__, line, sender, context);
}

// The common path of all senders; the kind decides the checks and how a failure is returned. For
// Info and Progress a failed write gives 0, for the other kinds -1.
int ZOLT_Control::sendToService(OKR_Message& message, SendKind kind, std::string_view sender, int line) {
    const bool singleHandler = kind == SendKind::Info || kind == SendKind::Progress;
    const bool checked = kind == SendKind::Checked || kind == SendKind::Error;
    // This test leaves connectionDown_ alone, so each checked send on an invalid socket is
    // reported anew.
    if (checked && !portal.valid()) {
        reportSendFailure(sender, line, "socket is invalid");
        setError(2);
        return -1;
    }
    // Info and Progress also get -1 here; their wrappers drop it.
    if (connectionDown_.load()) {
        setError(2);
        return -1;
    }
    const std::string where(sender);
    try {
        if (kind != SendKind::Progress)
            OKR_TRACE_LINE(kind == SendKind::Info ? LOG__TRACE : LOG__DEBUG, LOG_context_, where,
                           "sending the message of type " + std::to_string(message.header().getType()));
        {
            // The lock covers the write alone, so messages of two threads cannot mix on the
            // socket. If the write throws, unwinding releases sendMutex before a handler below
            // runs setError or a report.
            std::lock_guard lock(sendMutex);
            message.sendToSocket(portal.fd());
        }
        if (kind != SendKind::Progress && LOG_context_->verbosity() >= 50)
            OKR_TRACE_LINE(50, LOG_context_, where,
                           where + " (pid=" + std::to_string(::getpid()) + ") sent:\n" +
                               kvz::toMultibyte(message.getText()));
    } catch (const OKR_MessageStreamException& e) {
        // exchange returns the old value: when several threads fail at once, just one of them
        // reads false and reports.
        const bool first = !connectionDown_.exchange(true);
        if (singleHandler) setError(2);
        if (first) {
            std::string context = kvz::toMultibyte(e.getText());
            if (singleHandler) context = singleHandlerContext(kind) + ": " + context;
            reportSendFailure(sender, line, context);
        }
        if (!singleHandler) setError(2);
        return singleHandler ? 0 : -1;
    } catch (...) {
        // A failure of another type does not set connectionDown_, so later sends try the socket
        // again and each such failure is reported.
        if (singleHandler) {
            setError(2);
            reportSendFailure(sender, line, singleHandlerContext(kind));
            return 0;
        }
        reportSendFailure(sender, line, "unknown exception from sendToSocket");
        // For StopOk the error is left to shutdown(), which calls setError(2) itself when the
        // result is not 0.
        if (kind != SendKind::StopOk) setError(2);
        return -1;
    }
    return 0;
}

// Unchecked skips the test of the portal; a connection already marked down still gives -1.
int ZOLT_Control::sendInitMessage(InitMessage message) {
    return sendToService(message, SendKind::Unchecked, "ZOLT_Control::sendInitMessage()", __LINE__);
}

int ZOLT_Control::sendConfigOkMessage() {
    Config_OK_Message message;
    return sendToService(message, SendKind::Checked, "ZOLT_Control::sendConfigOkMessage()", __LINE__);
}

int ZOLT_Control::sendBackup_OK_Message(Backup_OK_Message message) {
    return sendToService(message, SendKind::Checked, "ZOLT_Control::sendBackup_OK_Message()", __LINE__);
}

int ZOLT_Control::sendRestore_OK_Message(Restore_OK_Message message) {
    return sendToService(message, SendKind::Checked, "ZOLT_Control::sendRestore_OK_Message()", __LINE__);
}

// The run goes into the error state even when the message was sent; the returned value tells only
// whether the send worked.
int ZOLT_Control::sendErrorMessage(ErrorMessage message) {
    const int result = sendToService(message, SendKind::Error, "ZOLT_Control::sendErrorMessage()", __LINE__);
    // Recorded after sendMutex is released: ending a restore's sessions may wait on their queues.
    setError(2);
    return result;
}

int ZOLT_Control::sendBackupErrMessage(Backup_Err_Message message) {
    return sendToService(message, SendKind::Checked, "ZOLT_Control::sendBackupErrMessage()", __LINE__);
}

int ZOLT_Control::sendRestoreErrMessage(Restore_Err_Message message) {
    return sendToService(message, SendKind::Checked, "ZOLT_Control::sendRestoreErrMessage()", __LINE__);
}

// Like the init message, this one is tried without the portal test.
int ZOLT_Control::sendStopOkMessage() {
    Stop_OK_Message message;
    return sendToService(message, SendKind::StopOk, "ZOLT_Control::sendStopOkMessage()", __LINE__);
}

// The caller gets 0 in every case, also when sendToService returns -1 for a connection that is
// down; the failure shows only in the error state.
int ZOLT_Control::sendInfoMessage(InfoMessage& message) {
    sendToService(message, SendKind::Info, "ZOLT_Control::sendInfoMessage()", __LINE__);
    return 0;
}

// There is no result to test: a failed send is visible only through setError(2) and the report.
void ZOLT_Control::sendProgressMessage(ProgressMessage& message) {
    sendToService(message, SendKind::Progress, "ZOLT_Control::sendProgressMessage()", __LINE__);
}
