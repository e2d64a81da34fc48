// What an entry of a request can carry into a query: the stub's name at the storage API's limit,
// for a BACKINT caller (the device prefix in front) and a library caller.
#include "storage/run/request-limits.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/msg/file-part.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

ZOLT_FilePart part(size_t length) {
    ZOLT_FilePart p;
    p.setFilename(kvz::widen("/" + std::string(length - 1, 'n')));
    p.setDescription(u"BID0000000000001");
    return p;
}

TEST(RequestLimits, AStubNameBeyondTheStorageApisLowLevelNameIsRefused) {
    struct Case {
        size_t length;
        bool backint;
        bool refused;
    };
    const size_t prefix = 4;  // the device prefix of a BACKINT stub
    const Case cases[] = {
        {VLQ_MAX_LL_LENGTH - prefix, true, false},
        {VLQ_MAX_LL_LENGTH - prefix + 1, true, true},
        {333, true, true},
        {VLQ_MAX_LL_LENGTH, false, false},
        {VLQ_MAX_LL_LENGTH + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.backint ? " backint" : " library"));
        const auto refusal = queryRefusal(part(c.length), c.backint);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->find(std::to_string(c.length) + " bytes"), std::string::npos) << *refusal;
        }
    }
    ZOLT_FilePart all;  // no name: every stub of the id
    EXPECT_FALSE(queryRefusal(all, true));
}

// The limit counts the bytes of the stored form (kvz::toMultibyte): a unit above 0xFF takes its
// UTF-8 bytes, so a name of fewer units than the limit may be beyond it; a unit up to 0xFF (a byte
// of a file name read from a list) is one byte.
TEST(RequestLimits, TheLimitCountsTheStoredBytesNotTheUnits) {
    struct Case {
        std::u16string name;
        size_t bytes;
        bool refused;
    };
    const size_t room = VLQ_MAX_LL_LENGTH - 4;  // behind the device prefix
    const Case cases[] = {
        {u"/" + std::u16string(room - 1, u'n'), room, false},
        {u"/" + std::u16string(room, u'n'), room + 1, true},
        {u"/" + std::u16string(room - 1, u'\u00e9'), room, false},
        {u"/" + std::u16string(room / 3 - 1, u'\u4e2d'), room - 2, false},  // 3 bytes each
        {u"/" + std::u16string(room / 3, u'\u4e2d'), room + 1, true},       // 85 units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(kvz::toMultibyte(c.name).size(), c.bytes);
        EXPECT_EQ(storedNameRefusal(c.name, true).has_value(), c.refused);
        ZOLT_FilePart p;
        p.setFilename(c.name);
        EXPECT_EQ(queryRefusal(p, true).has_value(), c.refused);
    }
}

}  // namespace
