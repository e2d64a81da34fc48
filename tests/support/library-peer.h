// Test support: a scripted library peer on the job connection. It speaks the control
// messages over a loopback socket: sends a message, reads one frame (expecting a type)
// or every frame until the line goes quiet or closes, or plays a job from an answer table
// (each message of the service answered by its type, as the library would). Every read is
// bounded in time. Header only; one thread uses a peer.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/msg/message-parts.h"
#include "framework/msg/message.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"
#include "tests/support/wait.h"

namespace kvztest {

// The InitMessage of a job as the library fills it; a test changes the fields it needs.
struct JobRequest {
    std::u16string version = u"3206";
    std::u16string db = u"BACKINT";
    int32_t runKey = 0;
    std::u16string sid = u"SID";
    std::u16string description = u"job";
    std::u16string function = u"backup";
    std::u16string type = u"file";
    std::u16string profile;
    std::u16string inFile;
    std::u16string outFile;
    std::u16string traceFile;
    std::u16string caller = u"BRBACKUP";
    std::u16string backupMode = u"FULL";
    std::u16string request = u"NEW";
    std::u16string vlqiDir;
    std::u16string vlqiConfig;
    std::u16string vlqiLog;
    std::u16string workingDir;
    int32_t int1 = 0;
    int32_t int2 = 0;

    InitMessage message() const {
        InitMessage m;
        m.setProgramVersion(version);
        m.setInt1(int1);
        m.setInt2(int2);
        m.setLong1(runKey);
        m.setDb(db);
        m.setSid(sid);
        m.setDescription(description);
        m.setFunction(function);
        m.setBiType(type);
        m.setProfile(profile);
        m.setIn_file(inFile);
        m.setOut_file(outFile);
        m.setText12(traceFile);
        m.setBiCaller(caller);
        m.setBiBackup(backupMode);
        m.setBiRequest(request);
        m.setVlqiDir(vlqiDir);
        m.setVlqiConfig(vlqiConfig);
        m.setVlqiLog(vlqiLog);
        m.setWorkingDir(workingDir);
        return m;
    }
};

class LibraryPeer {
  public:
    // One received message: its type and its whole text.
    struct Frame {
        int32_t type = -1;
        std::u16string text;
    };

    explicit LibraryPeer(kvz::os::Socket socket) : socket_(std::move(socket)) {}

    // A connected pair on 127.0.0.1: the peer and the service's end of the connection.
    static std::pair<LibraryPeer, kvz::os::Socket> loopbackPair() {
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        kvz::os::Socket client = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        kvz::os::Socket server = listener.accept();
        return {LibraryPeer(std::move(client)), std::move(server)};
    }
    // Connects to a service listening on the port of 127.0.0.1.
    static LibraryPeer connect(uint16_t port) {
        return LibraryPeer(kvz::os::Socket::connect("127.0.0.1", port));
    }

    void send(OKR_Message& message) { message.sendToSocket(socket_.fd()); }
    void close() { socket_.close(); }
    bool closedByService() const { return ended_; }

    // The next frame; none when the service closed the connection or nothing came in time.
    std::optional<Frame> next(int timeoutMs = hangGuardMs()) {
        if (ended_ || !socket_.valid()) return std::nullopt;
        if (!socket_.waitReadable(timeoutMs)) return std::nullopt;
        OKR_MessageBlock block(u"message");
        try {
            block.readFromSocket(socket_.fd());
        } catch (const OKR_MessageStreamException&) {
            ended_ = true;
            return std::nullopt;
        }
        Frame frame;
        frame.text = block.getText();
        OKR_MessageVersion version;
        OKR_MessageHeader header;
        block >> version >> header;
        frame.type = header.getType();
        return frame;
    }

    // Every frame until none comes for quietMs or the service closes. A quiet-time read: for a
    // service that has sent before this is asked (its handlers run in the caller's thread), so
    // the quiet time only ends the read and shows that nothing more comes.
    std::vector<Frame> all(int quietMs = 300) {
        std::vector<Frame> frames;
        while (auto frame = next(quietMs)) frames.push_back(std::move(*frame));
        return frames;
    }

    // Waits until the service closes the connection, dropping what still comes.
    bool waitClosed(int timeoutMs = kHangGuardMs) {
        HangDeadline end{std::chrono::milliseconds(timeoutMs)};
        while (!ended_ && !end.passed()) {
            if (!next(50) && !ended_) continue;
        }
        return ended_;
    }

    // A frame decoded as message class M.
    template <class M>
    static M decode(const Frame& frame) {
        if (frame.type != M::kType) {
            throw std::runtime_error("expected message type " + std::to_string(M::kType) + ", got " +
                                     std::to_string(frame.type));
        }
        OKR_MessageBlock block(u"message");
        block.setReceivedText(frame.text);
        M message;
        block.decodeMessage(message);
        return message;
    }

    // The next frame, which must be an M.
    template <class M>
    M expect(int timeoutMs = hangGuardMs()) {
        std::optional<Frame> frame = next(timeoutMs);
        if (!frame) {
            throw std::runtime_error("expected message type " + std::to_string(M::kType) +
                                     (ended_ ? ", the service closed" : ", nothing came"));
        }
        return decode<M>(*frame);
    }

    // ---- Playing a job from an answer table ----

    // What the library does when the service's message of one type arrives: send its
    // replies (or nothing) with the peer.
    using Answer = std::function<void(LibraryPeer& peer, const Frame& frame)>;
    using Answers = std::map<int32_t, Answer>;

    // Sends the request's InitMessage, then answers every frame by its type from the table
    // (frames of other types are only kept) until the service closes the connection, nothing
    // comes in time, or maxFrames frames came. In time: within replyMs of something the peer sent
    // (the InitMessage, an answer), else within quietMs of the last frame. Returns every frame.
    std::vector<Frame> play(const JobRequest& job, const Answers& answers, int quietMs = 3000,
                            size_t maxFrames = 10000, int replyMs = hangGuardMs()) {
        InitMessage init = job.message();
        send(init);
        return serve(answers, quietMs, maxFrames, replyMs);
    }
    std::vector<Frame> serve(const Answers& answers, int quietMs = 3000, size_t maxFrames = 10000,
                             int replyMs = hangGuardMs()) {
        std::vector<Frame> frames;
        bool answered = true;  // the service owes a reply to what was sent last
        while (frames.size() < maxFrames) {
            std::optional<Frame> frame = next(answered ? std::max(replyMs, quietMs) : quietMs);
            if (!frame) break;
            frames.push_back(*frame);
            auto it = answers.find(frame->type);
            answered = it != answers.end() && it->second;
            if (answered) it->second(*this, *frame);
        }
        return frames;
    }

    // Answers: an empty reply of class M (Config_OK, Stop_OK, ...).
    template <class M>
    static Answer reply() {
        return [](LibraryPeer& peer, const Frame&) {
            M m;
            peer.send(m);
        };
    }
    // An idx reply of class M carrying the request's index (Backup_OK to a BackupMessage, ...).
    template <class Request, class M>
    static Answer replyIndex() {
        return [](LibraryPeer& peer, const Frame& frame) {
            M m;
            m.setIdx(decode<Request>(frame).getIdx());
            peer.send(m);
        };
    }
    // Several answers in order.
    static Answer both(Answer first, Answer second) {
        return [first, second](LibraryPeer& peer, const Frame& frame) {
            first(peer, frame);
            second(peer, frame);
        };
    }
    // The ConfigMessage answered with Config_OK, the StopMessage with Stop_OK.
    static Answers basicAnswers() {
        return {{ConfigMessage::kType, reply<Config_OK_Message>()},
                {StopMessage::kType, reply<Stop_OK_Message>()}};
    }

  private:
    kvz::os::Socket socket_;
    bool ended_ = false;
};

// A frame as one line of text: "log <number> <text>", "errorp <code> <text>", "stop <code>",
// "restore-end <text>", "config", "backup <idx> <server> <class> <description> [<name>:<size> ...]",
// "inquire <idx> <server> [<name>|<backup id>|<target> ...]", "delete <server> [<backup id> ...]",
// "password <server> <node>" or "type <n>", line feeds of texts written as "\n".
inline std::string describeFrame(const LibraryPeer::Frame& frame) {
    auto escaped = [](const std::u16string& text) {
        std::string out;
        for (char c : kvz::narrow(text)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    auto request = [&](const char* word, const BackupMessage& m, bool inquiry) {
        std::string out = std::string(word) + " " + std::to_string(m.getIdx()) + " " + escaped(m.getServer());
        if (!inquiry) out += " " + escaped(m.getMgmtClass()) + " " + escaped(m.getDescription());
        out += " [";
        for (const ZOLT_FilePart& p : m.getParts()) {
            if (&p != &m.getParts().front()) out += " ";
            if (inquiry)
                out += escaped(p.getFilename()) + "|" + escaped(p.getDescription()) + "|" +
                       escaped(p.getTargetName());
            else
                out += escaped(p.getFilename()) + ":" + kvz::format("%.0f", p.getSize());
        }
        return out + "]";
    };
    switch (frame.type) {
        case ConfigMessage::kType:
            return "config";
        case BackupMessage::kType:
            return request("backup", LibraryPeer::decode<BackupMessage>(frame), false);
        case InquireMessage::kType:
            return request("inquire", LibraryPeer::decode<InquireMessage>(frame), true);
        case DeleteMessage::kType: {
            const DeleteMessage m = LibraryPeer::decode<DeleteMessage>(frame);
            std::string out = "delete " + escaped(m.getServer()) + " [";
            for (const ZOLT_FilePart& p : m.getParts())
                out += (&p != &m.getParts().front() ? " " : "") + escaped(p.getDescription());
            return out + "]";
        }
        case PasswordMessage::kType: {
            const PasswordMessage m = LibraryPeer::decode<PasswordMessage>(frame);
            return "password " + escaped(m.getServer()) + " " + escaped(m.getNode());
        }
        case LogMessage::kType: {
            const LogMessage m = LibraryPeer::decode<LogMessage>(frame);
            return "log " + std::to_string(m.getMsgId()) + " " + escaped(m.getText());
        }
        case ErrorPMessage::kType: {
            const ErrorPMessage m = LibraryPeer::decode<ErrorPMessage>(frame);
            return "errorp " + std::to_string(m.getCode()) + " " + escaped(m.getText());
        }
        case StopMessage::kType:
            return "stop " + std::to_string(LibraryPeer::decode<StopMessage>(frame).getCode());
        case RestoreEndMessage::kType:
            return "restore-end " + escaped(LibraryPeer::decode<RestoreEndMessage>(frame).getText());
        default:
            return "type " + std::to_string(frame.type);
    }
}

inline std::vector<std::string> describeFrames(const std::vector<LibraryPeer::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(describeFrame(f));
    return out;
}

}  // namespace kvztest
