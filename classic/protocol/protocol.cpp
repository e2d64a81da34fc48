// Bodies by field tables, and the socket primitives of both sides.
#include "classic/protocol/protocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "framework/msg/peer-read.h"
#include "framework/msg/peer-write.h"
#include "platform/os/byte-order.h"
#include "platform/os/socket.h"

namespace kvz::classic::proto {

namespace {

// Body sizes and the end of each layout: the last field's offset plus its width.
static_assert(4663 + 5 * 4 == 4683);   // backup request
// These checks cover only the arithmetic. The same numbers stand again in the layout functions and
// in bodyLength, so a changed field must be changed in all of these places.
static_assert(2389 + 8 * 84 == 3061);  // backup ok
static_assert(2625 + 4 == 2629);       // backup error
// The query request ends with a 4-byte delay at 711, the query result with an 8-byte size at 707;
// both bodies come to 715 bytes.
static_assert(711 + 4 == 715 && 707 + 8 == 715);
static_assert(6375 + 4 == 6379);       // restore request
static_assert(6225 + 8 * 84 == 6897);  // restore ok
static_assert(4165 + 256 == 4421);     // restore error
static_assert(459 + 4 == 463);         // delete requests
static_assert(272 + 8 == 280 && 16 + 2049 == 2065);

// memcpy moves the bits unchanged; reading the double through an integer pointer would break the
// aliasing rules of C++.
uint64_t doubleBits(double d) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof d);
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}
double bitsDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Writes fields into a zeroed body.
class Writer {
  public:
    // The body starts as zeros, so unused ends of texts and skipped gaps go out as zeros and not
    // as stray memory.
    explicit Writer(size_t size) : body(size, 0) {}
    void i32(size_t off, const int32_t& v) { bytes::putLE32(at(off, 4), static_cast<uint32_t>(v)); }
    void f64(size_t off, const double& v) { bytes::putLE64(at(off, 8), doubleBits(v)); }
    void text(size_t off, size_t width, const std::string& s) {
        // One byte less than the width is copied, which leaves a closing zero: a 300-character
        // name in a 256-byte field goes out as its first 255 characters.
        const size_t n = std::min(s.size(), width - 1);
        std::memcpy(at(off, width), s.data(), n);
    }
    // Writes nothing; the gap keeps its zeros, and the call only checks that it lies inside the
    // body.
    void raw(size_t off, size_t width) { at(off, width); }
    std::vector<uint8_t> body;

  private:
    uint8_t* at(size_t off, size_t width) {
        // A field outside the body is an error of the program's own tables, hence logic_error.
        // Reader throws invalid_argument instead, since there the body came from outside.
        if (off + width > body.size()) throw std::logic_error("protocol layout exceeds its body");
        return body.data() + off;
    }
};

// Reads fields from a received body.
class Reader {
  public:
    // Only a reference is kept, so the body must outlive the reader.
    explicit Reader(const std::vector<uint8_t>& b) : body(b) {}
    void i32(size_t off, int32_t& v) { v = static_cast<int32_t>(bytes::getLE32(at(off, 4))); }
    void f64(size_t off, double& v) { v = bitsDouble(bytes::getLE64(at(off, 8))); }
    void text(size_t off, size_t width, std::string& s) {
        const char* p = reinterpret_cast<const char*>(at(off, width));
        // Stops at the first zero or at the field's end, so a text that fills its whole width does
        // not run on into the next field.
        s.assign(p, strnlen(p, width));
    }
    void raw(size_t off, size_t width) { at(off, width); }
    const std::vector<uint8_t>& body;

  private:
    const uint8_t* at(size_t off, size_t width) {
        if (off + width > body.size()) throw std::invalid_argument("protocol body too short");
        return body.data() + off;
    }
};

// Slot i starts at off + i * width: the names of a backup request start at 386, so the third (i =
// 2) is at 386 + 512 = 898.
template <class IO, class S>
void texts(IO& io, size_t off, size_t width, S& names) {
    for (size_t i = 0; i < kSlots; ++i) io.text(off + i * width, width, names[i]);
}
template <class IO, class S>
void stats(IO& io, size_t off, S& all) {
    // Each slot takes 84 bytes: seven doubles in 56 bytes, then 28 that are skipped. In a backup
    // ok the second slot starts at 2389 + 84 = 2473 and its third value at 2473 + 16 = 2489.
    for (size_t i = 0; i < kSlots; ++i) {
        for (size_t k = 0; k < 7; ++k) io.f64(off + i * 84 + k * 8, all[i].values[k]);
        io.raw(off + i * 84 + 56, 28);
    }
}
template <class IO, class A>
void ints(IO& io, size_t off, A& values) {
    // The array's own size sets the count, so enlarging an array in a message type would overwrite
    // the fields that follow it.
    for (size_t i = 0; i < values.size(); ++i) io.i32(off + i * 4, values[i]);
}

// Each layout serves both directions: with a Writer it fills the body, with a Reader it fills the
// message, so encoding and decoding cannot drift apart. Fields are packed without alignment, and
// both ends of a connection must agree on the offsets.
template <class IO>
void layout(IO& io, OkMsg& m) {
    io.i32(0, m.job);
    io.i32(4, m.version);
}
template <class IO>
void layout(IO& io, ProgressMsg& m) {
    io.i32(0, m.stream);
    io.f64(4, m.percent);
    io.text(12, 256, m.name);
    io.i32(268, m.copy);
    io.f64(272, m.second);
}
template <class IO>
void layout(IO& io, ErrorMsg& m) {
    io.i32(0, m.rc);
    io.i32(4, m.rs);
    io.i32(8, m.exitClass);
    io.i32(12, m.sysErr);
    io.text(16, 2049, m.text);
}
template <class IO>
void layout(IO& io, TextMsg& m) {
    io.text(0, 2049, m.text);
}
template <class IO>
void layout(IO& io, BackupRequest& m) {
    io.text(0, 65, m.server);
    io.text(65, 256, m.mgmt);
    io.text(321, 65, m.password);
    // Eight names of 256 bytes take 2048, so the next field starts at 386 + 2048 = 2434. A new
    // field in the middle would move all later offsets.
    texts(io, 386, 256, m.names);
    io.text(2434, 65, m.node);
    texts(io, 2499, 256, m.descs);
    for (size_t i = 0; i < kSlots; ++i) io.f64(4547 + i * 8, m.sizes[i]);
    ints(io, 4611, m.copies);
    io.i32(4643, m.retries);
    io.i32(4647, m.delay);
    io.i32(4651, m.diskBuffer);
    io.i32(4655, m.vornBuffer);
    io.i32(4659, m.compression);
    ints(io, 4663, m.tests);
}
// The server, management class and names that lead both backup answers.
template <class IO, class M>
void backupAnswerFields(IO& io, M& m) {
    io.text(0, 65, m.server);
    io.text(65, 256, m.mgmt);
    // The shared part ends at 321 + 2048 = 2369. From there a success continues with the copy
    // number, an error with its text.
    texts(io, 321, 256, m.names);
}
template <class IO>
void layout(IO& io, BackupOk& m) {
    backupAnswerFields(io, m);
    io.i32(2369, m.copy);
    io.f64(2373, m.diskTime);
    io.f64(2381, m.vornTime);
    stats(io, 2389, m.stats);
}
template <class IO>
void layout(IO& io, BackupError& m) {
    backupAnswerFields(io, m);
    io.text(2369, 256, m.error);
    io.i32(2625, m.copy);
}
// The sign-on and backup id that lead the query and the delete requests.
template <class IO, class M>
void signOnFields(IO& io, M& m) {
    io.text(0, 65, m.server);
    io.text(65, 65, m.node);
    io.text(130, 65, m.password);
    // The shared part ends at 195 + 256 = 451, where a query continues with the file name and a
    // delete request with the version.
    io.text(195, 256, m.bid);
}
template <class IO>
void layout(IO& io, QueryRequest& m) {
    signOnFields(io, m);
    io.text(451, 256, m.name);
    io.i32(707, m.retries);
    io.i32(711, m.delay);
}
template <class IO>
void layout(IO& io, QueryResult& m) {
    io.text(0, 65, m.server);
    io.text(65, 256, m.bid);
    io.text(321, 256, m.name);
    io.text(577, 15, m.insDate);
    // The 50 bytes here and the 40 after the expiry date carry nothing this code uses: they are
    // sent as zeros and passed over when reading.
    io.raw(592, 50);
    io.text(642, 25, m.expDate);
    io.raw(667, 40);
    io.f64(707, m.size);
}
template <class IO>
void layout(IO& io, ErrorTexts& m) {
    for (size_t i = 0; i < 3; ++i) io.text(i * 256, 256, m.texts[i]);
}
template <class IO>
void layout(IO& io, RestoreRequest& m) {
    io.text(0, 65, m.server);
    // The order differs from the backup request: the password follows the server directly, and the
    // node comes after the names.
    io.text(65, 65, m.password);
    texts(io, 130, 256, m.names);
    io.text(2178, 65, m.node);
    texts(io, 2243, 256, m.descs);
    texts(io, 4291, 256, m.paths);
    io.i32(6339, m.retries);
    io.i32(6343, m.delay);
    io.i32(6347, m.diskBuffer);
    io.i32(6351, m.vornBuffer);
    ints(io, 6355, m.tests);
    io.i32(6375, m.fsync);
}
template <class IO>
void layout(IO& io, RestoreOk& m) {
    io.text(0, 65, m.server);
    texts(io, 65, 256, m.bids);
    texts(io, 2113, 256, m.names);
    texts(io, 4161, 256, m.paths);
    io.f64(6209, m.diskTime);
    io.f64(6217, m.vornTime);
    stats(io, 6225, m.stats);
}
template <class IO>
void layout(IO& io, RestoreError& m) {
    // The leading rc moves the fields shared with RestoreOk by four bytes: the names start at 2117
    // here and at 2113 there.
    io.i32(0, m.rc);
    io.text(4, 65, m.server);
    texts(io, 69, 256, m.bids);
    texts(io, 2117, 256, m.names);
    io.text(4165, 256, m.error);
}
template <class IO>
void layout(IO& io, DeleteRequest& m) {
    signOnFields(io, m);
    io.i32(451, m.version);
    io.i32(455, m.retries);
    io.i32(459, m.delay);
}
template <class IO>
void layout(IO& io, DeletedMsg& m) {
    io.text(0, 256, m.bid);
    io.text(256, 256, m.name);
}

// The type only sets the size of the body and must be one that bodyLength knows, because its -1
// would turn into a huge size.
template <class M>
std::vector<uint8_t> encodeWith(const M& m, int32_t type) {
    Writer w(static_cast<size_t>(bodyLength(type)));
    layout(w, const_cast<M&>(m));  // the writer only reads the fields
    // A member of a local object is not moved by a plain return; without std::move the whole body
    // would be copied.
    return std::move(w.body);
}

// A body shorter than the layout throws invalid_argument; bytes beyond the last field are ignored.
template <class M>
M decodeWith(const std::vector<uint8_t>& body) {
    M m{};
    Reader r(body);
    layout(r, m);
    return m;
}

// Used only for the program name in error lines. It is a plain variable without a lock, so set it
// before other threads use the sockets.
bool agentSide = false;

// One lock serves all connections of the process. As a local static it is created on first use,
// which C++ makes safe between threads.
std::mutex& agentSendLock() {
    static std::mutex lock;
    return lock;
}

void report(const char* call, const char* op, int fd, int error) {
    std::fprintf(stderr, "%s: %s() => %s() from Proc_ID %d, fd = %d: %s\n",
                 agentSide ? "BACKAGENT" : "BACKPRO", call, op, static_cast<int>(::getpid()), fd,
                 std::strerror(error));
}

// These errors mean that the other end has closed. readBounded treats them as the end of the
// stream and writes no error line.
bool isCloseError(int error) {
    return error == ECONNRESET || error == EPIPE || error == ESHUTDOWN || error == ENOTCONN;
}

}  // namespace

// The fixed body size for each type, which receive_message trusts over the length in the header. A
// new message type needs an entry here, or its body is skipped as unknown; -1 marks such types.
int bodyLength(int32_t type) {
    switch (type) {
        case kHeaderOnly:
        case kStop:
        case kQueryOk:
        case kDeleteOk:
        case kDeleteBidOk:
            return 0;
        case kTextMsg:
        case kAgentText:
            return 2049;
        case kOkMsg:
            return 8;
        case kProgressMsg:
            return 280;
        case kErrorMsg:
            return 2065;
        case kBackupRequest:
            return 4683;
        case kBackupOk:
            return 3061;
        case kBackupError:
            return 2629;
        case kQueryRequest:
        case kQueried:
            return 715;
        case kQueryError:
        case kDeleteError:
            return 768;
        case kRestoreRequest:
            return 6379;
        case kRestoreOk:
            return 6897;
        case kRestoreError:
            return 4421;
        case kDeleteRequest:
        case kDeleteBidRequest:
            return 463;
        case kDeleted:
        case kBidDeleted:
            return 512;
        default:
            return -1;
    }
}

// Four 32-bit words, low byte first, whatever the byte order of the host.
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
    std::array<uint8_t, kHeaderSize> b{};
    bytes::putLE32(b.data(), static_cast<uint32_t>(h.magic));
    bytes::putLE32(b.data() + 4, static_cast<uint32_t>(h.type));
    bytes::putLE32(b.data() + 8, static_cast<uint32_t>(h.id));
    bytes::putLE32(b.data() + 12, static_cast<uint32_t>(h.length));
    return b;
}

// Reads 16 bytes, so `b` must point to at least that many.
Header decodeHeader(const uint8_t* b) {
    Header h;
    h.magic = static_cast<int32_t>(bytes::getLE32(b));
    h.type = static_cast<int32_t>(bytes::getLE32(b + 4));
    h.id = static_cast<int32_t>(bytes::getLE32(b + 8));
    h.length = static_cast<int32_t>(bytes::getLE32(b + 12));
    return h;
}

// Two packings are told apart by size. Above 1000000 the later parts have two digits each: 8011200
// gives 8, 1, 12, 0. Smaller values have one digit each: 5530 gives 5, 5, 3, 0.
std::array<int, 4> splitVersion(int32_t v) {
    if (v > 1000000) return {v / 1000000, (v % 1000000) / 10000, (v % 10000) / 100, v % 100};
    return {v / 1000, (v % 1000) / 100, (v % 100) / 10, v % 10};
}

std::string versionText(int32_t v) {
    const auto p = splitVersion(v);
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
}

std::vector<uint8_t> encode(const OkMsg& m) {
    return encodeWith(m, kOkMsg);
}
std::vector<uint8_t> encode(const ProgressMsg& m) {
    return encodeWith(m, kProgressMsg);
}
std::vector<uint8_t> encode(const ErrorMsg& m) {
    return encodeWith(m, kErrorMsg);
}
std::vector<uint8_t> encode(const TextMsg& m) {
    return encodeWith(m, kTextMsg);
}
std::vector<uint8_t> encode(const BackupRequest& m) {
    return encodeWith(m, kBackupRequest);
}
std::vector<uint8_t> encode(const BackupOk& m) {
    return encodeWith(m, kBackupOk);
}
std::vector<uint8_t> encode(const BackupError& m) {
    return encodeWith(m, kBackupError);
}
std::vector<uint8_t> encode(const QueryRequest& m) {
    return encodeWith(m, kQueryRequest);
}
std::vector<uint8_t> encode(const QueryResult& m) {
    return encodeWith(m, kQueried);
}
// The type passed on only chooses the body size. Delete errors have the same 768 bytes, so this
// encoding fits them as well.
std::vector<uint8_t> encode(const ErrorTexts& m) {
    return encodeWith(m, kQueryError);
}
std::vector<uint8_t> encode(const RestoreRequest& m) {
    return encodeWith(m, kRestoreRequest);
}
std::vector<uint8_t> encode(const RestoreOk& m) {
    return encodeWith(m, kRestoreOk);
}
std::vector<uint8_t> encode(const RestoreError& m) {
    return encodeWith(m, kRestoreError);
}
// Both kinds of delete request share this body; the type in the header tells them apart.
std::vector<uint8_t> encode(const DeleteRequest& m) {
    return encodeWith(m, kDeleteRequest);
}
std::vector<uint8_t> encode(const DeletedMsg& m) {
    return encodeWith(m, kDeleted);
}

template <class M>
M decode(const std::vector<uint8_t>& body) {
    return decodeWith<M>(body);
}
// The template's body is visible only in this source file, so other sources can link only to the
// types listed here. A new message type needs its own line.
template OkMsg decode<OkMsg>(const std::vector<uint8_t>&);
template ProgressMsg decode<ProgressMsg>(const std::vector<uint8_t>&);
template ErrorMsg decode<ErrorMsg>(const std::vector<uint8_t>&);
template TextMsg decode<TextMsg>(const std::vector<uint8_t>&);
template BackupRequest decode<BackupRequest>(const std::vector<uint8_t>&);
template BackupOk decode<BackupOk>(const std::vector<uint8_t>&);
template BackupError decode<BackupError>(const std::vector<uint8_t>&);
template QueryRequest decode<QueryRequest>(const std::vector<uint8_t>&);
template QueryResult decode<QueryResult>(const std::vector<uint8_t>&);
template ErrorTexts decode<ErrorTexts>(const std::vector<uint8_t>&);
template RestoreRequest decode<RestoreRequest>(const std::vector<uint8_t>&);
template RestoreOk decode<RestoreOk>(const std::vector<uint8_t>&);
template RestoreError decode<RestoreError>(const std::vector<uint8_t>&);
template DeleteRequest decode<DeleteRequest>(const std::vector<uint8_t>&);
template DeletedMsg decode<DeletedMsg>(const std::vector<uint8_t>&);

void setAgentSide(bool agent) {
    agentSide = agent;
}

namespace {

// A read under the read rule (peer-read.h): `begun` bounds the wait for the first byte too.
int readBounded(int fd, size_t length, void* buffer, bool begun) {
    // Asking for nothing returns 0 without touching the socket, and 0 otherwise means the end of
    // the stream, so callers must handle empty bodies themselves.
    if (length == 0) return 0;
    try {
        const size_t n =
            begun ? okr_peer::receiveBegun(fd, buffer, length) : okr_peer::receiveMessage(fd, buffer, length);
        // A short count means that the stream ended inside the message. Callers therefore see only
        // the full length, 0 for a closed peer, or -1.
        return n == length ? static_cast<int>(length) : 0;
    } catch (const kvz::os::SocketError& e) {
        if (isCloseError(e.error())) return 0;
        report("read_sock", "recv", fd, e.error());
        // A peer silent inside a message is gone: its connection is shut down, so that every
        // later read and write of it ends at once.
        if (e.error() != ETIMEDOUT) return -1;
        ::shutdown(fd, SHUT_RDWR);
        return 0;
    }
}

}  // namespace

// Meant for the start of a message: the wait for the first byte is not bounded, so a peer that is
// merely idle is no error.
int read_sock(int fd, size_t length, void* buffer) {
    return readBounded(fd, length, buffer, false);
}

// Sends everything or returns -1; a partial count is never returned. Unlike reading, a peer that
// has closed is an error here and is reported.
int write_sock(int fd, size_t length, const void* buffer) {
    try {
        okr_peer::sendAll(fd, buffer, length);
    } catch (const kvz::os::SocketError& e) {
        report("write_sock", "send", fd, e.error());
        // A peer that takes no byte is gone: shut down, its reader sees the end of the stream.
        if (e.error() == ETIMEDOUT) ::shutdown(fd, SHUT_RDWR);
        return -1;
    }
    return static_cast<int>(length);
}

int send_header(int fd, int32_t type, int32_t id, int32_t length) {
    const auto b = encodeHeader(Header{kMagic, type, id, length});
    return write_sock(fd, b.size(), b.data());
}

// Header and body go out in two writes, so threads that share a socket must hold a lock around the
// whole call. The result is the byte count of the last write, of which only the sign is useful.
int send_message(int fd, int32_t type, int32_t id, const std::vector<uint8_t>& body) {
    const int h = send_header(fd, type, id, static_cast<int32_t>(body.size()));
    if (h < 0 || body.empty()) return h;
    return write_sock(fd, body.size(), body.data());
}

int send_stop_msg(int fd) {
    return send_message(fd, kStop, 0, {});
}
int send_backup_msg(int fd, const BackupRequest& m) {
    return send_message(fd, kBackupRequest, 0, encode(m));
}
int send_query_msg(int fd, const QueryRequest& m) {
    return send_message(fd, kQueryRequest, 0, encode(m));
}
int send_restore_msg(int fd, const RestoreRequest& m) {
    return send_message(fd, kRestoreRequest, 0, encode(m));
}
int send_delete_msg(int fd, const DeleteRequest& m) {
    return send_message(fd, kDeleteRequest, 0, encode(m));
}
int send_delete_bid_msg(int fd, const DeleteRequest& m) {
    // The version is cleared in a copy, so the caller's request stays as it was and can be used
    // again.
    DeleteRequest copy = m;
    copy.version = 0;
    return send_message(fd, kDeleteBidRequest, 0, encode(copy));
}

int send_ok_msg(int fd, int32_t id, int32_t job, int32_t version) {
    return send_message(fd, kOkMsg, id, encode(OkMsg{job, version}));
}
int send_progress_msg(int fd, int32_t id, const ProgressMsg& m) {
    // The lock keeps header and body together when several threads of an agent send. It is not
    // recursive, so a function holding it must not call another that takes it.
    std::lock_guard<std::mutex> guard(agentSendLock());
    const std::vector<uint8_t> body = encode(m);
    if (send_header(fd, kProgressMsg, id, static_cast<int32_t>(body.size())) < 0) return -1;
    const int r = write_sock(fd, body.size(), body.data());
    if (r < 0) std::fputs("send_progress_msg(): Error in write_sock()\n", stderr);
    return r;
}
int send_error_msg(int fd, int32_t id, const ErrorMsg& m) {
    std::lock_guard<std::mutex> guard(agentSendLock());
    return send_message(fd, kErrorMsg, id, encode(m));
}
int send_text_msg(int fd, int32_t id, const std::string& text) {
    std::lock_guard<std::mutex> guard(agentSendLock());
    // encode would size the body for kTextMsg; here the type is named so that body and header
    // agree. A text longer than 2048 characters is cut.
    return send_message(fd, kAgentText, id, encodeWith(TextMsg{text}, kAgentText));
}
int send_header_only_msg(int fd, int32_t id) {
    return send_header(fd, kHeaderOnly, id, 0);
}

// `kind` tells the outcome: 1 for a message, 0 when the peer has gone, -1 for a read error and -2
// for an unusable length. Only after 1 are header and body both valid.
Received receive_message(int fd) {
    Received r;
    uint8_t head[kHeaderSize];
    r.kind = read_sock(fd, kHeaderSize, head);
    if (r.kind <= 0) return r;
    r.kind = 1;
    r.header = decodeHeader(head);
    int length = bodyLength(r.header.type);
    // Header-only and stop messages have no body of their own, but bytes announced in their header
    // must still be read, or the next header would be looked for in the wrong place.
    if (length < 0 || r.header.type == kHeaderOnly || r.header.type == kStop) {
        // No layout of ours: the header's own length is skipped.
        if (r.header.length < 0 || static_cast<size_t>(r.header.length) > kMaxBody) {
            r.kind = -2;
            return r;
        }
        // The length was checked against kMaxBody above, so a false header cannot cause a huge
        // allocation.
        length = r.header.length;
    }
    r.body.resize(static_cast<size_t>(length));
    if (length > 0) {
        // Once the header has arrived the body is due, so here the wait for its first byte is
        // bounded too.
        const int n = readBounded(fd, r.body.size(), r.body.data(), true);
        // A failed body replaces the earlier 1, while the header stays filled in; go by `kind`
        // before using either.
        if (n <= 0) r.kind = n;
    }
    return r;
}

int comm_connect(const std::string& host, int port) {
    // With SOCK_CLOEXEC, programs started later by this process do not inherit the connection and
    // so cannot keep it open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    addrinfo hints{};
    // Only IPv4 is asked for, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "gethostbyname: cannot resolve '%s'\n", host.c_str());
        ::close(fd);
        return -1;
    }
    // The address is copied because freeaddrinfo releases the list it lies in. Only the first
    // address found is tried.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it; on the failure paths it has already been
    // closed here.
    return fd;
}

void set_sock_opts(int fd) {
    // Linger with zero seconds makes close drop unsent data and reset the connection at once, so
    // the last message must have reached the peer before closing.
    linger l{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) std::perror("setsockopt");
}

std::string get_host_name() {
    char name[256] = {};
    // The buffer starts as zeros and its last byte is withheld from gethostname, so even a name
    // cut to fit ends with a zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace kvz::classic::proto
