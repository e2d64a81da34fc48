// TCP sockets: one thin POSIX layer shared by every component.
//
// A Socket owns its descriptor (closed by the destructor; move-only). Every socket made here is
// close-on-exec, so child programs never inherit a connection. Sends use MSG_NOSIGNAL: a peer that
// went away gives a SocketError, never SIGPIPE. Interrupted calls are retried. Failures throw
// SocketError carrying errno and a short text; the socket stays open and may be closed by the owner.
// The free functions on a raw descriptor neither own nor close it (for callers that hold a handle).
// A Socket may be used by one thread for receiving and, serialised by the caller, for sending.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kvz::os {

class SocketError : public std::runtime_error {
  public:
    SocketError(const std::string& operation, int error);
    int error() const { return error_; }  // the errno value

  private:
    int error_;
};

// An address of a socket end, as the system gave it.
class SocketAddress {
  public:
    SocketAddress() = default;
    SocketAddress(const sockaddr* address, socklen_t length);

    bool empty() const { return length_ == 0; }
    std::string host() const;  // numeric form ("127.0.0.1", "::1"); empty when unknown
    uint16_t port() const;
    bool isLoopback() const;                          // 127.0.0.0/8, ::1 or an IPv4-mapped loopback address
    bool isLocalMachine() const;                      // loopback or one of this machine's interface addresses
    bool sameHost(const SocketAddress& other) const;  // same IP address, ports not compared

    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t rawLength() const { return length_; }

  private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}  // takes ownership
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host:port, trying every address the resolver gives in its order.
    static Socket connect(const std::string& host, uint16_t port);
    // Listens on bindAddress ("" = every address; "127.0.0.1" = loopback only) and port (0 = the
    // system chooses one; see localAddress().port()).
    static Socket listen(const std::string& bindAddress, uint16_t port, int backlog = 5);

    // Waits for one connection; the accepted socket is close-on-exec. peer, when given, receives
    // the peer's address.
    Socket accept(SocketAddress* peer = nullptr) const;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();  // gives up ownership and returns the descriptor
    void close();
    void shutdownWrite() const;  // the peer reads end of stream; receiving goes on

    SocketAddress localAddress() const;
    SocketAddress peerAddress() const;

    void sendAll(const void* data, size_t length) const;
    size_t receiveSome(void* buffer, size_t capacity) const;
    size_t receiveAll(void* buffer, size_t length) const;
    bool waitReadable(int timeoutMs) const;

  private:
    int fd_ = -1;
};

// Operations on a descriptor the caller owns.

// Sends every byte or throws.
void sendAll(int fd, const void* data, size_t length);
// Receives at most capacity bytes; 0 means the peer ended the stream.
size_t receiveSome(int fd, void* buffer, size_t capacity);
// Receives until length bytes have arrived or the stream ends; returns the count received, which is
// below length only at end of stream.
size_t receiveAll(int fd, void* buffer, size_t length);
// Waits until fd can be read (data, end of stream or an error) or timeoutMs passes (-1: no limit).
// Returns whether it is readable; an invalid descriptor throws.
bool waitReadable(int fd, int timeoutMs);
// Whether fd is an open socket descriptor.
bool isSocket(int fd);

}  // namespace kvz::os
