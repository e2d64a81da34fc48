/*
 * Puts a C interface over the message classes, turning their exceptions and error states into
 * result codes and trace entries. Dispatching checks the socket, waits for input and hands the
 * socket to one shared dispatcher, the same one that handlers are registered with. Both read
 * functions run through readInto and differ only in the callback that takes the data out. Sending
 * builds a message, stamps its type and subtype on it and writes it to the socket.
 */
#include "framework/msg/comm-wrapper.h"

#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>

#include "framework/msg/trace-buffer.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"

namespace {

int pid() {
    return static_cast<int>(::getpid());
}

// The message lives in this call's frame, so use must not keep the pointer. It runs inside the try
// block, so an exception thrown by a caller's callback also ends as -10000.
int32_t readInto(int socket, const char* name, const std::function<void(OKR_Message*)>& use) {
    try {
        OKR_Message message;
        // Cleared before the read so that the check after it tells of this read.
        message.clearError();
        message.readFromSocket(socket);
        if (message.getLastError() != 0) {
            okr_errorTrace("error in %s (sock=%d, pid=%d): message.getLastError() returned failure", name,
                           socket, pid());
            return -10000;
        }
        message.skipOpening();
        use(&message);
        return OKR_RC_OK;
    } catch (...) {
        okr_errorTrace("error in %s (sock=%d, pid=%d): caught exception '...'", name, socket, pid());
        return -10000;
    }
}

}  // namespace

OKR_MessageDispatcher& okr_processDispatcher() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static OKR_MessageDispatcher dispatcher;
    return dispatcher;
}

extern "C" {

int32_t okr_dispatchMessage(int socket) {
    okr_resetTrace("okr_dispatchMessage() entered: resetting trace buffer");
    int32_t rc;
    try {
        // Checked ahead of the wait, which has no time-out. This exit returns directly and writes
        // no "leaving" line.
        if (!kvz::os::isSocket(socket)) {
            okr_errorTrace("error in okr_dispatchMessage (sock=%d, pid=%d): RW socket not valid ", socket,
                           pid());
            return -10000;
        }
        kvz::os::waitReadable(socket, -1);
        rc = okr_processDispatcher().dispatch(socket);
    } catch (const OKR_IllegalParameterException& e) {
        // Clauses are tried from the top, so the two message exceptions stand before
        // std::exception to keep their own result codes.
        okr_errorTrace(
            "error in okr_dispatchMessage (sock=%d, pid=%d): caught exception "
            "'OKR_IllegalParameterException':\tparameter expected = '%s', parameter parsed = '%s'",
            socket, pid(), e.getExpected(), e.getParsed());
        rc = -10003;
    } catch (const OKR_MessageStreamException& e) {
        okr_errorTrace(
            "error in okr_dispatchMessage (sock=%d, pid=%d): caught exception 'OKR_MessageStreamException': "
            "why=%s",
            socket, pid(), e.getText());
        rc = -10000;
    } catch (const std::exception& e) {
        // The name 'RWxmsg' is fixed text, written for whichever standard exception arrives here;
        // what() tells them apart.
        okr_errorTrace("error in okr_dispatchMessage (sock=%d, pid=%d): caught exception 'RWxmsg': why=%s",
                       socket, pid(), e.what());
        rc = -10002;
    } catch (...) {
        okr_errorTrace("error in okr_dispatchMessage (sock=%d, pid=%d): caught exception '...'", socket,
                       pid());
        rc = -10002;
    }
    okr_errorTrace("okr_dispatchMessage() leaving: rc=%d", rc);
    return rc;
}

int32_t okr_sendMessage(int socket, void* data, int32_t type, int32_t subtype, int32_t,
                        okr_MessageBuilder builder) {
    okr_errorTrace("okr_sendMessage() entered: msgType=%d, msgSubtype=%d", type, subtype);
    try {
        std::unique_ptr<OKR_Message> message;
        // The unique_ptr owns what the builder returns, so it is deleted even when sending throws.
        // A builder that returns null gets the plain message below.
        if (data && builder) message.reset(builder(data));
        if (!message) message = std::make_unique<OKR_Message>();
        message->clearError();
        // Set after the builder has run, so the arguments replace a type or subtype it chose.
        message->header().setType(type);
        message->header().setSubtype(subtype);
        message->sendToSocket(socket);
        if (message->getLastError() == 0) {
            okr_trace("okr_sendMessage(): message successfully sent");
            // Destroyed before the last trace line, so that line also shows that the destructor
            // returned.
            message.reset();
            okr_trace("okr_sendMessage(): leaving with rc = OKR_RC_OK");
            return OKR_RC_OK;
        }
        okr_trace("okr_sendMessage(): sending message has failed");
        message.reset();
        okr_errorTrace("error in okr_sendMessage (sock=%d, pid=%d): message->getLastError() returned failure",
                       socket, pid());
        return -10000;
    } catch (...) {
        okr_errorTrace("error in okr_sendMessage (sock=%d, pid=%d): caught exception '...'", socket, pid());
        return -10000;
    }
}

int32_t okr_readMessage(int socket, void* target, okr_MessageFiller filler) {
    return readInto(socket, "okr_readMessage", [&](OKR_Message* message) {
        // Without a filler the message is still read from the socket, then dropped.
        if (filler) filler(message, target);
    });
}

int32_t okr_readMessageP(int socket, void** target, okr_MessageMaker maker) {
    return readInto(socket, "okr_readMessageP", [&](OKR_Message* message) {
        // The old *target goes in as the previous value and is replaced only once maker returns; a
        // failed read or an exception leaves it as it was.
        if (maker && target) *target = maker(message, *target);
    });
}

int32_t okr_registerHandler(OKR_MessageHandler* handler) {
    try {
        okr_processDispatcher().registerHandler(handler);
    } catch (...) {
    }
    return OKR_RC_OK;
}

}  // extern "C"
