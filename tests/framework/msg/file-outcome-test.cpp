// The per-file outcome rule: which restore target errors are transient, which backup messages tell
// a lasting fault of the entry, and each record's fate under every mark of a failure reply.
#include "framework/msg/file-outcome.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace kvz::outcome;

TEST(FileOutcome, OnlyTheAllowListOfTargetErrorsIsRetried) {
    for (int code : {ENOSPC, EDQUOT, EIO, EAGAIN, EINTR, EBUSY, ETIMEDOUT, ENOMEM, EMFILE, ENFILE, 0})
        EXPECT_TRUE(transientTargetError(code)) << code;
    // A FIFO or socket without a reader, a running program, a folder, a missing or unwritable
    // folder, a name too long, a file too large, a read-only file system: lasting.
    for (int code : {ENXIO, ETXTBSY, EISDIR, ENOTDIR, ENOENT, EACCES, EPERM, EROFS, ENAMETOOLONG, ELOOP,
                     EINVAL, EFBIG, ENODEV, EEXIST, EOPNOTSUPP})
        EXPECT_FALSE(transientTargetError(code)) << code;
}

TEST(FileOutcome, AnEntryMissingUnreadableOrNotAFileIsALastingFault) {
    for (int32_t number : {14, 15, 16}) EXPECT_TRUE(lastingEntryFailure(number)) << number;
    // A memory block that cannot be had, a read error, a storage failure: not the entry's own.
    for (int32_t number : {205, 207, 208, 213, 0}) EXPECT_FALSE(lastingEntryFailure(number)) << number;
}

TEST(FileOutcome, EachMarkDecidesTheNamedFileAndItsPartners) {
    struct Case {
        int32_t mark;
        Fate named;
        Fate partner;
    };
    const Case cases[] = {
        {kPlainFailure, Fate::Counted, Fate::Counted},
        {kObjectGivenUp, Fate::GivenUp, Fate::Uncounted},
        {kObjectFinished, Fate::Finished, Fate::Uncounted},
        {kObjectAtFault, Fate::Counted, Fate::Uncounted},
        {kObjectUncounted, Fate::Uncounted, Fate::Uncounted},
        {99, Fate::Counted, Fate::Counted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        EXPECT_EQ(fateOf(c.mark, true), c.named);
        EXPECT_EQ(fateOf(c.mark, false), c.partner);
    }
}

}  // namespace
