// Test support: the application-server client, scripted. It connects to the service's port on
// loopback, sends one request at a time and reads its one answer, every read bounded by a receive
// time-out (a silent service fails the read instead of hanging the test). Header only; the test
// program links service_handlers (the message classes) and platform_os.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "framework/msg/message.h"
#include "platform/os/socket.h"
#include "tests/support/wait.h"

namespace kvztest {

class AppServerClient {
  public:
    explicit AppServerClient(uint16_t port, int timeoutSeconds = hangGuardMs() / 1000)
        : socket_(kvz::os::Socket::connect("127.0.0.1", port)) {
        timeval limit{timeoutSeconds, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Sends the request and reads the answer into Answer.
    template <class Answer, class Request>
    Answer ask(Request& request) {
        request.sendToSocket(socket_.fd());
        return receive<Answer>();
    }
    template <class Answer>
    Answer receive() {
        OKR_MessageBlock block(u"message");
        block.readFromSocket(socket_.fd());
        Answer answer;
        answer.setReceivedText(block.getText());
        answer.decode();
        return answer;
    }
    int fd() const { return socket_.fd(); }

  private:
    kvz::os::Socket socket_;
};

}  // namespace kvztest
