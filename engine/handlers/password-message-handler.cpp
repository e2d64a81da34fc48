/*
 * Obtains a password from the host and tests it with a real sign-on before handing it to the
 * service. openRunSession decides the outcome: if it returns, the password goes out in the OK
 * reply, and if it throws a storage exception, the error reply is sent and the run is marked as
 * failed.
 */
#include "engine/handlers/password-message-handler.h"

#include <mutex>

#include "engine/control/control-mutexes.h"
#include "engine/handlers/run-operations.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/vorn-exception.h"

namespace {
const OKR_HandlerRegistrar<PasswordMessageHandler> registrar("PasswordMessageHandler");
}  // namespace

int32_t PasswordMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    PasswordMessage message;
    block.decodeMessage(message);
    const std::u16string& server = message.getServer();
    const std::u16string& node = message.getNode();
    okr_log_msgid(zuq::ZUQ0049I, LOG_context_, 0, node, server);
    // A host that supplies no password does not end the request: an empty one is tried and the
    // sign-on decides.
    const std::u16string password = kvz::handlers::callHostGetPassword(ctrl).value_or(u"");
    try {
        // The run-level session: no owner, "-se=<server>", the server's option file; a server name
        // that cannot name a file is refused as the server refuses a sign-on.
        openRunSession(node, password, server);
    } catch (const OKR_Vorn::Exception& e) {
        okr_log_msgid(zuq::ZUQ0052E, LOG_context_, 0, node, server);
        okr_log_msgid(zuq::ZUQ5001E, LOG_context_, 0, std::string(e.what()));
        Password_Err_Message err;
        err.setInt1(0);
        err.setInt2(static_cast<int32_t>(e.rc()));
        err.setText(kvz::fromMultibyte(e.what()));
        // The lock lasts until the return, so the flag is set while sendMutex is still held.
        std::lock_guard lock(sendMutex);
        err.sendToSocket(ctrl.portal.fd());
        ctrl.setError(2);
        return 0;
    }
    okr_log_msgid(zuq::ZUQ0051I, LOG_context_, 0, node, server);
    Password_OK_Message ok;
    ok.setPassword(password);
    ok.setServer(server);
    kvz::handlers::sendDirect(ctrl, ok);
    return 0;
}
