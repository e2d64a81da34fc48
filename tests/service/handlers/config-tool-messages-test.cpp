// The configuration tool's message family: the kinds of every class's body in wire order, a
// round trip of every class, and the wire text of some.
#include "service/handlers/config-tool-messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/text/wide.h"

namespace {

using namespace kestel;

// The kinds of a class's body values: t text, i int, b bool, U unsigned long.
struct Signature {
    // One letter is added for each call, so the string follows the order in which fields() visits
    // the values.
    std::string kinds;
    void operator()(std::u16string&) { kinds += 't'; }
    void operator()(int32_t&) { kinds += 'i'; }
    void operator()(bool&) { kinds += 'b'; }
    void operator()(OKR_ULong&) { kinds += 'U'; }
};

// A value of its own for every field: texts with braces and characters above 0xFF.
struct Filler {
    // One counter serves all kinds, so a value depends on its field's position, and two texts that
    // changed places would be noticed.
    int n = 0;
    void operator()(std::u16string& v) {
        // Braces and colons are also the marks of the wire format, so the encoding has to keep
        // them apart from its own. The first field becomes "t0 {a:b}" followed by a line feed and
        // the two letters.
        v = u"t" + kvz::widen(std::to_string(n++)) + u" {a:b}\n\u00e4\u0141";
    }
    // The counter has already moved on when the branch is evaluated: a first field gets -1001, a
    // second one INT32_MIN.
    void operator()(int32_t& v) { v = n++ % 2 ? INT32_MIN : -1000 - n; }
    void operator()(bool& v) { v = n++ % 2 == 0; }
    // Stays above the largest int32_t, so a passage through a signed type would show. As the third
    // field of "tbU" it is 4294967293.
    void operator()(OKR_ULong& v) { v.value = 4294967295u - static_cast<uint32_t>(n++); }
};

// Every field as text, to compare two messages.
struct Collect {
    // The bar after each value keeps the borders visible: "ab", "c" and "a", "bc" would otherwise
    // collect to the same text.
    std::u16string all;
    void operator()(std::u16string& v) { all += v + u"|"; }
    void operator()(int32_t& v) { all += kvz::widen(std::to_string(v)) + u"|"; }
    void operator()(bool& v) { all += v ? u"T|" : u"F|"; }
    void operator()(OKR_ULong& v) { all += kvz::widen(std::to_string(v.value)) + u"|"; }
};

// The function hides the message class, so that cases for different classes fit into one vector.
struct ClassCase {
    int32_t type;
    std::string kinds;
    std::function<void(int32_t&, std::string&, bool&)> check;  // type, kinds, round trip kept
};

// M needs a default constructor, kType and a fields() template that accepts each of the three
// visitors above.
template <class M>
ClassCase classCase(std::string kinds) {
    // The steps depend on their order: the fields are filled before encode() builds the text, and
    // the second message gets nothing but that text before decode().
    return {M::kType, std::move(kinds), [](int32_t& type, std::string& signature, bool& kept) {
                M m;
                type = m.header().getType();
                Signature s;
                m.fields(s);
                signature = s.kinds;
                Filler f;
                m.fields(f);
                m.encode();
                M back;
                // The message's own text: a class with a field named text hides the base's accessor.
                back.setReceivedText(static_cast<OKR_Message&>(m).getText());
                back.decode();
                Collect a, b;
                m.fields(a);
                back.fields(b);
                // Together with the caller's comparison of the header's type, this also ties kType
                // to the number in the table.
                kept = a.all == b.all && back.header().getType() == M::kType;
            }};
}

// Cases and types are matched by index, so a new message class needs an entry at the same position
// in both lists.
TEST(ConfigToolMessages, EveryClassHasItsTypeAndBodyAndSurvivesTheWire) {
    const std::vector<ClassCase> cases = {
        classCase<Cfg_Init_Message>("tittttti"),
        classCase<Cfg_ReadDir_Message>("t"),
        classCase<Cfg_ReadDirResult_Message>("tt"),
        classCase<Cfg_GetFile_Message>("t"),
        classCase<Cfg_PutFile_Message>("tt"),
        classCase<Cfg_GetMCs_Message>("tttt"),
        classCase<Cfg_GetMCsResult_Message>("tt"),
        classCase<Cfg_PutFileResult_Message>("i"),
        classCase<Cfg_VORNinit_Message>("tttt"),
        classCase<Cfg_VORNinitResult_Message>("it"),
        classCase<Cfg_InitOk_Message>("ii"),
        classCase<Cfg_GetDirList_Message>("t"),
        classCase<Cfg_GetDirListResult_Message>("tt"),
        classCase<Cfg_GetDriveList_Message>(""),
        classCase<Cfg_GetDriveListResult_Message>("t"),
        classCase<Cfg_ExistsFile_Message>("t"),
        classCase<Cfg_ExistsFileResult_Message>("tb"),
        classCase<Cfg_CheckHostName_Message>("t"),
        classCase<Cfg_CheckHostNameResult_Message>("tb"),
        classCase<Cfg_Search_Message>("tt"),
        classCase<Cfg_SearchResult_Message>("tt"),
        classCase<Cfg_GetFileResult_Message>("ttb"),
        classCase<Cfg_ExistsFileSize_Message>("t"),
        classCase<Cfg_ExistsFileSizeResult_Message>("tbU"),
        classCase<SendInfo_Message>("ttti"),
    };
    // Written as plain numbers and not taken from kType, so that changing a class's type fails
    // here instead of passing unnoticed.
    const std::vector<int32_t> types = {1001, 1003, 1005, 1007, 1011, 1013, 1015, 1017, 1019,
                                        1021, 1023, 1025, 1027, 1029, 1031, 1033, 1035, 1037,
                                        1039, 1041, 1043, 1045, 1047, 1049, 1081};
    // Has to stop the test, because the loop below indexes types by the length of cases.
    ASSERT_EQ(cases.size(), types.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        int32_t type = 0;
        std::string kinds;
        bool kept = false;
        cases[i].check(type, kinds, kept);
        EXPECT_EQ(type, types[i]);
        EXPECT_EQ(kinds, cases[i].kinds) << type;
        EXPECT_TRUE(kept) << type;
    }
}

TEST(ConfigToolMessages, WireTexts) {
    // The setters are called in another order than the wire's, which is U, Z, S, N: the position
    // of a value comes from fields(), not from the calls.
    Cfg_GetMCs_Message mcs;
    mcs.setServerName(u"S");
    mcs.setZuqFileName(u"Z");
    mcs.setUtlFileName(u"U");
    mcs.setNodeName(u"N");
    Cfg_InitOk_Message initOk;
    initOk.setPerfMonPort(5000);
    initOk.setAliveInterval(60);
    Cfg_ExistsFileSizeResult_Message size;
    size.setPath(u"/p");
    size.setExists(true);
    // One more than the largest int32_t; it must appear as a positive ulong.
    size.setSize(2147483648u);
    Cfg_GetDriveList_Message drives;
    // The head stops just before the type number and the info part goes on right behind it, so
    // each case only puts its own number between them, as in :type{:int{1023}}.
    const std::u16string head = u":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{";
    const std::u16string info = u"}}:subtype{:int{0}}}:pinfo{:version{:int{1}}:pid{:int{0}}:jid{:int{0}}}";
    // The pointers refer to the local messages above. In the expected bodies each text is followed
    // by :tend{}, the other kinds are not, and a message without fields still has its body's
    // version.
    const std::vector<std::pair<OKR_Message*, std::u16string>> cases = {
        {&mcs, head + u"1013" + info +
                   u":body{:version{:int{1}}:text{U}:tend{}:text{Z}:tend{}:text{S}:tend{}:text{N}:tend{}}}"},
        {&initOk, head + u"1023" + info + u":body{:version{:int{1}}:int{5000}:int{60}}}"},
        {&size,
         head + u"1049" + info + u":body{:version{:int{1}}:text{/p}:tend{}:bool{true}:ulong{2147483648}}}"},
        {&drives, head + u"1029" + info + u":body{:version{:int{1}}}}"},
    };
    for (const auto& [m, text] : cases) {
        // The text is built here from the current fields, so this must come before getText().
        m->encode();
        EXPECT_EQ(m->getText(), text);
    }
}

}  // namespace
