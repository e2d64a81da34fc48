/*
 * Wraps blocking stream sockets in an owning object and turns failed system calls into SocketError
 * carrying the errno value. Connecting and listening both resolve the host to a list of addresses
 * and try them in order until one works, keeping the last error for the exception. The sending and
 * receiving methods forward to free functions on a plain descriptor, which retry interrupted
 * calls. Address helpers compare IPv4 and IPv4-mapped IPv6 forms as equal.
 */
#include "platform/os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kvz::os {

namespace {

// strerror_r comes in two shapes; both overloads cover whichever the library declares.
[[maybe_unused]] std::string errorText(int result, const char* buffer) {
    return result == 0 ? std::string(buffer) : std::string("unknown error");
}
[[maybe_unused]] std::string errorText(const char* result, const char*) {
    return std::string(result);
}

// Messages are small request and reply frames, often written in more than one send; without this,
// Nagle's algorithm holds a frame's tail back until the peer's delayed acknowledgement (up to 40 ms
// a round trip). Not a TCP socket (a test's socket pair): nothing changes.
void noDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The overload picks itself from strerror_r's return type. The variant that returns a pointer may
// leave the buffer unused, so there the returned text counts, not the buffer.
std::string describe(int error) {
    char buffer[256] = {};
    return errorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string gaiText(const std::string& operation, const std::string& host, uint16_t port, int rc) {
    return operation + " " + host + ":" + std::to_string(port) + ": " + gai_strerror(rc);
}

// Owns the result list of getaddrinfo for the length of a connect or listen attempt, so the list
// is freed on return and on exceptions alike.
class AddressList {
  public:
    AddressList(const std::string& host, uint16_t port, bool passive) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is already a number, so no services lookup is wanted. With an empty host,
        // AI_PASSIVE yields the wildcard address for listening; without it the result is the
        // loopback address.
        hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
        std::string service = std::to_string(port);
        int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list_);
        if (rc != 0) {
            list_ = nullptr;
            // getaddrinfo has its own error codes, which are not errno values. Only EAI_SYSTEM
            // leaves the cause in errno; other failures are reported as EHOSTUNREACH, while the
            // message text keeps the resolver's own wording.
            int error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
            throw SocketError(gaiText(passive ? "resolve listen address" : "resolve", host, port, rc), error);
        }
    }
    ~AddressList() {
        if (list_) freeaddrinfo(list_);
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    const addrinfo* first() const { return list_; }

  private:
    addrinfo* list_ = nullptr;
};

bool isLoopbackRaw(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        // In the mapped form the IPv4 address occupies bytes 12 to 15, so byte 12 is its first
        // number.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address, so that both forms compare equal.
bool ipv4Of(const sockaddr* address, in_addr* out) {
    if (address->sa_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::memcpy(&out->s_addr, &in6->sin6_addr.s6_addr[12], 4);
            return true;
        }
    }
    return false;
}

// Compares addresses only; ports and IPv6 scope ids play no part.
bool sameIp(const sockaddr* a, const sockaddr* b) {
    in_addr a4{}, b4{};
    bool aIs4 = ipv4Of(a, &a4), bIs4 = ipv4Of(b, &b4);
    if (aIs4 || bIs4) return aIs4 && bIs4 && a4.s_addr == b4.s_addr;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
        auto* a6 = reinterpret_cast<const sockaddr_in6*>(a);
        auto* b6 = reinterpret_cast<const sockaddr_in6*>(b);
        return std::memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace

SocketError::SocketError(const std::string& operation, int error)
    : std::runtime_error(operation + ": " + describe(error)), error_(error) {}

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
    // A null, zero-length or oversized address is not copied, which keeps the copy within
    // storage_.
    if (address && length > 0 && static_cast<size_t>(length) <= sizeof storage_) {
        std::memcpy(&storage_, address, length);
        length_ = length;
    }
}

std::string SocketAddress::host() const {
    if (empty()) return {};
    char buffer[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address as digits without a name server query, so this does not
    // wait on the network.
    if (getnameinfo(raw(), length_, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return buffer;
}

uint16_t SocketAddress::port() const {
    if (storage_.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (storage_.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

bool SocketAddress::isLoopback() const {
    return !empty() && isLoopbackRaw(raw());
}

// True for loopback and for an address assigned to one of this machine's interfaces. The
// interfaces are read anew on each call, so a changed configuration is noticed; if they cannot be
// read, the answer is false.
bool SocketAddress::isLocalMachine() const {
    if (empty()) return false;
    if (isLoopback()) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, and also entries of other families
        // such as packet sockets.
        if (entry->ifa_addr &&
            (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6))
            found = sameIp(raw(), entry->ifa_addr);
    }
    freeifaddrs(list);
    return found;
}

bool SocketAddress::sameHost(const SocketAddress& other) const {
    return !empty() && !other.empty() && sameIp(raw(), other.raw());
}

Socket::~Socket() {
    close();
}

// Leaves -1 in the source, so its destructor closes nothing and the descriptor keeps a single
// owner.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket Socket::connect(const std::string& host, uint16_t port) {
    AddressList addresses(host, port, false);
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = addresses.first(); a; a = a->ai_next) {
        // The socket lives for one pass of the loop, so a failed attempt closes its descriptor
        // before the next address is tried.
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) {
            lastError = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(s.fd_, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            noDelay(s.fd_);
            return s;
        }
        // errno is saved here because closing s at the end of the pass may overwrite it.
        lastError = errno;
    }
    throw SocketError("connect " + host + ":" + std::to_string(port), lastError);
}

Socket Socket::listen(const std::string& bindAddress, uint16_t port, int backlog) {
    AddressList addresses(bindAddress, port, true);
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* a = addresses.first(); a; a = a->ai_next) {
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) {
            lastError = errno;
            continue;
        }
        // Allows binding again right after a restart, while old connections on the port are still
        // in TIME_WAIT.
        int on = 1;
        ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Listens on the first address that can be both bound and listened on; further addresses
        // of the same name are not opened.
        if (::bind(s.fd_, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s.fd_, backlog) == 0) return s;
        lastError = errno;
    }
    throw SocketError(
        "listen " + (bindAddress.empty() ? std::string("*") : bindAddress) + ":" + std::to_string(port),
        lastError);
}

Socket Socket::accept(SocketAddress* peer) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd;
    // An interrupted call and a connection the peer dropped before it was accepted are no fault of
    // the listener, so the wait goes on. The length is both input and output, hence its reset
    // before each try.
    do {
        length = sizeof address;
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) throw SocketError("accept", errno);
    noDelay(fd);
    if (peer) *peer = SocketAddress(reinterpret_cast<sockaddr*>(&address), length);
    return Socket(fd);
}

// Hands the descriptor to the caller, who must close it from then on; this object is left without
// one.
int Socket::release() {
    return std::exchange(fd_, -1);
}

void Socket::close() {
    // fd_ becomes -1 before the system call, so a second close, or the destructor after an
    // explicit one, does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Ends only the sending direction: the peer reads end of stream, while this side can still receive
// its answer.
void Socket::shutdownWrite() const {
    if (::shutdown(fd_, SHUT_WR) != 0) throw SocketError("shutdown", errno);
}

SocketAddress Socket::localAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SocketError("getsockname", errno);
    return SocketAddress(reinterpret_cast<sockaddr*>(&address), length);
}

SocketAddress Socket::peerAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SocketError("getpeername", errno);
    return SocketAddress(reinterpret_cast<sockaddr*>(&address), length);
}

void Socket::sendAll(const void* data, size_t length) const {
    os::sendAll(fd_, data, length);
}
size_t Socket::receiveSome(void* buffer, size_t capacity) const {
    return os::receiveSome(fd_, buffer, capacity);
}
size_t Socket::receiveAll(void* buffer, size_t length) const {
    return os::receiveAll(fd_, buffer, length);
}
bool Socket::waitReadable(int timeoutMs) const {
    return os::waitReadable(fd_, timeoutMs);
}

void sendAll(int fd, const void* data, size_t length) {
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process. The kernel may accept only part: if 1000 of 1500 bytes
        // go out, the next pass sends the remaining 500.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SocketError("send", errno);
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// Blocks until something arrives and may return fewer bytes than asked. Zero means the peer ended
// its stream, provided capacity is not zero.
size_t receiveSome(int fd, void* buffer, size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw SocketError("receive", errno);
    }
}

size_t receiveAll(int fd, void* buffer, size_t length) {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        size_t n = receiveSome(fd, p + done, length - done);
        // End of stream gives a short count, not an exception: if the peer closes after 60 of 100
        // bytes, the result is 60. Callers must compare it with the length they asked for.
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool waitReadable(int fd, int timeoutMs) {
    if (fd < 0) throw SocketError("poll", EBADF);  // poll would skip the entry and just sleep
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        // Any negative timeout becomes -1, poll's value for waiting without limit; zero only looks
        // and returns at once.
        int rc = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw SocketError("poll", errno);
        }
        if (rc == 0) return false;
        // poll reports a descriptor that is not open through revents, not through its return
        // value, so it is turned into an exception here.
        if (entry.revents & POLLNVAL) throw SocketError("poll", EBADF);
        return true;  // data, end of stream or an error: the next receive tells which
    }
}

bool isSocket(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return false;
    int type = 0;
    socklen_t length = sizeof type;
    // SO_TYPE can be read from any socket, TCP or not, while a file or pipe fails with ENOTSOCK.
    // The type itself is not used.
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

}  // namespace kvz::os
