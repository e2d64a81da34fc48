// Reads framed messages from a socket and calls the handler registered for the header's type.
//
// The dispatcher owns its handlers and destroys them with itself. The first handler registered for
// a type keeps it. Registration and dispatching may happen on different threads (the table has a
// lock); handlers run on the dispatching thread, inside dispatch. No exception of the message
// library leaves a dispatch: unreadable or malformed input becomes a result code. Exceptions of a
// handler's own making (other than those two) pass to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "framework/msg/message-block.h"
#include "framework/msg/message-handler.h"

class OKR_MessageDispatcher {
  public:
    static constexpr int32_t kReadFailed = -10000;  // unreadable or malformed, or the peer closed
    static constexpr int32_t kNoHandler = -10001;   // no handler for the type (see lastType)
    static constexpr int32_t kWrongValueType = -10003;

    OKR_MessageDispatcher() = default;
    virtual ~OKR_MessageDispatcher();
    OKR_MessageDispatcher(const OKR_MessageDispatcher&) = delete;
    OKR_MessageDispatcher& operator=(const OKR_MessageDispatcher&) = delete;

    // Takes the handler over and returns true; when its type is taken already, returns false and
    // the caller keeps the handler.
    bool registerHandler(OKR_MessageHandler* handler);
    // The same; a refused handler comes back, a taken one gives nullptr.
    std::unique_ptr<OKR_MessageHandler> registerHandler(std::unique_ptr<OKR_MessageHandler> handler);

    // Waits (in 0.5-second rounds, without end) until the socket is readable, reads one message and
    // dispatches it. A message that stops half-way is a failed read (peer-read.h).
    virtual int32_t dispatch(int socket);
    // The reading half of dispatch: waits the same way and reads one whole message into `block`;
    // 0, or kReadFailed.
    int32_t receive(int socket, OKR_MessageBlock& block);
    // Dispatches a received message whose cursor stands behind the opening of its "message" block.
    virtual int32_t dispatchBlock(OKR_MessageBlock& block, int socket);

    // The type of the message dispatched last; -1 before the first.
    int32_t getDispatchedMessageType() const { return lastType_.load(); }

  private:
    OKR_MessageHandler* find(int32_t type);

    std::mutex mutex_;
    std::unordered_map<int32_t, std::unique_ptr<OKR_MessageHandler>> handlers_;
    std::atomic<int32_t> lastType_{-1};
};
