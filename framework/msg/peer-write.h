// How a write to a peer waits for the peer to take its bytes: the one rule for every connection
// the system writes, the twin of the read rule (peer-read.h).
//
// The rule: the bytes of a message must go on leaving. When the peer takes no byte for
// okr_peer::kStallLimit (600 s on kvz::clock(), the read rule's bound), the write fails as a lost
// connection does: sendAll throws kvz::os::SocketError with ETIMEDOUT, and each writer takes the
// road it takes when the peer goes away. A peer that takes a byte now and then keeps the write
// alive, however slow. The write never blocks in the system: each send is non-blocking, whatever
// the descriptor's mode and send time-out, and the wait for room is a poll of kRoundMs rounds on
// the clock. SIGPIPE is never raised.
//
// Every write to a peer goes through here:
//   - control frames (OKR_MessageBlock::sendToSocket, so every handler's answer and the C
//     interface): kestel -> a library run, datamover, kvzpasswd, the configuration tool and the
//     application server's clients, and each of those -> kestel (the library's sends under its
//     send mutex included);
//   - the trace channel's frames (ZOLT_TraceConnection::send, a library run -> kestel);
//   - the classic engine's parent-agent messages (classic/protocol write_sock: every request of
//     the parent and every ok, result, progress, error and text message of an agent).
// The records to Norvista (the service's and the classic engine's) keep their own, shorter bound:
// their sockets carry a send time-out of a few seconds, and a record that does not go is dropped.
//
// Thread-safe (no state); the caller serialises the writers of one descriptor.
#pragma once

#include <cstddef>

namespace okr_peer {

// Sends every byte. Throws kvz::os::SocketError: ETIMEDOUT when kStallLimit passes without a byte
// taken, else the error of the failed send (EPIPE, ECONNRESET ... when the peer is gone).
void sendAll(int fd, const void* data, size_t length);

}  // namespace okr_peer
