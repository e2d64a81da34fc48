// The requests that open a job's work once the library has reported Config_OK: the first
// BackupMessage of every backup session (BACKINT and BLAPI) and the InquireMessage of a restore.
// The reply handlers reuse the session step for the next request of a running session.
//
// Every request goes out on `socket`, the job's connection; a failed send throws
// OKR_MessageStreamException to the caller. Nothing goes out once the job's StopMessage has been
// sent. All run on the job's thread; the Para operations they call take the job mutex themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/msg/message.h"
#include "framework/msg/request-messages.h"
#include "service/core/fileinfo.h"
#include "service/handlers/reply-support.h"

namespace kestel {

class Para;

// What one session step did.
enum class SessionRequest {
    Sent,         // a BackupMessage went out; the running-session count grew by 1
    NothingLeft,  // no object waits (or the job is stopping): nothing sent
    NoServer,     // objects wait but no server and class were free: they wait again, nothing sent
};

// One BackupMessage (BACKINT) for library session `session` (counted from 1): up to
// Para::getMultiplexedFiles waiting objects, a server and class from Para::getServerAndMgmtclass,
// and the description and index of request `index`. Index -1 takes the stream index, which then
// grows by 1 once the message is sent; another index is kept as given (a repeated request).
// Sends the session's agentinfo start record (ZUQ1223W when that fails).
SessionRequest sendBackupRequest(Para& job, int socket, int32_t session, int32_t index);

// The BackupMessage of the first `count` objects of `slots` on the server and class, with the
// description and the request index.
BackupMessage makeBackupRequest(Para& job, const std::vector<Fileinfo>& slots, int32_t count,
                                const std::u16string& description, const std::u16string& server,
                                const std::u16string& mgmtclass, int32_t requestIndex);

// Opens the BACKINT backup's parallel sessions (1 .. Para::getParallelSessions), each with its
// first request; stops the job (Para::sendStop(0)) when the first session gets none. Returns 0.
int32_t dobackup(Para& job, int socket);
// The BLAPI backup's one request: the job's one object under session 0, the first server with a
// free session and that server's next class; stops the job when there is no object. Returns 0.
int32_t dormanbackup(Para& job, int socket);
// The InquireMessage for the job's restore entries (index -1, the stream index stays), to the
// first usable server, taken whole; stops the job when there is no entry. Returns 0.
int32_t dorestore(Para& job, int socket);

// At verbosity 50 and above: the banner of 30 "=" and the class name, then "Message block:" and
// the message's encoded text, into `log`.
void dumpMessageBlock(OKR_Log_Context* log, const char* function, const char* className,
                      const std::u16string& text);
// The same for a message that has been sent: encoded again with every password field shown as
// "********" (the message keeps the mask).
template <class M>
void dumpSentMessage(OKR_Log_Context* log, const char* function, const char* className, M& message) {
    if (log == nullptr || log->verbosity() < kReplyTraceLevel) return;
    if constexpr (requires { message.setPassword(std::u16string()); }) {
        if (!message.getPassword().empty()) message.setPassword(u"********");
    }
    if constexpr (requires { message.setLogserverpasswd(std::u16string()); }) {
        if (!message.getLogserverpasswd().empty()) message.setLogserverpasswd(u"********");
    }
    message.encode();
    dumpMessageBlock(log, function, className, std::u16string(message.encodedText()));
}

}  // namespace kestel
