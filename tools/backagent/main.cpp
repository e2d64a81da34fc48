// The engine's agent program: "backagent host port index job trace". It connects back to the
// parent, announces itself and serves the parent's requests until it is stopped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "classic/agent/agent-state.h"
#include "classic/agent/jobs.h"
#include "classic/protocol/protocol.h"
#include "platform/os/standard-descriptors.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    namespace proto = kvz::classic::proto;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s host port index job trace\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[2]);
        return 2;
    }
    proto::setAgentSide(true);
    kvz::classic::agent::state().traceLevel = std::atoi(argv[5]);
    const int fd = proto::comm_connect(argv[1], static_cast<int>(port));
    if (fd < 0) return 2;
    proto::set_sock_opts(fd);
    const int rc = kvz::classic::agent::runAgent(fd, std::atoi(argv[3]), std::atoi(argv[4]));
    ::close(fd);
    return rc;
}
