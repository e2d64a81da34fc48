// What an entry of a request can carry into a query: the stub's name, as the stub builders make it,
// at the storage API's limit, for a BACKINT caller (the device prefix in front) and a library
// caller ("\" in front).
#include "storage/run/request-limits.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/msg/file-part.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "tests/support/name-bytes.h"

namespace {

ZOLT_FilePart part(const std::u16string& name) {
    ZOLT_FilePart p;
    p.setFilename(name);
    p.setDescription(u"BID0000000000001");
    return p;
}

// A name of `length` bytes: "/" and the bytes of `fill` repeated, cut to the length.
std::string nameOf(size_t length, const std::string& fill = "n") {
    std::string name = "/";
    while (name.size() < length) name += fill;
    name.resize(length);
    return name;
}

TEST(RequestLimits, StubNamesAreMadeInOnePlace) {
    EXPECT_EQ(stubName(u"/d/x", StubCaller::Backint), u"\\\\.\\/d/x");
    EXPECT_EQ(stubName(u"db.full", StubCaller::Library), u"\\db.full");
    for (const std::string& name : kvztest::kNameBytes) {
        const std::u16string w = kvz::fromMultibyte(name);
        EXPECT_EQ(kvz::toMultibyte(stubName(w, StubCaller::Backint)), "\\\\.\\" + name);
        EXPECT_EQ(kvz::toMultibyte(stubName(w, StubCaller::Library)), "\\" + name);
    }
}

// The limit counts the bytes of the stored name (prefix and name, kvz::toMultibyte: a unit above
// 0xFF takes its UTF-8 bytes): 255 and 256 bytes are carried, 257 refused, so a BACKINT caller's
// names of 251, 252 and 253 bytes and a library caller's of 254, 255 and 256.
TEST(RequestLimits, TheStoredNameIsCountedAtTheStorageApisLimit) {
    struct Case {
        size_t stored;
        StubCaller caller;
        std::string fill;
    };
    const Case cases[] = {
        {255, StubCaller::Backint, "n"},
        {256, StubCaller::Backint, "n"},
        {257, StubCaller::Backint, "n"},
        {255, StubCaller::Library, "n"},
        {256, StubCaller::Library, "n"},
        {257, StubCaller::Library, "n"},
        {256, StubCaller::Backint, "\xE2\x82\xAC"},  // 84 units, 252 bytes of name
        {257, StubCaller::Backint, "\xC3\xA9"},      // a cut sequence at the end: bytes all the same
        {257, StubCaller::Library, "\xF0\x9F\x98\x80"},
        {333, StubCaller::Backint, "n"},
    };
    ASSERT_EQ(VLQ_MAX_LL_LENGTH, 256);
    for (const Case& c : cases) {
        const bool backint = c.caller == StubCaller::Backint;
        const size_t prefix = backint ? 4 : 1;
        const std::string name = nameOf(c.stored - prefix, c.fill);
        SCOPED_TRACE(std::to_string(name.size()) + (backint ? " backint" : " library"));
        const std::u16string wide = kvz::fromMultibyte(name);
        ASSERT_EQ(kvz::toMultibyte(stubName(wide, c.caller)).size(), c.stored);
        const auto refusal = storedNameRefusal(wide, c.caller);
        EXPECT_EQ(refusal.has_value(), c.stored > 256);
        if (refusal) {
            EXPECT_NE(refusal->find("its name is " + std::to_string(c.stored - prefix) +
                                    " bytes long, beyond the " + std::to_string(256 - prefix) + " "),
                      std::string::npos)
                << *refusal;
        }
        // A query asks for the same stored name: datamover's entry by the file, a library run's
        // by the stored object.
        const std::u16string asked = backint ? wide : stubName(wide, c.caller);
        EXPECT_EQ(queryRefusal(part(asked), backint).has_value(), c.stored > 256);
    }
    ZOLT_FilePart all;  // no name: every stub of the id
    EXPECT_FALSE(queryRefusal(all, true));
    EXPECT_FALSE(queryRefusal(all, false));
}

}  // namespace
