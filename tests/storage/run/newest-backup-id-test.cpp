// The greatest backup id of a prefix among the data objects a store holds for the session's node.
#include "storage/run/newest-backup-id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "framework/text/wide.h"
#include "tests/support/stored-objects.h"
#include "tests/support/temp-store.h"

namespace {

using kvztest::TempStore;

// One object of `node` in file space `fs`, named as the send stage names the objects there.
struct Stored {
    const char* fs;
    const char16_t* description;
    const char16_t* node = u"NODE1";
};

void store(const TempStore& at, const Stored& object) {
    const std::u16string description = object.description;
    const std::u16string name = std::string(object.fs) == "kvzmux"
                                    ? u"\\" + description.substr(0, 16) + u"_0"
                                    : u"\\\\.\\d\\" + description.substr(0, 16);
    ASSERT_TRUE(kvztest::storeEmptyObject(at.description(object.node), object.fs, name, description));
}

constexpr const char16_t* kTail = u"_SRV1@DEFAULT#000000 00000";

std::u16string described(const char16_t* id) {
    return std::u16string(id) + kTail;
}

TEST(NewestBackupId, TheGreatestIdOfThePrefixAmongTheNodesDataObjects) {
    struct Case {
        const char* name;
        std::vector<std::u16string> mux;  // descriptions of NODE1's data objects
        std::vector<Stored> others;       // objects that do not count
        const char16_t* lead;
        std::optional<std::u16string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", {}, {}, u"SAP___", std::nullopt},
        {"the greatest, not the last stored",
         {described(u"SAP___B403041020"), described(u"SAP___B403041207"), described(u"SAP___B403041115")},
         {},
         u"SAP___",
         u"SAP___B403041207"},
        {"another prefix's, a longer prefix's, another shape, a stub and another node's do not count",
         {described(u"SAP___B403041020"), described(u"SAQ___B403042359"),
          std::u16string(u"SAP___XB403042359") + kTail, described(u"SAP___XB40304235"),
          std::u16string(u"SAP___B4030423591") + kTail},
         {{"kvz", u"SAP___B403042358_SRV1@DEFAULT#000000 00000"},
          {"kvzmux", u"SAP___B403042357_SRV1@DEFAULT#000000 00000", u"NODE2"}},
         u"SAP___",
         u"SAP___B403041020"},
        {"a short prefix with its blanks",
         {described(u"AB    B403041020"), described(u"ABC   B403042300")},
         {},
         u"AB    ",
         u"AB    B403041020"},
        {"a prefix of eight characters",
         {std::u16string(u"LONGPREFB403041020") + kTail, std::u16string(u"LONGPREFB403041021") + kTail},
         {},
         u"LONGPREF",
         u"LONGPREFB403041021"},
        {"a pattern character in the prefix matches itself only",
         {described(u"SA*___B403041020"), described(u"SAP___B403042000")},
         {},
         u"SA*___",
         u"SA*___B403041020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore at;
        at.add_node("NODE2", TempStore::kPassword);
        for (const std::u16string& description : c.mux) store(at, {"kvzmux", description.c_str()});
        for (const Stored& object : c.others) store(at, object);
        ASSERT_FALSE(HasFailure());
        OKR_Vorn::Session session(at.description());
        session.set_filespace("kvz");
        const std::u16string lead = c.lead;
        EXPECT_EQ(newestStoredBackupId(session, lead, lead.size() + 10), c.expected);
        EXPECT_EQ(session.filespace(), "kvz");
    }
}

// Asked of a file space and names of its own (the earlier engine's objects below "\\oracle"): the
// greatest id of the prefix among them; objects of another path or file space do not count.
TEST(NewestBackupId, TheGreatestIdAmongTheObjectsOfAGivenPlace) {
    TempStore at;
    for (const auto& [fs, hl, id] : {std::tuple{"sapdba", u"\\oracle", u"SAP___B403041020"},
                                     {"sapdba", u"\\oracle", u"SAP___B403041115"},
                                     {"sapdba", u"\\other", u"SAP___B403042300"},
                                     {"zuqmux", u"\\oracle", u"SAP___B403042301"},
                                     {"kvzmux", u"", u"SAP___B403042302"}})
        ASSERT_TRUE(kvztest::storeEmptyObject(at.description(), fs, u"/d/f", described(id), hl));
    OKR_Vorn::Session session(at.description());
    session.set_filespace("kvz");
    EXPECT_EQ(newestStoredBackupId(session, "sapdba", u"\\oracle", u"*", u"SAP___", 16),
              std::optional<std::u16string>(u"SAP___B403041115"));
    EXPECT_EQ(newestStoredBackupId(session, "sapdba", u"\\oracle", u"*", u"SAQ___", 16), std::nullopt);
    EXPECT_EQ(session.filespace(), "kvz");
}

// What every hand-out's server check asks: the greatest id of both programs' objects, the
// service's data objects and the earlier engine's objects, whichever of them holds it.
TEST(NewestBackupId, TheServerCheckAsksBothProgramsObjects) {
    struct Case {
        const char* name;
        const char16_t* service;  // the id of the service's data object, or none
        const char16_t* earlier;  // the id of the earlier engine's object, or none
        std::optional<std::u16string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", nullptr, nullptr, std::nullopt},
        {"the service's alone", u"SAP___B403041020", nullptr, u"SAP___B403041020"},
        {"the earlier engine's alone", nullptr, u"SAP___B403041020", u"SAP___B403041020"},
        {"the earlier engine's newer", u"SAP___B403041020", u"SAP___B403041115", u"SAP___B403041115"},
        {"the service's newer", u"SAP___B403041116", u"SAP___B403041115", u"SAP___B403041116"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore at;
        if (c.service) store(at, {"kvzmux", described(c.service).c_str()});
        if (c.earlier) {
            ASSERT_TRUE(kvztest::storeEmptyObject(at.description(), kEarlierEngineFilespace, u"/d/f",
                                                  described(c.earlier), u"\\oracle"));
        }
        // Objects elsewhere do not count.
        ASSERT_TRUE(kvztest::storeEmptyObject(at.description(), "sapdba", u"/d/f",
                                              described(u"SAP___B403042300"), u"\\other"));
        OKR_Vorn::Session session(at.description());
        session.set_filespace("kvz");
        EXPECT_EQ(newestBackupIdOfPrefix(session, u"SAP___", 16), c.expected);
        EXPECT_EQ(session.filespace(), "kvz");
    }
}

// A refusal of the query passes on as the server's code; the session's file space is kept.
TEST(NewestBackupId, ARefusalThrows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempStore at;
    store(at, {"kvzmux", u"SAP___B403041020_SRV1@DEFAULT#000000 00000"});
    // "Nothing matched" after an answer came is a broken query, never its end: the newest id may follow.
    for (const char* faults :
         {"vlqBeginQuery:1:2900", "vlqGetNextQObj:1:157", "vlqEndQuery:1:-50", "vlqGetNextQObj:2:2"}) {
        SCOPED_TRACE(faults);
        setenv("VRQ_FAULTS", faults, 1);
        auto scenario = [&] {
            OKR_Vorn::Session session(at.description());
            session.set_filespace("kvz");
            bool thrown = false;
            try {
                newestStoredBackupId(session, u"SAP___", 16);
            } catch (const OKR_Vorn::Exception&) {
                thrown = true;
            }
            std::exit(thrown && session.filespace() == "kvz" ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

}  // namespace
