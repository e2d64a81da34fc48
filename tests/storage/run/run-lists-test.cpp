// The inquired list: its order and which entry a newer one of the same backup id hides.
#include "storage/run/run-lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/text/wide.h"

namespace {

// Runs InquireList::shadowed over a table of small lists. The descriptions below differ from
// kPlain in one part each: the digits after "#", a copy mark, or the last minute digit before the
// server's name. Each case inserts its entries, keeps the pointers that insert returns, and then
// asks for every list position whether a newer entry hides it.
constexpr char16_t kPlain[] = u"SAP___B412152200_SRV1@MC#020000 00000";
constexpr char16_t kLater[] = u"SAP___B412152200_SRV1@MC#100000 00000";
constexpr char16_t kCopy[] = u"SAP___B412152200_SRV1@MC#020000 2.COPY 00000";
constexpr char16_t kOlderMinute[] = u"SAP___B412152159_SRV1@MC#590000 00000";

struct Entry {
    const char16_t* name;
    const char16_t* description;
    // Goes into the low half of the object id and decides which entry is newer: in the third case
    // object 8 hides object 5 although its description is the smaller one.
    uint32_t objectId;
    const char16_t* server = u"SRV1";
};

struct ShadowCase {
    const char* what;
    std::vector<Entry> entries;
    std::vector<bool> shadowed;  // in insertion order
};

TEST(InquireList, OfOneBackupIdOnlyTheNewestStoredEntryCounts) {
    const std::vector<ShadowCase> cases = {
        {"one entry", {{u"/g", kPlain, 5}}, {false}},
        {"same description, stored twice", {{u"/g", kPlain, 5}, {u"/g", kPlain, 8}}, {true, false}},
        {"stored later with the smaller description",
         {{u"/g", kLater, 5}, {u"/g", kPlain, 8}},
         {true, false}},
        {"a copy is another object", {{u"/g", kPlain, 5}, {u"/g", kCopy, 8}}, {false, false}},
        {"another minute is another backup", {{u"/g", kOlderMinute, 9}, {u"/g", kPlain, 5}}, {false, false}},
        {"another file", {{u"/g", kPlain, 5}, {u"/h", kPlain, 8}}, {false, false}},
        {"another server", {{u"/g", kPlain, 5}, {u"/g", kPlain, 8, u"SRV2"}}, {false, false}},
    };
    for (const ShadowCase& c : cases) {
        SCOPED_TRACE(c.what);
        InquireList list;
        std::vector<const OKR_Object_Description*> inserted;
        for (const Entry& e : c.entries) {
            inserted.push_back(list.insert(
                std::make_unique<OKR_Object_Description>(dsStruct64_t{0, 1}, u"MC", e.name, e.name,
                                                         e.description, dsStruct64_t{0, e.objectId},
                                                         OKR_Object_Description::RestoreOrder{}),
                e.server));
        }
        for (size_t i = 0; i < list.size(); ++i) {
            // The list sorts its entries, so position i is traced back to its insertion index
            // through the element's address. The search has no end of its own and relies on each
            // element being one of those inserted.
            size_t at = 0;
            while (inserted[at] != &list.at(i)) ++at;
            EXPECT_EQ(list.shadowed(i), c.shadowed[at]) << "entry " << at;
        }
    }
}

}  // namespace
