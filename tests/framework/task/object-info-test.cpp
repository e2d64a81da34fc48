/*
 * Pins the byte layout of the ObjInfo record, the trace text of object descriptions and sets, and
 * the copying of progress data. Records are compared with golden byte arrays built by putLe(), so
 * a field that moves, changes its width or changes its byte order fails a test. Decoding is
 * checked for versions 31 and 30, and refused input must leave the target as it was. The stream
 * tests build descriptions with makeDescription() or from a table of names and compare the text
 * they print.
 */
#include "framework/task/object-info.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>

#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"
#include "framework/text/wide.h"
#include "tests/support/name-bytes.h"

namespace {

// The five restore order values differ from each other, so a swapped pair would show in the
// printed text.
OKR_Object_Description makeDescription() {
    return OKR_Object_Description({0, 100}, u"MC", u"\\save", u"/data/file.dbf", u"SAP___2412150101 00001",
                                  {0, 55}, {1, 2, 3, 4, 5});
}

using Bytes = ObjInfo::Bytes;

Bytes zeros() {
    return Bytes{};
}

// Writes the low n bytes of v, lowest first: 0x11223344 with n = 4 becomes 44 33 22 11. The range
// from off to off + n must lie inside the record.
void putLe(Bytes& b, size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

TEST(ObjInfo, DefaultRecordGoldenBytes) {
    // No setter is called, so this pins the defaults. Apart from the three bytes below, the record
    // must be zero, the gaps between the fields included.
    const OKR_Object_Description od = makeDescription();
    Bytes golden = zeros();
    golden[0] = 31;    // version
    golden[92] = 1;    // iNumMultiplex
    golden[100] = 20;  // iHeaderLength
    EXPECT_EQ(od.objectInfo().encode(), golden);
}

TEST(ObjInfo, EveryFieldSetGoldenBytes) {
    OKR_Object_Description od = makeDescription();
    od.set_fl_mode(0100644);
    od.set_fl_uid(-2);
    od.set_fl_gid(1000);
    od.set_fl_mtime(0x11223344);
    od.set_fl_ctime(0x55667788);
    od.set_fl_atime(0x01020304);
    od.set_fl_dev(0x0801);
    // The low word comes first here, the reverse of dsStruct64_t: the result is
    // 0x0123456789ABCDEF.
    od.set_fl_size(0x89ABCDEF, 0x01234567);
    // This field and the next are given values so that encode() is seen to write them, although
    // decode() does not read them back.
    od.objectInfo().attributes.fl_pad = 0xA5A5A5A5;
    od.objectInfo().attributes.size = 1.5;
    od.set_store_type(6);
    od.set_imuxIndex(7);
    od.set_iRlCompression(4);
    od.set_iBlockSizeDisk(131072);
    od.set_iBlockSizeVorn(131072);
    od.set_iNumMultiplex(3);
    od.set_iHeaderVersion(2);
    od.set_iHeaderLength(20);
    od.set_iFileNum(2);

    Bytes g = zeros();
    putLe(g, 0, 31, 4);
    putLe(g, 8, 0100644, 4);
    // The uid -2 in two's complement.
    putLe(g, 12, 0xFFFFFFFE, 4);
    putLe(g, 16, 1000, 4);
    putLe(g, 20, 0x11223344, 4);
    putLe(g, 24, 0x55667788, 4);
    putLe(g, 28, 0x01020304, 4);
    putLe(g, 32, 0x0801, 4);
    // The 8-byte size starts at 40, so the four bytes after fl_dev at 32 stay a zero gap.
    putLe(g, 40, 0x0123456789ABCDEFull, 8);
    putLe(g, 48, 0xA5A5A5A5, 4);
    // As an IEEE 754 double, 1.5 has the exponent field 0x3FF and the top fraction bit set.
    putLe(g, 56, 0x3FF8000000000000ull, 8);  // 1.5
    putLe(g, 72, 6, 4);
    putLe(g, 76, 7, 4);
    putLe(g, 80, 4, 4);
    putLe(g, 84, 131072, 4);
    putLe(g, 88, 131072, 4);
    putLe(g, 92, 3, 4);
    putLe(g, 96, 2, 4);
    putLe(g, 100, 20, 4);
    putLe(g, 104, 2, 4);
    EXPECT_EQ(od.objectInfo().encode(), g);

    // Read back: everything but fl_dev, fl_pad and size.
    ObjInfo back;
    ASSERT_TRUE(ObjInfo::decode(g.data(), g.size(), back));
    EXPECT_EQ(back.attributes.fl_size, 0x0123456789ABCDEFll);
    EXPECT_EQ(back.attributes.fl_uid, -2);
    EXPECT_EQ(back.attributes.fl_mode, 0100644);
    EXPECT_EQ(back.attributes.fl_atime, 0x01020304);
    EXPECT_EQ(back.iNumMultiplex, 3);
    EXPECT_EQ(back.iFileNum, 2);
    EXPECT_EQ(back.store_type, 6);
    // The record holds nonzero bytes for these three, so the zeros show that decode() skips them
    // and does not merely find nothing there.
    EXPECT_EQ(back.attributes.fl_dev, 0u);
    EXPECT_EQ(back.attributes.fl_pad, 0u);
    EXPECT_EQ(back.attributes.size, 0.0);
}

TEST(ObjInfo, SizeOfAllLowBitsStaysInTheLowWord) {
    OKR_Object_Description od = makeDescription();
    // With all 32 low bits set, a low word treated as signed would become -1 and fill the high
    // word with ones.
    od.set_fl_size(4294967295u, 0);
    EXPECT_EQ(od.fl_size(), 4294967295ll);
    const Bytes b = od.objectInfo().encode();
    // The expected bytes contain zeros, so they are compared by length and not as a C string.
    EXPECT_EQ(std::memcmp(&b[40], "\xFF\xFF\xFF\xFF\0\0\0\0", 8), 0);
}

TEST(ObjInfo, ReadsVersion30) {
    // In version 30 the size takes 4 bytes at 36, not 8 at 40, and from store_type on each field
    // lies 8 bytes earlier than in version 31: store_type moves from 72 to 64, iFileNum from 104
    // to 96.
    Bytes v30 = zeros();
    putLe(v30, 0, 30, 4);
    putLe(v30, 8, 0100600, 4);
    putLe(v30, 20, 1000, 4);
    putLe(v30, 36, 0xFFFFFFFF, 4);  // a 32-bit size of -1, widened with its sign
    putLe(v30, 64, 9, 4);           // store_type
    putLe(v30, 68, 4, 4);           // imuxIndex
    putLe(v30, 72, 1, 4);           // iRlCompression
    putLe(v30, 76, 65536, 4);
    putLe(v30, 80, 65536, 4);
    putLe(v30, 84, 2, 4);
    putLe(v30, 88, 0, 4);
    putLe(v30, 92, 20, 4);
    putLe(v30, 96, 1, 4);
    ObjInfo info;
    ASSERT_TRUE(ObjInfo::decode(v30.data(), v30.size(), info));
    EXPECT_EQ(info.version, 30);
    EXPECT_EQ(info.attributes.fl_mode, 0100600);
    EXPECT_EQ(info.attributes.fl_mtime, 1000);
    EXPECT_EQ(info.attributes.fl_size, -1);
    EXPECT_EQ(info.store_type, 9);
    EXPECT_EQ(info.imuxIndex, 4);
    EXPECT_EQ(info.iRlCompression, 1);
    EXPECT_EQ(info.iBlockSizeDisk, 65536);
    EXPECT_EQ(info.iBlockSizeVorn, 65536);
    EXPECT_EQ(info.iNumMultiplex, 2);
    EXPECT_EQ(info.iHeaderLength, 20);
    EXPECT_EQ(info.iFileNum, 1);
}

TEST(ObjInfo, RefusesOtherVersionsAndShortRecords) {
    // The first three rows have enough bytes but a version that is not accepted. The next two have
    // a good version but too few bytes, and 3 bytes cannot even hold the version.
    struct {
        int32_t version;
        size_t length;
    } cases[] = {{29, 112}, {32, 112}, {0, 112}, {31, 111}, {30, 99}, {31, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.length));
        Bytes b = zeros();
        putLe(b, 0, static_cast<uint32_t>(c.version), 4);
        ObjInfo info;
        // A marker value: it would be lost if decode() wrote to its target before it had accepted
        // the record.
        info.imuxIndex = 99;
        EXPECT_FALSE(ObjInfo::decode(b.data(), c.length, info));
        EXPECT_EQ(info.imuxIndex, 99);  // untouched
    }
}

TEST(ObjectDescription, StreamForms) {
    OKR_Object_Description od = makeDescription();
    std::ostringstream os;
    os << od;
    const std::string s = os.str();
    // rfind with position 0 can match just at the start, so this is a prefix check.
    EXPECT_EQ(s.rfind("Descr[filename=/data/file.dbf, estsize=[dsStruct64_t=0*4*1024^3+100], mclass=MC", 0),
              0u);
    EXPECT_NE(s.find("restoreOrder=[top=1, hi_hi=2, hi_lo=3, lo_hi=4, lo_lo=5]"), std::string::npos);
    EXPECT_NE(s.find("m_objectInfo=ObjInfo[version=31, FileAttributes[fl_mode=0"), std::string::npos);

    // A null array with a count of 0 is a valid set, and asking it for an object yields null.
    ObjSetDescr empty(nullptr, 0, u"MC", u"\\SAP___2412150101_3", u"backup", 3);
    EXPECT_EQ(empty.valid(), 1);
    EXPECT_EQ(empty.object(0), nullptr);
    std::ostringstream a, b;
    a << empty;
    EXPECT_EQ(a.str(),
              "ObjSetDescr[description_=backup, index3, mux_filename=\\SAP___2412150101_3, numObjects=0, "
              "object_id_=[dsStruct64_t=0*4*1024^3+0], sumSize=  [dsStruct64_t=0*4*1024^3+0]]\n");
    empty.printWithObjects(b);
    const std::string w = b.str();
    // The expected ending is 14 characters long, the newline included.
    EXPECT_EQ(w.substr(w.size() - 14), "objects=  [] \n");

    OKR_Object_Description* objects[] = {&od};
    ObjSetDescr one(objects, 1, u"MC", u"\\m_1", u"d", 1);
    // The set and the description now refer to each other, and printing the set must still come to
    // an end.
    od.set_parent(&one);
    EXPECT_EQ(one.object(0), &od);
    std::ostringstream c;
    one.printWithObjects(c);
    EXPECT_NE(c.str().find("objects=  [ [Descr[filename=/data/file.dbf"), std::string::npos);
}

// The stream forms (the traces) show every name of the table as its own bytes.
TEST(ObjectDescription, StreamFormsShowNamesAsTheirBytes) {
    for (const std::string& name : kvztest::kNameBytes) {
        SCOPED_TRACE(name);
        // The name is widened here and narrowed again by the stream operator, so the round trip
        // has to return the same bytes.
        const std::u16string w = kvz::fromMultibyte(name);
        OKR_Object_Description od({0, 1}, w, u"\\" + w, u"/d/" + w, u"SAP___2412150101 " + w, {0, 1}, {});
        std::ostringstream os;
        os << od;
        EXPECT_EQ(os.str().rfind("Descr[filename=/d/" + name + ", ", 0), 0u);
        EXPECT_NE(os.str().find(", mclass=" + name + ", savename=\\" + name +
                                ", description=SAP___2412150101 " + name + ", object_id="),
                  std::string::npos)
            << os.str();
        // An empty set is enough here, as the name is carried by the set's own description and
        // file name.
        ObjSetDescr set(nullptr, 0, w, u"\\" + w, w, 1);
        std::ostringstream so;
        so << set;
        EXPECT_EQ(so.str().rfind("ObjSetDescr[description_=" + name + ", index1, mux_filename=\\" + name +
                                     ", numObjects=0, ",
                                 0),
                  0u);
    }
}

TEST(ProgressInfo, AssignCopiesDeeply) {
    auto* source = new OKR_Progress_Info;
    source->setName(u"file.dbf");
    source->setBytes(1, 2);
    source->setId(0x05000001);
    source->setTotalSize(8.0);
    source->setStartTime(10);
    source->setDouble1(3.0);
    {
        OKR_Progress_Info copy;
        copy.assign(*source);
        EXPECT_EQ(copy.getName(), u"file.dbf");
        // setBytes takes the high word first, unlike set_fl_size: (1, 2) means 4294967296 + 2.
        EXPECT_EQ(ds64_value(copy.getBytes()), (uint64_t{1} << 32) + 2);
        EXPECT_EQ(copy.getId(), 0x05000001);
        EXPECT_EQ(copy.getTotalSize(), 8.0);
        EXPECT_EQ(copy.getStartTime(), 10u);
        // The end time was never set on the source, so the copy must show 0.
        EXPECT_EQ(copy.getEndTime(), 0u);
        EXPECT_EQ(copy.getDouble1(), 3.0);
    }
    // The copy has been destroyed by now. Had it shared the name's storage with the source, this
    // read would find it gone.
    EXPECT_EQ(source->getName(), u"file.dbf");
    delete source;
}

}  // namespace
