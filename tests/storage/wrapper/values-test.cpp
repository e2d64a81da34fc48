// The wrapper's values that need no server: file-space checks, object names, object
// attributes, the session description, the severity mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "framework/text/wide.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/object-name.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/vorn-log.h"
#include "tests/support/log-capture.h"

namespace {

using kvztest::LogCapture;

using OKR_Vorn::Filespace;

// One row of the check: the test makes strings of these lengths, and failure is the exact
// assertion text expected.
struct FilespaceCase {
    std::size_t name_len, type_len, info_len;
    const char* failure;  // nullptr: accepted
};

TEST(FilespaceTest, LengthChecksInOrder) {
    // Name is checked before type and type before info, so three empty values report the name
    // alone. The upper limits are exclusive: 1023, 31 and 499 characters pass, 1024, 32 and 500 do
    // not.
    const FilespaceCase cases[] = {
        {6, 6, 2, nullptr},
        {0, 6, 2, "(name().length() > 0) not satisfied."},
        {0, 0, 0, "(name().length() > 0) not satisfied."},
        {6, 0, 2, "(type().length() > 0) not satisfied."},
        {6, 6, 0, "(info().length() > 0) not satisfied."},
        {1023, 31, 499, nullptr},
        {1024, 6, 2, "(name().length() < VLQ_MAX_FSNAME_LENGTH) not satisfied."},
        {6, 32, 2, "(type().length() < VLQ_MAX_FSTYPE_LENGTH) not satisfied."},
        {6, 6, 500, "(info().length() < VLQ_MAX_FSINFO_LENGTH) not satisfied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.name_len) + "/" + std::to_string(c.type_len) + "/" +
                     std::to_string(c.info_len));
        // A new capture in each pass, so the count of internal errors starts at none for every
        // row.
        LogCapture log(50);
        // Each field has its own letter, so two fields of equal length cannot be mixed up
        // unnoticed.
        const std::string name(c.name_len, 'n'), type(c.type_len, 't'), info(c.info_len, 'i');
        if (!c.failure) {
            Filespace fs(name, type, info);
            EXPECT_EQ(fs.name(), name);
            EXPECT_EQ(fs.type(), type);
            EXPECT_EQ(fs.info(), info);
            EXPECT_EQ(log.count_number(301), 0);
            continue;
        }
        // Caught by hand because the text has to be compared too; the failure line is reached only
        // if the constructor accepts the values.
        try {
            Filespace fs(name, type, info);
            ADD_FAILURE() << "accepted";
        } catch (const OKR_AssertionText& e) {
            EXPECT_STREQ(e.c_str(), c.failure);
        }
        // The same text is logged as an internal error first.
        ASSERT_EQ(log.count_number(301), 1);
        EXPECT_NE(log.all().find(std::string("ZUQ9001E: Internal error:   ***  ")), std::string::npos)
            << log.all();
        EXPECT_NE(log.all().find(c.failure), std::string::npos);
    }
}

TEST(ObjectNameTest, Fields) {
    // The file space is given as bytes, the two other parts as wide text; all three are read back
    // as C strings.
    auto name = OKR_Vorn::new_file_object_name("kvzmux", u"", u"SAP___2601011200#001");
    ASSERT_TRUE(name);
    EXPECT_STREQ(name->fs, "kvzmux");
    EXPECT_STREQ(name->hl, "");
    EXPECT_STREQ(name->ll, "SAP___2601011200#001");
    // Type 1 marks a file and type 2, below, a directory.
    EXPECT_EQ(name->objType, 1);

    auto dir = OKR_Vorn::new_directory_object_name("kvz", u"\\a", u"bc");
    EXPECT_STREQ(dir->hl, "\\a");
    EXPECT_STREQ(dir->ll, "bc");
    EXPECT_EQ(dir->objType, 2);

    // Moving the pointer leaves the source empty.
    OKR_Vorn::Object_Name_Ptr moved = std::move(name);
    // The name is owned by the pointer, so after the move only the new holder has it.
    EXPECT_FALSE(name);
    EXPECT_STREQ(moved->fs, "kvzmux");
}

// A local file name read from a list (bytes, made wide by fromMultibyte) is stored under its own
// bytes in both parts, and a name of bytes up to 0x7F exactly as it always was; two names that
// differ in a byte are two stored names.
TEST(ObjectNameTest, AFileNameIsStoredAsItsBytes) {
    const std::string names[] = {
        "/db/plain.dat",
        "/db/with two  blanks.dat",
        "/db/\xA0\xAC\xE9\xFF",                          // Latin-1 bytes
        "/db/caf\xC3\xA9",                               // UTF-8 of two bytes
        "/db/\xE2\x82\xACuro.dat",                       // of three
        "/db/\xACuro.dat",                               // the low byte of the one above
        "/db/\xE6\x97\xA5\xE6\x9C\xAC",                  // two characters of three bytes
        "/db/\xF0\x9F\x98\x80.dat",                      // of four (a surrogate pair)
        "/db/\xC3\x28\xE2\x82\xF0\x9F\x98\xED\xA0\x80",  // not UTF-8
        "/db/A\\x",
    };
    std::set<std::string> stored;
    for (const std::string& bytes : names) {
        SCOPED_TRACE(bytes);
        // The name goes from bytes to wide text here and back to bytes inside the name object; the
        // test compares the two ends of that path.
        const std::u16string wide = kvz::fromMultibyte(bytes);
        auto file = OKR_Vorn::new_file_object_name("kvz", u"", u"\\\\.\\" + wide);
        EXPECT_EQ(std::string(file->ll), "\\\\.\\" + bytes);
        // The same text is used for both parts, as each must come back with its bytes unchanged.
        auto split = OKR_Vorn::new_file_object_name("kvz", wide, wide);
        EXPECT_EQ(std::string(split->hl), bytes);
        EXPECT_EQ(std::string(split->ll), bytes);
        stored.insert(file->ll);
    }
    // The set drops duplicates, so the sizes agree only if no two names were stored alike. Keeping
    // just the low byte of each wide character would store U+20AC as 0xAC and merge two of the
    // names above.
    EXPECT_EQ(stored.size(), std::size(names));
    // A wide character above 0xFF (as the service's texts may hold one) is written as UTF-8.
    EXPECT_STREQ(OKR_Vorn::new_file_object_name("kvz", u"", u"b\u20ACc")->ll,
                 "b\xE2\x82\xAC"
                 "c");
}

TEST(ObjectNameTest, PartTooLongIsRefusedNotCut) {
    LogCapture log(50);
    // For a name 1024 bytes of file space are still accepted, one more than Filespace takes, and
    // 1025 are refused.
    const std::string fs_ok(1024, 'f');
    EXPECT_STREQ(OKR_Vorn::new_file_object_name(fs_ok, u"", u"x")->fs, fs_ok.c_str());
    // The last part has a far lower limit than the others: 256 is the longest that fits.
    const std::u16string ll_ok(256, u'l');
    EXPECT_EQ(std::strlen(OKR_Vorn::new_file_object_name("kvz", u"", ll_ok)->ll), 256u);

    // One refusal for each part, each of them one byte over its limit, with the other parts kept
    // valid.
    EXPECT_THROW(OKR_Vorn::new_file_object_name(std::string(1025, 'f'), u"", u"x"), OKR_AssertionText);
    EXPECT_THROW(OKR_Vorn::new_file_object_name("kvz", std::u16string(1025, u'h'), u"x"), OKR_AssertionText);
    EXPECT_THROW(OKR_Vorn::new_file_object_name("kvz", u"", std::u16string(257, u'l')), OKR_AssertionText);
    // The limit counts stored bytes: 256 bytes fit (85 characters of three bytes and one), 257 do not.
    std::string bytes;
    for (int i = 0; i < 85; ++i) bytes += "\xE2\x82\xAC";  // 255 bytes, 85 wide characters
    EXPECT_EQ(std::strlen(OKR_Vorn::new_file_object_name("kvz", u"", kvz::fromMultibyte(bytes + "x"))->ll),
              256u);
    // These are only 87 wide characters but 257 bytes, so a limit that counted characters would
    // let them through.
    EXPECT_THROW(OKR_Vorn::new_file_object_name("kvz", u"", kvz::fromMultibyte(bytes + "xy")),
                 OKR_AssertionText);
    // The three refused parts and the refused byte count each log one internal error; the accepted
    // names log none.
    EXPECT_EQ(log.count_number(301), 4);
}

TEST(ObjectAttributesTest, RecordFields) {
    // Seven bytes with zeros among them and no terminator, so the record has to go by the length
    // given and not by a string end.
    const char info[] = {'\x1f', 0, 0, 0, 'x', 0, 'y'};
    // The two halves of the size differ, so a swap of high and low would show.
    OKR_Vorn::Object_Attributes a(dsStruct64_t{1, 2}, u"MC_ONE", sizeof info, info, true);
    const vlqObjAttr* r = a.get();
    EXPECT_EQ(r->stVersion, 2);
    EXPECT_STREQ(r->owner, "");
    EXPECT_EQ(r->sizeEstimate.hi, 1u);
    EXPECT_EQ(r->sizeEstimate.lo, 2u);
    EXPECT_EQ(r->objCompressed, 1u);
    EXPECT_EQ(r->objInfoLength, sizeof info);
    EXPECT_EQ(std::memcmp(r->objInfo, info, sizeof info), 0);
    EXPECT_NE(r->objInfo, info);  // a copy, not the caller's bytes
    EXPECT_STREQ(r->mcNameP, "MC_ONE");

    // A length of 0 goes with a null pointer: an object without information is valid.
    OKR_Vorn::Object_Attributes plain(dsStruct64_t{0, 0}, u"", 0, nullptr, false);
    EXPECT_EQ(plain.get()->objCompressed, 0u);
    EXPECT_EQ(plain.get()->objInfoLength, 0);
}

TEST(ObjectAttributesTest, ObjectInfoLengthLimit) {
    LogCapture log(50);
    // The source is as long as the longer of the two lengths tried, so neither attempt reads past
    // its end.
    const std::string bytes(256, 'b');
    // The limit is inclusive here, unlike those of Filespace: 255 is accepted and 256 refused.
    OKR_Vorn::Object_Attributes ok(dsStruct64_t{0, 0}, u"MC", 255, bytes.data(), false);
    EXPECT_EQ(ok.get()->objInfoLength, 255);
    try {
        OKR_Vorn::Object_Attributes bad(dsStruct64_t{0, 0}, u"MC", 256, bytes.data(), false);
        ADD_FAILURE() << "accepted";
    } catch (const OKR_AssertionText& e) {
        EXPECT_STREQ(e.c_str(), "(object_info_length_a <= VLQ_MAX_OBJINFO_LENGTH) not satisfied.");
    }
    // Only the refused length is logged; the accepted one before it adds nothing.
    EXPECT_EQ(log.count_number(301), 1);
}

TEST(SessionDescriptionTest, FieldsPlaceholderAndMaskedPrint) {
    // Every argument has its own value, so each getter below can be tied to one position. The
    // owner is given as the placeholder for no value.
    const OKR_Vorn::Session_Description sd(u"NODE", OKR_Vorn::String_NULL(), u"s3cr3t!", u"KVZ ORQ WIN32",
                                           u"/etc/kvz/SRV.opt", u"-se=SRV", u"SRV");
    // All getters are read from the copy, which checks the copying along with the fields.
    const OKR_Vorn::Session_Description copy(sd);
    EXPECT_EQ(copy.node(), u"NODE");
    // The placeholder is ordinary text that is recognised by its content, so a missing owner stays
    // distinct from an empty one, as the check on the empty string shows.
    EXPECT_EQ(copy.owner(), u"<OKR_Vorn::String_NULL>");
    EXPECT_TRUE(OKR_Vorn::is_String_NULL(copy.owner()));
    EXPECT_FALSE(OKR_Vorn::is_String_NULL(u""));
    EXPECT_EQ(copy.password(), u"s3cr3t!");
    EXPECT_EQ(copy.app_type(), u"KVZ ORQ WIN32");
    EXPECT_EQ(copy.config_file(), u"/etc/kvz/SRV.opt");
    EXPECT_EQ(copy.options(), u"-se=SRV");
    EXPECT_EQ(copy.server(), u"SRV");

    std::ostringstream os;
    os << sd;
    // The search leaves out the last character of the password, so a print that cut it short there
    // would be found too.
    EXPECT_EQ(os.str().find("s3cr3t"), std::string::npos) << os.str();
    // The mask has eight stars although the password has seven characters, so its length is not
    // printed either.
    EXPECT_NE(os.str().find("password=********"), std::string::npos) << os.str();
}

TEST(ExceptionTest, FromExplanation) {
    // Built from a text and a code alone, with no session at hand, the exception reports handle 0.
    // The checks go to the copy, which must carry text and code along.
    const OKR_Vorn::Exception e("Server not found in configuration file.", 409);
    const OKR_Vorn::Exception copy(e);
    EXPECT_STREQ(copy.what(), "Server not found in configuration file.");
    EXPECT_EQ(copy.rc(), 409);
    EXPECT_EQ(copy.handle(), 0u);
}

TEST(LogEventTest, SeverityOfLevel) {
    // The levels stand on both sides of each step: up to 20 gives severity 3, 21 to 25 gives 2, 26
    // to 35 gives 1, and from 36 on it is 0. Negative and very large levels fall into the outer
    // bands.
    const struct {
        int32_t level;
        uint32_t severity;
    } cases[] = {{-5, 3}, {0, 3}, {20, 3}, {21, 2}, {25, 2}, {26, 1}, {35, 1}, {36, 0}, {50, 0}, {1000, 0}};
    for (const auto& c : cases) EXPECT_EQ(OKR_Vorn::log_severity(c.level), c.severity) << c.level;
}

}  // namespace
