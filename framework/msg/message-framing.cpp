// Frames of the control connection: ":length{N}" + text + two zero bytes, every unit big-endian
// UTF-16, N the byte count of the text.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/msg/message-block.h"
#include "framework/msg/peer-read.h"
#include "framework/msg/peer-write.h"
#include "framework/msg/trace-buffer.h"
#include "framework/text/numbers.h"
#include "framework/text/wide.h"
#include "platform/os/byte-order.h"
#include "platform/os/socket.h"

namespace {

constexpr std::u16string_view kHeaderStart = u":length{";
// More digits than this cannot be a length below the frame limit.
constexpr size_t kMaxLengthDigits = 10;
// Units between "{" and "}": the digits and whatever follows them.
constexpr size_t kMaxLengthUnits = 32;
// The body is received in pieces that grow with what has arrived, so an announced length
// costs memory only as its bytes come in.
constexpr size_t kFirstBodyPiece = 64 * 1024;

std::atomic<uint32_t> frameLimitBytes{64u * 1024u * 1024u};

int pid() {
    return static_cast<int>(::getpid());
}

// Thrown inside the reader; turned into error 101 and OKR_MessageStreamException at its end.
struct FrameFailure {
    std::string reason;
};

void appendUnits(std::vector<uint8_t>& bytes, std::u16string_view units) {
    for (char16_t u : units) {
        uint8_t pair[2];
        kvz::bytes::putBE16(pair, u);
        bytes.insert(bytes.end(), pair, pair + 2);
    }
}

// One code unit of the header; false at end of stream. The frame's first unit may wait without
// bound (the caller judges a peer slow to start); every later byte is bounded (peer-read.h).
bool readUnit(int socket, char16_t& unit, bool first = false) {
    uint8_t pair[2];
    const size_t got =
        first ? okr_peer::receiveMessage(socket, pair, 2) : okr_peer::receiveBegun(socket, pair, 2);
    if (got != 2) return false;
    unit = kvz::bytes::getBE16(pair);
    return true;
}

[[noreturn]] void badHeader() {
    okr_errorTrace("error in readFromSocket (pid=%d): initial :length{} not found", pid());
    throw FrameFailure{"initial :length{} not found"};
}

// Reads ":length{" + the length field + "}" and returns N: the value of the field's leading
// digits (none give 0); what follows them up to "}" is read and ignored. A sign, more than
// ten digits or an overlong field is refused.
uint64_t readHeader(int socket) {
    char16_t unit = 0;
    bool first = true;
    for (char16_t expected : kHeaderStart) {
        if (!readUnit(socket, unit, std::exchange(first, false)))
            throw FrameFailure{"initial :length{} not found"};
        if (unit != expected) badHeader();
    }
    uint64_t length = 0;
    size_t digits = 0;
    bool inDigits = true;
    for (size_t units = 0;; ++units) {
        if (!readUnit(socket, unit)) throw FrameFailure{"initial :length{} not found"};
        if (unit == u'}') break;
        if (unit == 0 || units >= kMaxLengthUnits) badHeader();
        if (units == 0 && (unit == u'-' || unit == u'+')) badHeader();
        if (inDigits && unit >= u'0' && unit <= u'9') {
            if (++digits > kMaxLengthDigits) badHeader();
            length = length * 10 + (unit - u'0');
        } else {
            inDigits = false;
        }
    }
    return length;
}

// Receives exactly `count` bytes, growing the buffer piece by piece; false when the
// connection ends first.
bool receiveBody(int socket, std::vector<uint8_t>& bytes, size_t count) {
    bytes.clear();
    while (bytes.size() < count) {
        const size_t have = bytes.size();
        const size_t piece = std::min(count - have, std::max(kFirstBodyPiece, have));
        bytes.resize(have + piece);
        if (okr_peer::receiveBegun(socket, bytes.data() + have, piece) != piece) return false;
    }
    return true;
}

}  // namespace

void OKR_MessageBlock::setFrameLimit(uint32_t bytes) {
    frameLimitBytes.store(bytes);
}
uint32_t OKR_MessageBlock::frameLimit() {
    return frameLimitBytes.load();
}

void OKR_MessageBlock::sendToSocket(int socket) {
    okr_trace("sendToSocket(): entered (pid=%d)", pid());
    try {
        encode();
        std::u16string_view body = encodedText();
        std::u16string header = std::u16string(kHeaderStart) +
                                kvz::toWideDecimal(static_cast<unsigned long long>(2 * body.size())) + u"}";
        okr_trace("sendToSocket(): after building the message");
        std::vector<uint8_t> frame;
        frame.reserve(2 * (header.size() + body.size()) + 2);
        appendUnits(frame, header);
        appendUnits(frame, body);
        frame.push_back(0);
        frame.push_back(0);
        okr_trace("sendToSocket(): before sending the whole buffer: bytes to send=%d", frame.size());
        okr_peer::sendAll(socket, frame.data(), frame.size());
        okr_trace("sendToSocket(): after sending the whole buffer");
    } catch (const kvz::os::SocketError& e) {
        setError(kErrorStream, u"Error: send to unicode socket failed");
        throw OKR_MessageStreamException(e.what());
    } catch (const OKR_MessageStreamException&) {
        throw;
    } catch (const std::exception& e) {
        okr_errorTrace("error in sendToSocket (pid=%d): caught exception 'RWxmsg': why=%s", pid(), e.what());
        setError(kErrorStream, u"Error: send to unicode socket failed");
        throw OKR_MessageStreamException(e.what());
    } catch (...) {
        okr_errorTrace("error in sendToSocket (pid=%d): caught exception '...'", pid());
        setError(kErrorStream, u"Error: send to unicode socket failed");
        throw OKR_MessageStreamException("unknown exception caught");
    }
    okr_trace("sendToSocket(): leaving (pid=%d)", pid());
}

void OKR_MessageBlock::readFromSocket(int socket) {
    okr_trace("readFromSocket(): entered");
    clearError();
    std::u16string received;
    try {
        uint64_t length = 0;
        try {
            length = readHeader(socket);
        } catch (const kvz::os::SocketError& e) {
            // The header's form of this line ends in a parenthesis, the body's does not.
            okr_errorTrace(
                "error in readFromSocket (pid=%d): caught exception 'RWSockErr': errno=%d, why=%s)", pid(),
                e.error(), e.what());
            throw FrameFailure{e.what()};
        }
        if (length > frameLimit()) {
            okr_errorTrace("error in readFromSocket (pid=%d): frame length %d refused", pid(), length);
            throw FrameFailure{"frame length out of bounds"};
        }
        std::vector<uint8_t> bytes;
        if (!receiveBody(socket, bytes, length + 2)) {
            const char* why = "connection closed inside a frame";
            okr_errorTrace("error in readFromSocket (pid=%d): caught exception 'RWxmsg': why=%s", pid(), why);
            throw FrameFailure{why};
        }
        // An odd N ends with a unit of the last text byte and the first terminator byte.
        received.resize((length + 1) / 2);
        for (size_t i = 0; i < received.size(); ++i) received[i] = kvz::bytes::getBE16(&bytes[2 * i]);
    } catch (const FrameFailure& f) {
        setReceivedText(u"");
        failStream(f.reason.c_str());
    } catch (const kvz::os::SocketError& e) {
        okr_errorTrace("error in readFromSocket (pid=%d): caught exception 'RWSockErr': errno=%d, why=%s",
                       pid(), e.error(), e.what());
        setReceivedText(u"");
        failStream(e.what());
    } catch (const std::exception& e) {
        okr_errorTrace("error in readFromSocket (pid=%d): caught exception 'RWxmsg': why=%s", pid(),
                       e.what());
        setReceivedText(u"");
        failStream(e.what());
    }
    okr_trace("readFromSocket(): message completely read from socket");
    setReceivedText(std::move(received));
    okr_trace("readFromSocket(): before calling receive()");
    decode();
}
