/*
 * Waits for a socket, reads one frame into a message block, decodes version and header to learn
 * the type, and hands the block to the handler stored under it. A failed receive ends dispatch
 * early; otherwise the caller gets dispatchBlock's own code or the handler's result.
 */
#include "framework/msg/message-dispatcher.h"

#include "framework/msg/message-parts.h"
#include "platform/os/socket.h"

OKR_MessageDispatcher::~OKR_MessageDispatcher() = default;

bool OKR_MessageDispatcher::registerHandler(OKR_MessageHandler* handler) {
    if (!handler) return false;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = handlers_.try_emplace(handler->getType());
    // try_emplace leaves a taken entry alone, and ownership passes only here, so a refused handler
    // is not destroyed.
    if (inserted) it->second.reset(handler);
    return inserted;
}

std::unique_ptr<OKR_MessageHandler> OKR_MessageDispatcher::registerHandler(
    std::unique_ptr<OKR_MessageHandler> handler) {
    if (handler && registerHandler(handler.get())) handler.release();
    return handler;
}

OKR_MessageHandler* OKR_MessageDispatcher::find(int32_t type) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(type);
    // The pointer stays valid after the lock is released because entries are never removed or
    // replaced.
    return it == handlers_.end() ? nullptr : it->second.get();
}

int32_t OKR_MessageDispatcher::dispatch(int socket) {
    OKR_MessageBlock block(u"message");
    const int32_t rc = receive(socket, block);
    return rc != 0 ? rc : dispatchBlock(block, socket);
}

int32_t OKR_MessageDispatcher::receive(int socket, OKR_MessageBlock& block) {
    block.clearError();
    try {
        while (!kvz::os::waitReadable(socket, 500)) {
        }
        block.readFromSocket(socket);
    } catch (const OKR_MessageStreamException&) {
        return kReadFailed;
    } catch (const kvz::os::SocketError&) {
        return kReadFailed;  // not a socket that can be waited on
    }
    return 0;
}

int32_t OKR_MessageDispatcher::dispatchBlock(OKR_MessageBlock& block, int socket) {
    if (block.getLastError() != 0) return kReadFailed;
    try {
        OKR_MessageVersion version;
        OKR_MessageHeader header;
        block >> version >> header;
        // Stored before the lookup, so the type can still be asked for after kNoHandler.
        lastType_.store(header.getType());
        OKR_MessageHandler* handler = find(header.getType());
        if (!handler) return kNoHandler;
        // Rewinds to behind the message opening, so the handler reads version and header again.
        block.skipOpening();
        handler->setSocket(socket);
        return handler->handleMessage(block);
    } catch (const OKR_IllegalParameterException&) {
        return kWrongValueType;
    } catch (const OKR_MessageStreamException&) {
        return kReadFailed;
    }
}
