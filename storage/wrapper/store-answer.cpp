/*
 * Sorts a return code of the store into what its caller does next: go on, take an empty result,
 * give up or ask again. storeAnswer first settles the codes whose meaning depends on the call,
 * then leaves the rest to lastingCode. A code that neither of them lists comes out Transient.
 */
#include "storage/wrapper/store-answer.h"

#include "platform/vrqapi/vrqapi.h"

namespace OKR_Vorn {

bool lastingCode(StoreCall call, int code) {
    switch (code) {
        // Tested before the early return for Open, so these two end a sign-on as well.
        case VLQ_RC_SERVER_NOT_IN_OPTFILE:
        case VLQ_RC_NLS_CANT_OPEN_TXT:
            return true;
        default:
            break;
    }
    // A sign-on tries every other code again: its own tries decide.
    if (call == StoreCall::Open) return false;
    switch (code) {
        // Reached by every call but Open: VLQ_RC_AUTH_FAILURE is Lasting from QueryBegin, yet
        // Transient from Open.
        case VLQ_RC_OPTFILE_NOT_FOUND:
        case VLQ_RC_NLS_CANT_READ_HDR:
        case VLQ_RC_NLS_INVALID_TXT:
        case VLQ_RC_PASSWORD_EXPIRED:
        case VLQ_RC_UNKNOWN_NODE:
        case VLQ_RC_AUTH_FAILURE:
        case VLQ_RC_NODENAME_NOT_ALLOWED:
        case VLQ_RC_DELETE_NOT_ALLOWED:
        case VLQ_RC_NULL_ARGUMENT:
        case VLQ_RC_WRONG_VERSION:
        case VLQ_RC_INVALID_FIELD:
            return true;
        default:
            return false;
    }
}

StoreAnswer storeAnswer(StoreCall call, int code, bool first_answer) {
    if (code == VLQ_RC_OK) return StoreAnswer::Goes;
    switch (call) {
        case StoreCall::QueryAnswer:
            if (code == VLQ_RC_MORE_DATA || code == VLQ_RC_FINISHED) return StoreAnswer::Goes;
            if (code == VLQ_RC_ABORT_NO_MATCH)
                return first_answer ? StoreAnswer::NothingMatched : StoreAnswer::Transient;
            break;
        case StoreCall::ReadObject:
        case StoreCall::Read:
            if (code == VLQ_RC_MORE_DATA || code == VLQ_RC_FINISHED) return StoreAnswer::Goes;
            if (code == VLQ_RC_ABORT_NO_MATCH) return StoreAnswer::NotThere;
            break;
        case StoreCall::Delete:
            if (code == VLQ_RC_ABORT_NO_MATCH) return StoreAnswer::NotThere;
            break;
        // VLQ_RC_ABORT_NO_MATCH has no special meaning for these calls; lastingCode does not list
        // it, so it ends as Transient.
        case StoreCall::Open:
        case StoreCall::QueryBegin:
        case StoreCall::QueryEnd:
        case StoreCall::Other:
            break;
    }
    return lastingCode(call, code) ? StoreAnswer::Lasting : StoreAnswer::Transient;
}

}  // namespace OKR_Vorn
