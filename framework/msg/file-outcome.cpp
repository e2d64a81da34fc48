/*
 * Sorts failures into kinds with stateless switches, from an errno value, a message number or a
 * reply's mark.
 */
#include "framework/msg/file-outcome.h"

#include <cerrno>

namespace kvz::outcome {

bool transientTargetError(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both macros have one value, a second case label for it would not compile, hence
        // the guard.
        case EWOULDBLOCK:
#endif
        case EINTR:
        case EBUSY:
        case ETIMEDOUT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case 0:  // a short write that sets no error
            return true;
        default:
            return false;
    }
}

bool lastingEntryFailure(int32_t messageNumber) {
    return messageNumber == 14 || messageNumber == 15 || messageNumber == 16;
}

Fate fateOf(int32_t mark, bool named) {
    switch (mark) {
        case kObjectGivenUp:
            return named ? Fate::GivenUp : Fate::Uncounted;
        case kObjectFinished:
            return named ? Fate::Finished : Fate::Uncounted;
        case kObjectAtFault:
            return named ? Fate::Counted : Fate::Uncounted;
        case kObjectUncounted:
            return Fate::Uncounted;
        // kPlainFailure and unknown marks land here, so the record is tried again with a try
        // counted, whether named or not.
        default:
            return Fate::Counted;
    }
}

}  // namespace kvz::outcome
