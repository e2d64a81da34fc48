// The control connection to the service.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/control/service-port.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/socket-owner.h"

namespace {

constexpr const char* kWhere = "ZOLT_Control::kestel_connect()";
constexpr const char* kCantConnect = "Cant connect to KesTEL.";

std::string ownHostName(const std::string& fallback) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback;
    return name;
}

bool resolvable(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (list) freeaddrinfo(list);
    return rc == 0;
}

}  // namespace

int ZOLT_Control::kestel_connect() {
    OKR_FUNCTION_TRACE(LOG_context_, kWhere);
    const std::optional<std::string> value = env_->environmentValue("KESTEL_PORT");
    const bool given = value && !value->empty();
    service_host = hostName_ ? *hostName_ : ownHostName(zolt_host);

    const std::optional<ZOLT_ServicePort> port = zolt_servicePort(value, zolt_port, zolt_default_port);
    if (!port) {
        okr_log_msgid(zuq::ZUQ2007E, LOG_context_, originator(),
                      given ? kvz::widen(*value) : std::u16string());
        setError(2);
        throw CTRL_Exception(7009, kCantConnect);
    }
    service_port = port->port;
    service_port_name = port->serviceName;

    if (!resolvable(service_host)) {
        okr_log_msgid(zuq::ZUQ2008E, LOG_context_, originator());
        setError(2);
        throw kvz::os::SocketError("resolve " + service_host, EHOSTUNREACH);
    }
    try {
        portal = kvz::os::Socket::connect(service_host, service_port);
    } catch (const kvz::os::SocketError& e) {
        // The port as it was named: its TCP service, else its number.
        const std::string shown =
            service_port_name.empty() ? std::to_string(service_port) : service_port_name;
        okr_log_msgid(zuq::ZUQ2001E, LOG_context_, originator(), shown, okr_errno_text(e.error()));
        setError(2);
        throw;
    }
    // Blocking mode. Every write to the service is bounded by the write rule
    // (framework/msg/peer-write.h): a service that takes no byte for 600 s is a lost connection.
    const int flags = ::fcntl(portal.fd(), F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) ::fcntl(portal.fd(), F_SETFL, flags & ~O_NONBLOCK);

    // The service hands out shell commands and passwords: before the first byte, the listening
    // socket must belong to root or to this process's own user.
    service_address = portal.peerAddress();
    const std::vector<uid_t> owners =
        kvz::os::listeningSocketOwners(service_address, service_port, procRoot_);
    const uid_t self = ::geteuid();
    const auto foreign =
        std::find_if(owners.begin(), owners.end(), [self](uid_t u) { return u != 0 && u != self; });
    if (owners.empty() || foreign != owners.end()) {
        const long uid = owners.empty() ? -1L : static_cast<long>(*foreign);
        OKR_TRACE_WARNING(
            LOG_context_, kWhere,
            kvz::format("service port %d is held by uid %d", static_cast<int>(service_port), uid));
        okr_log_msgid(zuq::ZUQ2008E, LOG_context_, originator());
        portal.close();
        setError(2);
        throw CTRL_Exception(7009, kCantConnect);
    }

    service_wait.watch(portal.fd());  // a service still taking the run's bytes is not silent
    connectionDown_ = false;
    stat_info.setStatus(1);
    okr_log_msgid(zuq::ZUQ2000I, LOG_context_, originator(), std::to_string(service_port));
    return 0;
}
