// What the reply handlers of the job dialogue share: the dumps of the messages they receive
// and send (a password always masked), the warning for a performance record that could not
// be sent, and the requests that walk the storage servers.
//
// Everything runs on the job's thread; nothing here keeps state. A send that fails throws
// OKR_MessageStreamException to the caller.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/msg/file-part.h"
#include "framework/msg/message-block.h"
#include "service/core/fileinfo.h"

namespace kestel {

class Para;

// Level of the message dumps and of the decision lines.
constexpr int32_t kReplyTraceLevel = 50;
constexpr int32_t kReplyDecisionLevel = 70;
// What a password is shown as in every dump and trace line.
inline constexpr std::u16string_view kMaskedPassword = u"********";

// The banner and the text of a message.
void traceMessage(OKR_Log_Context* log, std::string_view function, std::string_view className,
                  std::u16string_view text);

// The received block's dump.
void traceReceived(OKR_Log_Context* log, std::string_view function, std::string_view className,
                   OKR_MessageBlock& block);

template <class M>
concept HasPassword = requires(M m) {
    m.setPassword(std::u16string());
};

// The dump of a message, its password masked (the message itself is left as it is).
template <class M>
void traceSent(OKR_Log_Context* log, std::string_view function, std::string_view className,
               const M& message) {
    if (log == nullptr || log->verbosity() < kReplyTraceLevel) return;
    M shown = message;
    if constexpr (HasPassword<M>) shown.setPassword(std::u16string(kMaskedPassword));
    shown.encode();
    traceMessage(log, function, className, shown.encodedText());
}

// Sends the message on the socket, then dumps it.
template <class M>
void sendTraced(M& message, int socket, OKR_Log_Context* log, std::string_view function,
                std::string_view className) {
    message.sendToSocket(socket);
    traceSent(log, function, className, message);
}

// ZUQ1223W through Para::warning when a performance record could not be sent (result not 0).
void perfWarning(Para& job, int32_t result);

// The session number as performance records carry it: counted from 1 (BLAPI jobs count theirs
// from 0).
int32_t perfSession(const Para& job, int32_t session);

// The list parts of the first `count` records: the position from 0, the file name, the backup id
// (its first 16 characters with shortId, as an inquiry carries it) and the restore target.
std::vector<ZOLT_FilePart> listParts(std::span<const Fileinfo> records, int32_t count, bool shortId);

// Pointers to the first `count` records of `slots`, as the agentinfo records take them.
std::vector<const Fileinfo*> pointers(std::span<const Fileinfo> slots, int32_t count);

// One RestoreMessage for the first `count` taken records of `slots` on the server, under the
// request index; the total restore size is read under the job mutex.
void sendRestoreRequest(Para& job, int socket, OKR_Log_Context* log, const char* function,
                        std::span<const Fileinfo> slots, int32_t count, const std::u16string& server,
                        int32_t index);

// An InquireMessage with every entry of the input list to the server; with no entry (or once
// the job is stopped) Para::sendStop (0) instead. True when the request went out.
bool sendInquiry(Para& job, int socket, const std::u16string& server, OKR_Log_Context* log);

// A DeleteMessage to the server: the parts (a delete job's backup ids), or none with the
// highest version to delete and the backup-id prefix (old versions). Nothing once the job is
// stopped. True when the request went out.
bool sendDeleteRequest(Para& job, int socket, const std::u16string& server, std::vector<ZOLT_FilePart> parts,
                       int32_t version, const std::u16string& prefix, OKR_Log_Context* log);

}  // namespace kestel
