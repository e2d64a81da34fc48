// How a read of a peer's message waits for the rest of the message: the one rule for every
// connection the system reads.
//
// The rule: a message that has begun (its first byte is in) must go on arriving. When no byte of
// it arrives for kStallLimit (600 s on kvz::clock(), the same bound as a run's wait on a silent
// service), the read fails as a lost connection does: receiveBegun throws kvz::os::SocketError
// with ETIMEDOUT, and each reader takes the road it takes when the peer goes away. A peer that
// sends a byte now and then keeps the read alive, however slow. The wait for a message's first
// byte is not judged here: each reader keeps its own rule for a peer silent between messages (a
// run's Service_Wait, the service's first-message time-out, the password tool's wait).
//
// Every read of a peer's messages goes through here, in both directions and at every point of
// the dialogue (the opening, each request and each reply, the Stop and its answer):
//   - control frames (OKR_MessageBlock::readFromSocket, so every dispatcher and the C interface):
//     a library run <-> kestel, datamover <-> kestel, kvzpasswd <-> kestel, the configuration tool
//     <-> kestel and the application server's clients <-> kestel, each side reading the other;
//   - the trace channel's frames (ZOLT_TraceConnection::receive, the service reading a library
//     run's trace);
//   - the classic engine's parent-agent messages (classic/protocol read_sock through
//     receive_message: the parent reading its agents' ok, result, progress, error and text
//     messages, an agent reading the parent's requests and its stop).
// Norvista is only written to; no reply of it is read. Writes follow the twin rule, peer-write.h.
//
// Thread-safe (no state); one thread reads a descriptor at a time.
#pragma once

#include <chrono>
#include <cstddef>

namespace okr_peer {

inline constexpr std::chrono::seconds kStallLimit{600};
// How often a reader blocked inside a message looks at the clock.
inline constexpr int kRoundMs = 50;

// Receives `length` bytes of a message that has begun; returns the count received, below length
// only at end of stream. Throws kvz::os::SocketError: ETIMEDOUT when kStallLimit passes without a
// byte, else the error of the failed receive.
size_t receiveBegun(int fd, void* buffer, size_t length);

// Receives `length` bytes of a message whose first byte may still be out: waits for that byte
// without bound (blocking), then as receiveBegun.
size_t receiveMessage(int fd, void* buffer, size_t length);

}  // namespace okr_peer
