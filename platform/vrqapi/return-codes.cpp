/*
 * Translates numeric return codes into a severity letter, a text or a complete message, all taken
 * from one constant table. The three public functions share a single lookup and differ in how they
 * treat an unknown code: a null pointer, the letter E, or a message that quotes the code.
 */
#include "platform/vrqapi/return-codes.h"

#include <cstdio>
#include <cstdlib>

#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

// An entry owns nothing: its text points to a string literal, which lives as long as the program.
struct RcEntry {
    int16_t rc;
    char severity;
    const char* text;
};

// The order of entries does not matter to the lookup, but a code listed twice would answer with
// its first entry. A text may have up to 150 characters: the message buffer holds 160, of which
// the prefix takes nine and the terminator one.
constexpr RcEntry kTable[] = {
    {VLQ_RC_OK, 'I', "The operation completed successfully."},
    {VLQ_RC_ABORT_NO_MATCH, 'W', "No objects on the server match the query."},
    {VLQ_RC_TCPIP_FAILURE, 'E', "The connection to the server was lost."},
    {VLQ_RC_PASSWORD_EXPIRED, 'E', "The password of the node has expired and must be updated."},
    {VLQ_RC_UNKNOWN_NODE, 'E', "The node name is not known by the server."},
    {VLQ_RC_NO_MEMORY, 'E', "Not enough memory to complete the operation."},
    {VLQ_RC_FINISHED, 'I', "The operation is finished; no more data."},
    {VLQ_RC_FS_NOT_REGISTERED, 'E', "The file space is not registered."},
    {VLQ_RC_AUTH_FAILURE, 'E', "Authentication failure: the password is not correct."},
    {VLQ_RC_SEND_REFUSED, 'E', "The server stopped accepting data of this transaction."},
    {VLQ_RC_OPTFILE_NOT_FOUND, 'E', "The option file cannot be found or read."},
    {VLQ_RC_SERVER_NOT_IN_OPTFILE, 'E', "The server is not named in the option file."},
    {VLQ_RC_INVALID_OPTION, 'E', "An option or option-file keyword is not valid."},
    {VLQ_RC_NLS_CANT_OPEN_TXT, 'E', "The message text file cannot be opened."},
    {VLQ_RC_NLS_CANT_READ_HDR, 'E', "The message text file cannot be read."},
    {VLQ_RC_NLS_INVALID_TXT, 'E', "The message text file is not valid."},
    {VLQ_RC_NULL_ARGUMENT, 'E', "A required argument is null."},
    {VLQ_RC_NULL_BUFFER, 'E', "The buffer argument is null."},
    {VLQ_RC_INVALID_HANDLE, 'E', "The session handle is not valid."},
    {VLQ_RC_INVALID_RC, 'E', "The return code is not known."},
    {VLQ_RC_MC_NOT_FOUND, 'E', "The management class does not exist."},
    {VLQ_RC_NODENAME_NOT_ALLOWED, 'E', "A node name is not allowed with generated passwords."},
    {VLQ_RC_INVALID_CALL_SEQUENCE, 'E', "The call is not allowed in the current state of the session."},
    {VLQ_RC_FS_ALREADY_REGED, 'W', "The file space is already registered."},
    {VLQ_RC_WRONG_VERSION, 'E', "The structure version of a record is not supported."},
    {VLQ_RC_NO_COPY_GROUP, 'E', "The management class has no copy group for this kind of object."},
    {VLQ_RC_INVALID_FIELD, 'E', "An argument or record field is not valid."},
    {VLQ_RC_BUFFER_TOO_SMALL, 'E', "The data buffer is too small."},
    {VLQ_RC_TXN_OBJECT_LIMIT, 'E', "The transaction holds the most objects allowed."},
    {VLQ_RC_DELETE_NOT_ALLOWED, 'E', "The node is not allowed to delete archive objects."},
    {VLQ_RC_MORE_DATA, 'I', "More data follows."},
    {VLQ_RC_CHECK_REASON_CODE, 'E', "The transaction was aborted; see the reason code."},
    {VLQ_RC_STORE_ERROR, 'E', "The store's catalog or data files failed."},
    {VLQ_RC_STORE_FULL, 'E', "The store's disk is full."},
    {VLQ_RC_STORE_NOT_FOUND, 'E', "The store directory does not exist or holds no catalog."},
};

// Scans the table from the start and returns a pointer into it, which stays valid and must not be
// freed.
const RcEntry* find(int16_t rc) {
    for (const auto& e : kTable)
        if (e.rc == rc) return &e;
    return nullptr;
}

}  // namespace

const char* rcText(int16_t rc) {
    const RcEntry* e = find(rc);
    return e ? e->text : nullptr;
}

// An unknown code gets the same letter here as in rcMessage.
char rcSeverity(int16_t rc) {
    const RcEntry* e = find(rc);
    return e ? e->severity : 'E';
}

std::string rcMessage(int16_t rc) {
    char buf[160];
    const RcEntry* e = find(rc);
    // The code is widened before abs, so -32768 does not overflow. The sign is dropped and the
    // remainder keeps four digits: -50 becomes 0050, and 12345 becomes 2345. For an unknown code
    // the text still shows the full signed value.
    int number = std::abs(static_cast<int>(rc)) % 10000;
    if (e)
        std::snprintf(buf, sizeof buf, "QPT%04d%c %s", number, e->severity, e->text);
    else
        std::snprintf(buf, sizeof buf, "QPT%04dE Return code %d is not known.", number, static_cast<int>(rc));
    // The return type copies the local buffer into a string, so nothing refers to buf afterwards.
    return buf;
}

}  // namespace vrq
