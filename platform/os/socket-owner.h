// The owner of a listening TCP socket, read from the kernel's socket tables.
//
// A client that takes orders from a local server checks, before it sends anything, that the
// process listening on the server's port belongs to a trusted user: another local user could have
// bound the port first. Pure reads of /proc; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/socket.h"

namespace kvz::os {

// The uids of the listening sockets on `port` that a connection to `address` may have reached:
// the LISTEN entries of <procRoot>/net/tcp and <procRoot>/net/tcp6 whose local address is
// `address` (an IPv4-mapped address matches its IPv4 form) or a wildcard address. Empty when no
// entry matches or the tables cannot be read.
std::vector<uid_t> listeningSocketOwners(const SocketAddress& address, uint16_t port,
                                         const std::string& procRoot = "/proc");

// The uid of the connected TCP socket whose own end is `local` and whose peer is `remote`: the
// non-listening entry of <procRoot>/net/tcp or tcp6 with both addresses and ports. Seen from a
// server, `local` is its client's address and `remote` the server's end. None when not found.
std::optional<uid_t> connectedSocketOwner(const SocketAddress& local, const SocketAddress& remote,
                                          const std::string& procRoot = "/proc");

}  // namespace kvz::os
