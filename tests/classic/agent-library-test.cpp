// The agents' storage library in-process: codecs, the stored layout, numbers, the storage
// session, and backups and restores through the block mover against a real store, with the
// parent's side of the connection a socket pair.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classic/agent/agent-state.h"
#include "classic/agent/codecs.h"
#include "classic/agent/jobs.h"
#include "classic/agent/layout.h"
#include "classic/agent/mover.h"
#include "classic/agent/numbers.h"
#include "classic/agent/restore.h"
#include "classic/agent/session.h"
#include "classic/protocol/protocol.h"
#include "platform/os/byte-order.h"
#include "platform/os/socket.h"
#include "tests/support/fast-clock.h"
#include "tests/support/store.h"
#include "tests/support/wait.h"

namespace {

namespace ag = kvz::classic::agent;
namespace proto = kvz::classic::proto;
using Bytes = std::vector<unsigned char>;

// Takes ints so that values such as 0x80 or 255 can be listed without casts; each is cut to its
// low eight bits.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<unsigned char>(x));
    return b;
}
// Lays the words out little-endian whatever the host's order: words({0, 255}) gives eight bytes,
// 00 00 00 00 FF 00 00 00.
Bytes words(std::initializer_list<uint32_t> v) {
    Bytes b(v.size() * 4);
    size_t i = 0;
    for (uint32_t w : v) kvz::bytes::putLE32(b.data() + 4 * i++, w);
    return b;
}
Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// What one codec call left behind: its return code, the input bytes it consumed, the output bytes
// it reported, and the output cut to that reported length.
struct CodecRun {
    int rc = 0, read = 0, written = 0;
    Bytes out;
};
// Runs one codec call over the whole input. The input size is passed twice, as buffer size and as
// count, because a count above the buffer size is an invalid argument. The target holds at least
// one byte, so its pointer is valid even for a target space of 0, and the 0xEE filling makes a
// byte the codec reported but never wrote stand out.
CodecRun runCodec(ag::Codec c, const Bytes& in, int targetSpace) {
    CodecRun r;
    r.out.assign(static_cast<size_t>(std::max(targetSpace, 1)), 0xEE);
    r.rc = c(in.data(), static_cast<int>(in.size()), static_cast<int>(in.size()), &r.read, r.out.data(),
             targetSpace, &r.written);
    // A zero or negative count gives an empty result, so a refused call compares equal to an empty
    // expected output.
    r.out.resize(r.written > 0 ? static_cast<size_t>(r.written) : 0);
    return r;
}

// Pins the exact bytes of each format, so a change in what is stored fails here even if
// compressing and expanding still agree with each other.
TEST(Codecs, Goldens) {
    Bytes run300(300, 'x');
    Bytes zw1000 = zeros(4000);
    // A record is a zero word followed by the run length minus one, at most 255 when compressing.
    // 1000 zero words become three records of 256 (768 words) and one of 232, stored as 231.
    Bytes expected1000 = words({0, 255, 0, 255, 0, 255, 0, 231});
    struct Case {
        const char* what;
        ag::Codec codec;
        Bytes in;
        int space;
        int rc, read;
        Bytes out;
    };
    // Counts hold the run length minus one. In the byte form 300 equal bytes split into 256 + 44,
    // stored as 255 and 43. In the long form the count takes two bytes, low byte first: 5000
    // splits into 4096 + 904, stored as 0x0FFF and 0x0387. Expanding accepts a count of 256,
    // giving 257 words or 1028 bytes, and refuses 257 with -3. A record that is cut off, or whose
    // run does not fit the target, is left unread with return code 0, so the caller can offer it
    // again.
    const Case cases[] = {
        {"fast: three bytes", ag::RunLengthNullCompressFast, B({'a', 'b', 'c'}), 64, 0, 3,
         B({'a', 'b', 'c'})},
        {"fast: 1000 zero words", ag::RunLengthNullCompressFast, zw1000, 64, 0, 4000, expected1000},
        {"fast: target of 4", ag::RunLengthNullCompressFast, B({1, 2, 3, 4}), 4, -1, 0, {}},
        {"fast expand: last zero word left", ag::RunLengthNullExpandFast, words({7, 0}), 64, 0, 4,
         words({7})},
        {"fast expand: count 256", ag::RunLengthNullExpandFast, words({0, 256}), 2048, 0, 8, zeros(1028)},
        {"fast expand: count 257", ag::RunLengthNullExpandFast, words({0, 257}), 2048, -3, 0, {}},
        {"fast expand: run too long", ag::RunLengthNullExpandFast, words({5, 0, 3}), 8, 0, 4, words({5})},
        {"byte: single 0x80", ag::RunLengthCompress, B({0x80}), 16, 0, 1, B({0x80, 0x80, 0})},
        {"byte: 300 equal", ag::RunLengthCompress, run300, 16, 0, 300, B({0x80, 'x', 255, 0x80, 'x', 43})},
        {"byte: three as themselves", ag::RunLengthCompress, B({'q', 'q', 'q', 'r'}), 16, 0, 4,
         B({'q', 'q', 'q', 'r'})},
        {"byte expand: cut record", ag::RunLengthExpand, B({'a', 0x80, 'b'}), 16, 0, 1, B({'a'})},
        {"long: four as themselves", ag::RunLengthCompressLong, B({'q', 'q', 'q', 'q'}), 16, 0, 4,
         B({'q', 'q', 'q', 'q'})},
        {"long: 5000 equal", ag::RunLengthCompressLong, Bytes(5000, 'z'), 16, 0, 5000,
         B({0x80, 'z', 0xFF, 0x0F, 0x80, 'z', 0x87, 0x03})},
        {"null: zero run", ag::RunLengthNullCompress, B({1, 0, 0, 0, 2}), 16, 0, 5, B({1, 0, 2, 2})},
        {"null: target of 1", ag::RunLengthNullCompress, B({1}), 1, -1, 0, {}},
        {"null long: 4097 zeros", ag::RunLengthNullCompressLong, zeros(4097), 16, 0, 4097,
         B({0, 0xFF, 0x0F, 0, 0, 0})},
        {"null expand: count outside", ag::RunLengthNullExpand, B({3, 0}), 16, 0, 1, B({3})},
        {"copy: bounded by target", ag::RunLengthCopy, B({1, 2, 3}), 2, 0, 2, B({1, 2})},
        {"no-op", ag::RunLengthNoOp, B({1, 2, 3}), 8, 0, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CodecRun r = runCodec(c.codec, c.in, c.space);
        EXPECT_EQ(r.rc, c.rc);
        // For -3 only the return code is compared; the read count and output in that row of the
        // table are fillers, not expectations.
        if (c.rc == -3) continue;
        EXPECT_EQ(r.read, c.read);
        // The no-op codec is held to its return code and read count only, so the empty output in
        // its row says nothing about the target.
        if (c.codec != ag::RunLengthNoOp) {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

TEST(Codecs, InvalidArgumentsZeroTheCounts) {
    unsigned char src[4] = {1, 2, 3, 4}, dst[16];
    // Both counts start at 9, so finding 0 afterwards proves that the refused call set them.
    int read = 9, written = 9;
    // The count of 5 is larger than the source buffer of 4; the two calls further down are refused
    // for a null source and for an empty one.
    EXPECT_EQ(ag::RunLengthNullCompressFast(src, 4, 5, &read, dst, 16, &written), -1);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(ag::RunLengthExpand(nullptr, 4, 4, &read, dst, 16, &written), -1);
    EXPECT_EQ(ag::RunLengthCopy(src, 0, 0, &read, dst, 16, &written), -1);
}

// Every pair gives back what it was given, chunk by chunk into small targets.
TEST(Codecs, RoundTripPerPair) {
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    Bytes data(20000);
    // Stretches of 500 bytes alternate between mixed bytes and zeros. The mixed ones hold small
    // values, which form short runs by chance, and 0x80, the marker byte of the byte codecs, which
    // has to be escaped even when it stands alone.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (i / 500) % 2 ? 0 : (i % 37 == 0 ? 0x80 : static_cast<unsigned char>(rng() % 4));
    // Leaves 19997 bytes, one more than a multiple of four, so the word-based codec also has to
    // carry a tail that is no full word.
    data.resize(data.size() - 3);
    const std::pair<ag::Codec, ag::Codec> pairs[] = {
        {ag::RunLengthCompress, ag::RunLengthExpand},
        {ag::RunLengthCompressLong, ag::RunLengthExpandLong},
        {ag::RunLengthNullCompress, ag::RunLengthNullExpand},
        {ag::RunLengthNullCompressLong, ag::RunLengthNullExpandLong},
        {ag::RunLengthNullCompressFast, ag::RunLengthNullExpandFast},
        {ag::RunLengthCopy, ag::RunLengthCopy},
    };
    // Calls the codec again and again on the rest of the input, moving on by what it read and
    // collecting what it wrote. The loop needs a codec that returns 0 to have read at least one
    // byte, or it would not end. A non-zero return stops it early, and the shorter output then
    // fails the comparison with the original data.
    auto pump = [](ag::Codec c, const Bytes& in, int chunk) {
        Bytes out;
        size_t at = 0;
        while (at < in.size()) {
            Bytes buf(static_cast<size_t>(chunk));
            int r = 0, w = 0;
            const int left = static_cast<int>(in.size() - at);
            const int rc = c(in.data() + at, left, left, &r, buf.data(), chunk, &w);
            if (rc != 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + w);
            at += static_cast<size_t>(r);
        }
        return out;
    };
    for (size_t i = 0; i < std::size(pairs); ++i) {
        SCOPED_TRACE(i);
        const Bytes packed = pump(pairs[i].first, data, 1000);
        // The expanding target is 4096 bytes because that is the longest run one long-form record
        // holds (0x0FFF + 1), so every record fits into an empty target. With a smaller one a long
        // run could be left unread on each call.
        EXPECT_EQ(pump(pairs[i].second, packed, 4096), data);
    }
}

TEST(Layout, ObjectInfoBlockHeaderAndRegistration) {
    ag::ObjectInfo info;
    info.version = 2;
    // Eight different bytes, so that a swapped byte order or swapped halves would show.
    info.created = 0x0102030405060708ULL;
    info.accessed = 2;
    info.written = 3;
    // The size needs more than 32 bits: its high half is 1 and its low half 5, and the two are
    // checked separately below.
    info.setSize(0x100000005ULL);
    info.storeType = ag::kStoreStub;
    info.mux = ag::MuxId{77, 2, 0x7f000001};
    info.compression = 1;
    info.diskBlock = 32768;
    info.vornBlock = 131072;
    info.files = 3;
    info.headerLength = 24;
    info.stream = 2;
    const std::string bytes = ag::encodeObjectInfo(info);
    ASSERT_EQ(bytes.size(), 91u);
    auto at = [&](size_t o) { return kvz::bytes::getLE32(bytes.data() + o); };
    EXPECT_EQ(at(0), 2u);
    EXPECT_EQ(bytes[4], '\0');
    EXPECT_EQ(kvz::bytes::getLE64(bytes.data() + 15), 0x0102030405060708ULL);
    // Pairs of byte offset and expected word. The size is stored high half first, 1 at offset 39
    // and 5 at 43, although each word by itself is little-endian. The last word starts at 87 and
    // ends at 91, the full length asserted above.
    const uint32_t expected[][2] = {{39, 1},          {43, 5},  {47, 1},     {51, 77},     {55, 2},
                                    {59, 0x7f000001}, {63, 1},  {67, 32768}, {71, 131072}, {75, 3},
                                    {79, 0},          {83, 24}, {87, 2}};
    for (const auto& e : expected) EXPECT_EQ(at(e[0]), e[1]) << e[0];
    // Decoding the same bytes has to join the two size halves again and bring back the mux id and
    // the stream number.
    const ag::ObjectInfo back = ag::decodeObjectInfo(bytes.data(), bytes.size());
    EXPECT_EQ(back.size(), 0x100000005ULL);
    EXPECT_TRUE(back.mux == info.mux);
    EXPECT_EQ(back.stream, 2);
    // Version 0: standard store, no mux id.
    std::string v0(47, '\0');
    // The 47 bytes end right after the size (39 + 8), so the decoder has no store type, mux id or
    // later field to read and must fill in defaults instead.
    const ag::ObjectInfo old = ag::decodeObjectInfo(v0.data(), v0.size());
    EXPECT_EQ(old.storeType, ag::kStoreStandard);
    EXPECT_TRUE(old.mux == (ag::MuxId{-1, -1, 0}));

    unsigned char h[24];
    // The 0xAA filling shows any byte the writer leaves untouched; the last four of the 24 bytes
    // lie behind the five fields and must still come out as zeros.
    std::memset(h, 0xAA, sizeof h);
    ag::writeBlockHeader(h, ag::BlockHeader{1, 24, 5, 124, true});
    const unsigned char want[24] = {1,   0, 0, 0, 24, 0, 0, 0, 5, 0, 0, 0,
                                    124, 0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(h, want, 24), 0);

    const auto reg = ag::registrationBytes(2);
    EXPECT_EQ(reg[0], 1);
    EXPECT_EQ(reg[26], 'C');
    // The stored length counts the terminating zero: five letters and one more make 6. Building
    // the string from the bare pointer in the next check depends on that terminator.
    EXPECT_EQ(kvz::bytes::getLE16(reg.data() + 27), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg.data() + 29)), "WinNT");
    ag::FsRegistration r1, r2;
    // The kind picks the file space: 2 is the one multiplexed objects are looked up in by the
    // tests below, 1 the one for single files.
    ag::init_fs_registration(&r1, 2);
    ag::init_fs_registration(&r2, 1);
    EXPECT_STREQ(r1.data.fsName, "zuqmux");
    EXPECT_STREQ(r2.data.fsName, "sapdba");
    EXPECT_STREQ(r1.data.fsType, "Backint2");
    // The address appears as eight hexadecimal digits, the other two parts of the id as decimal
    // numbers.
    EXPECT_EQ(ag::muxLowName('/', ag::MuxId{12, 3, 0x7f000001}), "/mux12_3.host_7f000001");
}

TEST(Numbers, EdgeCases) {
    // The struct holds the high half first. Adding 1 to a full low half carries into the high
    // half, and the subtraction below borrows it back.
    EXPECT_EQ(ag::Int64AddU32({0, 0xFFFFFFFF}, 1), (dsStruct64_t{1, 0}));
    EXPECT_EQ(ag::Int64SubU32({1, 0}, 1), (dsStruct64_t{0, 0xFFFFFFFF}));
    EXPECT_EQ(ag::Int64Compare({1, 0}, {0, 0xFFFFFFFF}), 1);
    EXPECT_EQ(ag::Int64Compare({0, 3}, {0, 3}), 0);
    dsStruct64_t v{5, 6};
    // Shifting by 32 moves the high half into the low one. It is an edge of its own, because C++
    // leaves a 32-bit value shifted by 32 undefined.
    ag::Int64ShiftRight(&v, 32);
    EXPECT_EQ(v, (dsStruct64_t{0, 5}));
    dsStruct64_t rem{};
    // With a divisor larger than the dividend the quotient is 0 and the whole dividend comes back
    // as the remainder.
    EXPECT_EQ(ag::Int64Div({0, 7}, {0, 10}, &rem), (dsStruct64_t{0, 0}));
    EXPECT_EQ(rem, (dsStruct64_t{0, 7}));
    char buf[32];
    EXPECT_STREQ(ag::Int64ToText({1, 0}, buf, 10), "4294967296");
    // Base 16 is refused with a null pointer, so a caller has to check the result before using it
    // as text.
    EXPECT_EQ(ag::Int64ToText({1, 0}, buf, 16), nullptr);
    // One bad digit makes the whole number zero; the 12 in front of it is not kept.
    EXPECT_EQ(ag::Int64FromText("12a4", 10), (dsStruct64_t{0, 0}));
    // 4000000000 is above the signed 32-bit maximum but still fits the unsigned low half;
    // 4294967296 is the first value that needs the high half.
    EXPECT_EQ(ag::Int64FromDouble(4000000000.0), (dsStruct64_t{0, 4000000000u}));
    EXPECT_EQ(ag::Int64FromDouble(4294967296.0), (dsStruct64_t{1, 0}));
    // Lengths that are a multiple of three, such as "123456", must not get a comma in front, and
    // an empty text stays empty.
    const std::pair<const char*, const char*> groups[] = {
        {"1000", "1,000"}, {"1234567", "1,234,567"}, {"123456", "123,456"}, {"123", "123"}, {"", ""}};
    for (const auto& [in, out] : groups) {
        char o[64];
        ag::FormatThousands(in, o);
        EXPECT_STREQ(o, out) << in;
    }
    EXPECT_STREQ(ag::DrivePart("C:\\data\\x.dbf"), "C:");
    // A network path has no drive, which gives an empty text and not a null pointer.
    EXPECT_STREQ(ag::DrivePart("\\\\host\\x"), "");
    // Without any separator the whole name is returned, not an empty text.
    EXPECT_STREQ(ag::DirectoryPart("name"), "name");
    EXPECT_STREQ(ag::FileNamePart("C:\\a\\b.dbf"), "b.dbf");
    EXPECT_STREQ(ag::AfterColon("C:\\a"), "\\a");
}

TEST(Restore, Destinations) {
    // An empty target folder means the file goes back to its own path.
    EXPECT_EQ(ag::destinationOf("/db/f1", ""), "/db/f1");
    // A slash at the end of the folder is not doubled when the name is appended.
    EXPECT_EQ(ag::destinationOf("/db/f1", "/t/"), "/t/f1");
    // A backslash is part of a local name: only "/" separates folders.
    EXPECT_EQ(ag::destinationOf("C:\\db\\f1", "/t"), "/t/C:\\db\\f1");
    EXPECT_EQ(ag::destinationOf("/db/A\\x", "/t"), "/t/A\\x");
    // An empty result means refusal. The last parts "..", "." and nothing name no file of their
    // own: joined to the folder they would give its parent or the folder itself.
    EXPECT_EQ(ag::destinationOf("/db/..", "/t"), "");
    EXPECT_EQ(ag::destinationOf("/db/.", "/t"), "");
    EXPECT_EQ(ag::destinationOf("/db/", "/t"), "");
    // A single name of 260 characters is over the usual limit of 255 for one path component.
    EXPECT_EQ(ag::destinationOf("/db/" + std::string(260, 'x'), "/t"), "");
    // Beyond 255 characters as a whole, within what the requests carry and the path limit.
    const std::string folder = "/" + std::string(200, 'd'), name = "/" + std::string(200, 'n');
    // Folder and name have 201 characters each, 402 together, and are accepted; the folder of 301
    // characters in the next check is refused.
    EXPECT_EQ(ag::destinationOf(name, folder), folder + name);
    EXPECT_EQ(ag::destinationOf(name, "/" + std::string(300, 'd')), "");
    // The copy number is the one in front of ".COPY"; a description without that mark gives -1.
    EXPECT_EQ(ag::copyOf("SAP___B412021200_SRV1@DEFAULT#000001 2.COPY 0001"), 2);
    EXPECT_EQ(ag::copyOf("SAP___B412021200 0001"), -1);
}

// A real store, a session of the library, and the parent's end of a socket pair.
class AgentStore : public ::testing::Test {
  protected:
    AgentStore() : store_({"--max-txn-objects", "10"}) {
        // The node, its password and the management class defined next are the ones the request
        // helpers below fill in, so they have to change together.
        store_.addNode("NODE1", "pw");
        store_.admin({"define-mc", "--store", store_.storeDir(), "--name", "DEFAULT", "--default"});
        ::setenv("VLQI_CONFIG", store_.optionFile().c_str(), 1);
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        parent_ = sv[0];
        agent_ = sv[1];
        // The agent's state is global to the process, so each fixture points it at its own socket
        // and the destructor takes that back.
        ag::state().fd = agent_;
        ag::state().id = 1;
        // Switches the jobs' waiting to its test setting; StartDelayOnlyBeforeANewSignOn switches
        // it off for a while to count the real sleeps.
        ag::setJobDelaysForTests(true);
        ag::InitThreadSync();
        ag::AllocateBuffers();
    }
    ~AgentStore() override {
        // The session ends in the destructor's body because the store is a member and is destroyed
        // only afterwards: the session is closed while its store still exists.
        ag::EndSession();
        ag::state().fd = -1;
        ::close(parent_);
        ::close(agent_);
    }
    // The messages the agent sent, by type, until the socket is empty: the jobs run in this
    // thread, so all they sent is there (a look, not a wait).
    std::vector<proto::Received> drain() {
        std::vector<proto::Received> out;
        for (;;) {
            pollfd p{parent_, POLLIN, 0};
            // A timeout of 0 only looks. Nobody reads the parent's end while a job runs in this
            // thread, so everything a job sends between two drains has to fit into the socket's
            // buffer.
            if (::poll(&p, 1, 0) != 1) break;
            out.push_back(proto::receive_message(parent_));
        }
        return out;
    }
    // The type of the last message that carries a result: progress and text messages are skipped,
    // and 0 means there was none.
    static int32_t lastType(const std::vector<proto::Received>& ms) {
        for (auto it = ms.rbegin(); it != ms.rend(); ++it)
            if (it->header.type != proto::kProgressMsg && it->header.type != proto::kAgentText)
                return it->header.type;
        return 0;
    }
    // Joins the error messages as "class:text" lines, so tests can look for an exit class such as
    // "6:" or compare the whole text.
    static std::string errors(const std::vector<proto::Received>& ms) {
        std::string t;
        for (const auto& m : ms)
            if (m.header.type == proto::kErrorMsg) {
                const auto e = proto::decode<proto::ErrorMsg>(m.body);
                t += std::to_string(e.exitClass) + ":" + e.text + "\n";
            }
        return t;
    }
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = store_.folder() + "/" + name;
        // The stream is a temporary, closed and flushed at the end of this statement, so the bytes
        // are on file before a backup job reads the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    proto::BackupRequest request(const std::vector<std::string>& paths, int compression,
                                 int diskBuffer = 32768, int vornBuffer = 131072) {
        proto::BackupRequest r;
        r.server = "SRV1";
        r.mgmt = "DEFAULT";
        r.password = "pw";
        r.node = "NODE1";
        for (size_t i = 0; i < paths.size(); ++i) {
            r.names[i] = paths[i];
            // restoreOf and HandMadeObjects use the same description text, so a restore asks for
            // what a backup or a hand-made object was stored with.
            r.descs[i] = "SAP___B412021200_SRV1@DEFAULT#000001 1.COPY 0001";
            r.copies[i] = 1;
        }
        r.diskBuffer = diskBuffer;
        r.vornBuffer = vornBuffer;
        r.compression = compression;
        // The first number is a test switch and the fourth the percentage of random content. With
        // the switch at 0 the file's own bytes are sent.
        r.tests = {0, 0, 0, 0, 1000};
        return r;
    }
    proto::RestoreRequest restoreOf(const std::vector<std::string>& names, const std::string& path = "") {
        proto::RestoreRequest r;
        r.server = "SRV1";
        r.password = "pw";
        r.node = "NODE1";
        for (size_t i = 0; i < names.size(); ++i) {
            r.names[i] = names[i];
            r.descs[i] = "SAP___B412021200_SRV1@DEFAULT#000001 1.COPY 0001";
            // With an empty path the file is restored under its original name, which is why tests
            // remove the original first and then read the same path again.
            r.paths[i] = path;
        }
        r.diskBuffer = 32768;
        r.tests = {0, 0, 0, 0, 1000};
        return r;
    }
    // The data of the newest object whose low-level name holds `part`.
    Bytes objectData(const char* space, const std::string& part) {
        // Uses the agent's open session, so it has to be called after a job or InitSession and
        // before EndSession.
        const uint32_t h = ag::state().handle;
        vlqObjName name{};
        std::snprintf(name.fs, sizeof name.fs, "%s", space);
        std::snprintf(name.hl, sizeof name.hl, "*");
        std::snprintf(name.ll, sizeof name.ll, "*%s*", part.c_str());
        name.objType = VLQ_OBJ_FILE;
        vlqQryArchiveData q{};
        q.stVersion = 1;
        q.objName = &name;
        q.owner = "";
        // The largest year in both upper bounds, with lower bounds left at zero, keeps the dates
        // from filtering anything out.
        q.insDateUpperBound.year = 65535;
        q.expDateUpperBound.year = 65535;
        q.descr = "*";
        EXPECT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
        auto r = std::make_unique<vlqArchiveResp>();
        vlqU64 id{};
        for (;;) {
            r->stVersion = 2;
            vlqDataBlk blk{1, sizeof(vlqArchiveResp), 0, reinterpret_cast<char*>(r.get())};
            // 2200 is the return code that tells there is more to fetch, here and in the data loop
            // below; any other code ends the loop.
            if (vlqGetNextQObj(h, &blk) != 2200) break;
            // Keeps the highest object id, comparing the high half before the low one, and takes
            // it for the newest object. If nothing matches, the id stays zero.
            if (r->objId.hi > id.hi || (r->objId.hi == id.hi && r->objId.lo > id.lo)) id = r->objId;
        }
        vlqEndQuery(h);
        vlqGetList list{2, 1, &id, nullptr};
        EXPECT_EQ(vlqBeginGetData(h, 1, gtArchive, &list), 0);
        Bytes data;
        std::vector<char> buf(1 << 20);
        vlqDataBlk d{1, static_cast<uint32_t>(buf.size()), 0, buf.data()};
        int16_t rc = vlqGetObj(h, &id, &d);
        for (;;) {
            // The data is appended before the return code is looked at, because the last piece
            // arrives together with the code that ends the loop.
            data.insert(data.end(), buf.begin(), buf.begin() + d.numBytes);
            if (rc != 2200) break;
            // Reset before each call, so that a call which delivers nothing does not append the
            // previous piece again.
            d.numBytes = 0;
            rc = vlqGetData(h, &d);
        }
        vlqEndGetObj(h);
        vlqEndGetData(h);
        return data;
    }
    // An object made by hand in its own transaction.
    void storeObject(const char* space, const std::string& ll, const std::string& desc,
                     const std::string& info, const Bytes& data) {
        // An ASSERT only leaves this helper, not the test that called it. The test goes on and
        // shows the failure again through a restore that finds no object.
        ASSERT_EQ(ag::InitSession("SRV1", "NODE1", "pw", 0, 0), 0);
        // The file spaces are registered before the transaction begins, since the object is sent
        // into one of them.
        ASSERT_EQ(ag::registerFileSpaces(), 0);
        const uint32_t h = ag::state().handle;
        vlqObjName name{};
        std::snprintf(name.fs, sizeof name.fs, "%s", space);
        std::snprintf(name.hl, sizeof name.hl, "%s", ag::kHighLevel);
        std::snprintf(name.ll, sizeof name.ll, "%s", ll.c_str());
        name.objType = VLQ_OBJ_FILE;
        vlqSndArchiveData arch{1, desc.c_str()};
        vlqObjAttr attr{};
        attr.stVersion = 2;
        attr.objInfoLength = static_cast<uint16_t>(info.size());
        attr.objInfo = info.data();
        ASSERT_EQ(vlqBeginTxn(h), 0);
        ASSERT_EQ(vlqSendObj(h, stArchiveMountWait, &arch, &name, &attr, nullptr), 0);
        // An object without data skips the send call but still goes through the end of the object
        // and the commit.
        if (!data.empty()) {
            vlqDataBlk blk{1, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                           const_cast<char*>(reinterpret_cast<const char*>(data.data()))};
            ASSERT_EQ(vlqSendData(h, &blk), 0);
        }
        ASSERT_EQ(vlqEndSendObj(h), 0);
        uint16_t reason = 0;
        ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    }

    kvztest::Store store_;
    int parent_ = -1, agent_ = -1;
};

// Blocks of 8192 random bytes alternate with 8192 zeros, so both compressible and incompressible
// data pass through a 32768-byte block. The seed makes contents repeatable and different between
// files.
std::string pattern(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        if ((i / 8192) % 2 == 0) s[i] = static_cast<char>(rng());
    return s;
}

// Three files, sizes around the block size: blocks go out 0, 1, 2, 0, ... and come back byte-exact.
TEST_F(AgentStore, MultiplexedBackupAndRestore) {
    for (int compression : {0, 1}) {
        SCOPED_TRACE(compression);
        const std::vector<std::string> contents = {pattern(4 * 32768 + 5, 1), pattern(3 * 32768, 2),
                                                   pattern(5 * 32768 + 1, 3)};
        std::vector<std::string> paths;
        // The compression setting is part of the name, because the objects of the first pass are
        // still in the store during the second.
        for (size_t i = 0; i < contents.size(); ++i)
            paths.push_back(file("m" + std::to_string(compression) + std::to_string(i), contents[i]));
        // Both buffers are 32768 bytes, so the stored object can be walked block by block below.
        ag::backupJob(agent_, request(paths, compression, 32768, 32768));
        const auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kBackupOk) << errors(ms);
        const Bytes stream = objectData("zuqmux", "mux");
        std::vector<int> order;
        // Uncompressed blocks lie 32768 + 24 bytes apart, the header standing in front of a full
        // block of data. Compressed ones start every 32768 bytes, with the header inside that
        // size.
        for (size_t at = 0; at + 24 <= stream.size(); at += compression ? 32768 : 32768 + 24) {
            const ag::BlockHeader h = ag::readBlockHeader(stream.data() + at);
            EXPECT_EQ(h.version, 1);
            order.push_back(h.stream);
        }
        ASSERT_GE(order.size(), 3u);
        // Only the presence of each stream is checked here; the exact order of turns is checked on
        // the block control itself in BlockControlRoundRobinAndKeep.
        for (int stream : {0, 1, 2}) EXPECT_NE(std::find(order.begin(), order.end(), stream), order.end());
        // With all three files gone, those found afterwards can only come from the restore, and
        // the second one being absent proves that it was not restored unasked.
        for (const std::string& p : paths) std::filesystem::remove(p);
        // Two of three asked: the third stays away.
        ag::restoreJob(agent_, restoreOf({paths[0], paths[2]}));
        const auto rs = drain();
        ASSERT_EQ(lastType(rs), proto::kRestoreOk) << errors(rs);
        std::ifstream a(paths[0], std::ios::binary), c(paths[2], std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(a), {}) == contents[0]);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(c), {}) == contents[2]);
        EXPECT_FALSE(std::filesystem::exists(paths[1]));
    }
}

// A performance test's backup sends the buffers' test data: in every block the first
// (100 - RANDOM_CONTENT) % of the data area zero, the rest random; without a test switch the file.
TEST_F(AgentStore, PerformanceBackupSendsRandomContent) {
    const struct {
        const char* name;
        // Of the five numbers the first is the test switch and the fourth the random percentage.
        // The first case sets the percentage to 50 with the switch off, which must have no effect.
        std::array<int32_t, 5> tests;
        int zeroPercent;  // -1: the file's own bytes
    } cases[] = {
        {"no test switch", {0, 0, 0, 50, 1000}, -1},
        {"half random", {1, 0, 0, 50, 1000}, 50},
        {"all random", {1, 0, 0, 100, 1000}, 0},
        {"no random", {1, 0, 0, 0, 1000}, 100},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content(3 * 32768, 'x');
        // The counter gives each case its own file name, so the lookup by name finds this case's
        // object and not an earlier one.
        const std::string path = file("rnd" + std::to_string(n++) + "-file", content);
        proto::BackupRequest req = request({path}, 0, 32768, 131072);
        req.tests = c.tests;
        ag::backupJob(agent_, req);
        const auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kBackupOk) << errors(ms);
        const Bytes stream = objectData("sapdba", std::filesystem::path(path).filename().string());
        // Three full blocks of 32768 bytes, each behind a 24-byte header: 98376 bytes in all.
        ASSERT_EQ(stream.size(), 3u * (32768 + 24));
        for (size_t at = 0; at < stream.size(); at += 32768 + 24) {
            const unsigned char* data = stream.data() + at + 24;
            if (c.zeroPercent < 0) {
                EXPECT_TRUE(std::all_of(data, data + 32768, [](unsigned char b) { return b == 'x'; }));
                continue;
            }
            // At 50 percent the first 16384 bytes of each block are zero and the remaining 16384
            // random.
            const size_t zeros = 32768u * static_cast<size_t>(c.zeroPercent) / 100;
            EXPECT_TRUE(std::all_of(data, data + zeros, [](unsigned char b) { return b == 0; })) << at;
            const auto nonzero =
                std::count_if(data + zeros, data + 32768, [](unsigned char b) { return b != 0; });
            // About one random byte in 256 is zero by chance, so nine tenths are asked for and not
            // all: of 16384 random bytes at least 14746 must be non-zero. With no random part both
            // sides are 0 and the check holds.
            EXPECT_GE(nonzero * 10, static_cast<long>(32768 - zeros) * 9) << at;
        }
    }
}

// The agent program's loop over a loopback connection, with the sleeps counted on a fast clock:
// 30 requests with a start delay of 1 s on the agent's open session sleep once, before the
// sign-on, not once per request.
TEST_F(AgentStore, StartDelayOnlyBeforeANewSignOn) {
    const std::string path = file("delayed", pattern(40000, 5));
    ag::backupJob(agent_, request({path}, 0));
    ASSERT_EQ(lastType(drain()), proto::kBackupOk);
    // The backup left its session open. It is ended here so that the agent thread has to sign on
    // anew, which is the one moment the delay is expected.
    ag::EndSession();

    const kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
    // Connecting before accepting works in one thread, because the system completes the connection
    // in the listener's queue. Port 0 above lets the system choose a free port.
    const int agentFd = proto::comm_connect("127.0.0.1", listener.localAddress().port());
    ASSERT_GE(agentFd, 0);
    ASSERT_TRUE(listener.waitReadable(kvztest::hangGuardMs()));
    const kvz::os::Socket parent = listener.accept();
    kvz::FastClock clock;
    // The clock is replaced and the delays are switched on before the thread starts, so its very
    // first sleep is already counted.
    kvz::ScopedClock scoped(clock);
    ag::setJobDelaysForTests(false);
    std::thread agent([&] { ag::runAgent(agentFd, 1, proto::kJobRestore); });
    // The next result of the agent, bounded in time.
    auto result = [&]() -> int32_t {
        // Each wait is bounded by the hang guard and the number of messages by 1000, so an agent
        // that is silent or sends only other messages ends in 0 and not in a hang.
        for (int i = 0; i < 1000 && parent.waitReadable(kvztest::hangGuardMs()); ++i) {
            const proto::Received m = proto::receive_message(parent.fd());
            // Anything but a message of kind 1 ends the search with 0, which the callers treat as
            // a failure.
            if (m.kind != 1) return 0;
            if (m.header.type == proto::kOkMsg || m.header.type == proto::kRestoreOk ||
                m.header.type == proto::kRestoreError)
                return m.header.type;
        }
        return 0;
    };
    // The agent reports once on its own before the first request. This is an EXPECT because
    // leaving the test here would destroy a thread that is still joinable and end the whole
    // program.
    EXPECT_EQ(result(), proto::kOkMsg);
    int restored = 0;
    for (int i = 0; i < 30; ++i) {
        proto::RestoreRequest req = restoreOf({path});
        req.delay = 1;
        req.retries = 2;
        proto::send_restore_msg(parent.fd(), req);
        // A failed restore only leaves the loop, so that the stop message is still sent and the
        // thread joined; the count of restores reports the failure at the end.
        if (result() != proto::kRestoreOk) break;
        ++restored;
    }
    proto::send_stop_msg(parent.fd());
    agent.join();
    ::close(agentFd);
    ag::setJobDelaysForTests(true);
    // Puts the fixture's own descriptor back into the global state, since the connection used by
    // the agent thread has just been closed.
    ag::state().fd = agent_;
    EXPECT_EQ(restored, 30);
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1000));
}

// With every file's blocks ready, the storage function takes them 0, 1, 2, 0, 1, 2, each file's
// in sequence order; on restore the blocks of files not asked for are freed at once.
TEST_F(AgentStore, BlockControlRoundRobinAndKeep) {
    int disk = 32768, vorn = 32768, totalDisk = 0, totalVorn = 0;
    // Both sizes are passed by address and may be changed, so the adjusted values are the ones
    // used to create the blocks.
    ag::AdjustBlockSizes(&disk, &vorn);
    ASSERT_EQ(ag::CreateAndInitBcs(disk, &totalDisk, vorn, &totalVorn, 3, ag::VORN_BACKUP, 24), 0);
    // The pool is 5 MiB divided by the block size plus 4096: 5242880 / 36864 gives 142 blocks.
    EXPECT_EQ(ag::BcsDisk().size(), static_cast<size_t>(5242880 / (32768 + 4096)));
    const std::array<bool, 8> none{};
    bool signal = false;
    for (int round = 0; round < 2; ++round)
        for (int f = 0; f < 3; ++f) {
            int t = -1;
            // Returns 1 and the index of a free target block. For a reader the source index is not
            // needed, so a null pointer is passed for it.
            ASSERT_EQ(ag::ReserveBlocks(ag::DISK_BACKUP_NOMEMCOPY, f, nullptr, &t, 3), 1);
            ASSERT_EQ(ag::SetBlockStatus(ag::DISK_BACKUP_NOMEMCOPY, f, -1, 0, t, 100, false, round == 1, 24,
                                         3, none, &signal),
                      0);
            // The header lies in the 24 bytes just in front of the block's data, and its total
            // length includes itself: 100 + 24 = 124.
            const ag::BlockHeader h = ag::readBlockHeader(ag::BcsDisk()[static_cast<size_t>(t)].pbData - 24);
            EXPECT_EQ(h.stream, f);
            EXPECT_EQ(h.totalLength, 124);
        }
    std::vector<std::pair<int, uint32_t>> order;
    for (int i = 0; i < 6; ++i) {
        int s = -1;
        // File 0 is passed on each call, yet the blocks come from all files in turn: the choice is
        // made by the block control, not by this argument.
        ASSERT_EQ(ag::ReserveBlocks(ag::VORN_BACKUP_NOMEMCOPY, 0, &s, nullptr, 3), 1);
        const ag::Block& b = ag::BcsDisk()[static_cast<size_t>(s)];
        order.emplace_back(b.iFileNum, b.uiSequenceNum);
        // Each block is given back before the next one is asked for, as the storage side does
        // after sending it.
        ag::SetBlockStatus(ag::VORN_BACKUP_NOMEMCOPY, b.iFileNum, s, 0, -1, 0, false, false, 24, 3, none,
                           &signal);
    }
    // Pairs of file and sequence number. Sequence numbers start at 1 and each file's first block
    // leaves before any second one.
    const std::vector<std::pair<int, uint32_t>> want = {{0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};
    EXPECT_EQ(order, want);
    int s = -1;
    // All six filled blocks have been taken, so the call reports 0 for nothing ready.
    EXPECT_EQ(ag::ReserveBlocks(ag::VORN_BACKUP_NOMEMCOPY, 0, &s, nullptr, 3), 0);
    ag::DestroyBcs();

    ag::AdjustBlockSizes(&disk, &vorn);
    ASSERT_EQ(ag::CreateAndInitBcs(disk, &totalDisk, vorn, &totalVorn, 4, ag::VORN_RESTORE, 24), 0);
    std::array<bool, 8> keep{};
    // Only file 2 of the four is wanted.
    keep[2] = true;
    for (int f = 0; f < 4; ++f) {
        int t = -1;
        ASSERT_EQ(ag::ReserveBlocks(ag::VORN_RESTORE, 0, nullptr, &t, 4), 1);
        ag::SetBlockStatus(ag::VORN_RESTORE, f, -1, 0, t, 124, false, false, 24, 4, keep, &signal);
        // A wanted block wakes the writer and becomes readable. An unwanted one goes straight back
        // to writable without a signal, so it cannot fill up the pool while no file writer would
        // ever take it.
        EXPECT_EQ(signal, f == 2);
        EXPECT_EQ(ag::BcsVorn()[static_cast<size_t>(t)].State, f == 2 ? ag::OK_2_READ : ag::OK_2_WRITE);
    }
    ag::DestroyBcs();
}

// Sizes 0, 1, a block multiple and 5 MiB + 1, one file an object.
TEST_F(AgentStore, SingleFilesOfEdgeSizes) {
    const size_t sizes[] = {0, 1, 65536, 5 * 1024 * 1024 + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size, static_cast<unsigned>(size));
        const std::string path = file("s" + std::to_string(size), content);
        // Odd sizes are compressed and even ones are not: 1 and 5242881 bytes go through the
        // codec, 0 and 65536 as they are.
        ag::backupJob(agent_, request({path}, size % 2 ? 1 : 0));
        auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kBackupOk) << errors(ms);
        std::filesystem::remove(path);
        ag::restoreJob(agent_, restoreOf({path}));
        ms = drain();
        ASSERT_EQ(lastType(ms), proto::kRestoreOk) << errors(ms);
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    }
}

// What is no regular file fails by itself as a backint error naming what it is; a file that is
// not there is a system error with its own cause. Nothing is stored for either.
TEST_F(AgentStore, FilesThatCannotBeReadFailWithTheirTrueCause) {
    const std::string fifo = store_.folder() + "/fifo";
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // job that opened it that way would hang and not fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = store_.folder() + "/folder";
    std::filesystem::create_directory(dir);
    const std::string missing = store_.folder() + "/missing";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {fifo, "5:File '" + fifo + "' cannot be saved : it is a FIFO, not a regular file.\n"},
        {"/dev/null", "5:File '/dev/null' cannot be saved : it is a character device, not a regular file.\n"},
        {dir, "5:File '" + dir + "' cannot be saved : it is a directory, not a regular file.\n"},
        {missing, "3:File '" + missing + "' cannot be read : No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = ENOENT;  // nothing stale may reach the text
        ag::backupJob(agent_, request({c.path}, 0));
        const auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kBackupError);
        EXPECT_EQ(errors(ms), c.error);
        // The result message comes last and names the file that failed.
        const auto& last = ms.back();
        EXPECT_EQ(proto::decode<proto::BackupError>(last.body).names[0], c.path);
    }
    ASSERT_EQ(ag::InitSession("SRV1", "NODE1", "pw", 0, 0), 0);
    // Single files are stored in this file space, so its name missing from the listing shows that
    // none of the four left an object.
    EXPECT_EQ(store_.admin({"list-objects", "--store", store_.storeDir()}).find("sapdba"), std::string::npos);
}

TEST_F(AgentStore, TooManyObjectsForOneTransactionStoreNothing) {
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) paths.push_back(file("t" + std::to_string(i), "x"));
    // A second store under the same server name, with a limit of three objects. Three files must
    // already fail, because the multiplexed data is stored as an object besides those of the
    // files.
    kvztest::Store small({"--max-txn-objects", "3"}, "SRV1", "SRV1.opt");
    small.addNode("NODE1", "pw");
    small.admin({"define-mc", "--store", small.storeDir(), "--name", "DEFAULT", "--default"});
    ::setenv("VLQI_CONFIG", small.optionFile().c_str(), 1);
    // A session with the same server, node and password would be reused, and the backup would then
    // reach the fixture's store and its limit of ten.
    ag::EndSession();
    ag::backupJob(agent_, request({paths[0], paths[1], paths[2]}, 0));
    const auto ms = drain();
    EXPECT_EQ(lastType(ms), proto::kBackupError);
    EXPECT_NE(errors(ms).find("transaction"), std::string::npos) << errors(ms);
    // No object may remain, so whatever was sent before the limit was hit must not have been
    // committed.
    EXPECT_EQ(small.admin({"list-objects", "--store", small.storeDir()}).find("mux"), std::string::npos);
    // Ends the session before the local store is destroyed at the end of the test.
    ag::EndSession();
}

// Objects made by hand: version 0, version 1 compressed with a record across two chunks, and
// broken version 2 headers.
TEST_F(AgentStore, HandMadeObjects) {
    const std::string desc = "SAP___B412021200_SRV1@DEFAULT#000001 1.COPY 0001";
    const std::string dir = store_.folder();
    {
        ag::ObjectInfo info;
        // Version 0 data has no block headers and no compression: the object's bytes are the
        // file's bytes.
        info.version = 0;
        info.setSize(100000);
        const std::string content = pattern(100000, 9);
        storeObject("sapdba", dir + "/v0", desc, ag::encodeObjectInfo(info),
                    Bytes(content.begin(), content.end()));
        ag::restoreJob(agent_, restoreOf({dir + "/v0"}));
        const auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kRestoreOk) << errors(ms);
        std::ifstream in(dir + "/v0", std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    }
    {
        // 131048-byte chunks; the zero word of a record ends the first chunk, its count starts the next.
        Bytes packed;
        Bytes expected;
        // 32761 non-zero words fill 131044 bytes without forming a record, which leaves exactly
        // four bytes of the first chunk for the zero word.
        for (size_t i = 0; i < 131048 / 4 - 1; ++i) {
            const Bytes w = words({static_cast<uint32_t>(i + 1)});
            packed.insert(packed.end(), w.begin(), w.end());
            expected.insert(expected.end(), w.begin(), w.end());
        }
        const Bytes rec = words({0, 9});
        packed.insert(packed.end(), rec.begin(), rec.end());
        // The count 9 stands for ten zero words, 40 bytes.
        expected.resize(expected.size() + 40, 0);
        // A word after the record shows that decoding goes on at the right place once the split
        // record has been put together.
        const Bytes tail = words({0xABCDEF01});
        packed.insert(packed.end(), tail.begin(), tail.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        ag::ObjectInfo info;
        info.version = 1;
        info.compression = 1;
        // The size recorded is that of the expanded file, not of the packed data.
        info.setSize(expected.size());
        storeObject("sapdba", dir + "/v1", desc, ag::encodeObjectInfo(info), packed);
        ag::restoreJob(agent_, restoreOf({dir + "/v1"}));
        const auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kRestoreOk) << errors(ms);
        std::ifstream in(dir + "/v1", std::ios::binary);
        const std::string got(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(got == std::string(expected.begin(), expected.end()))
            << got.size() << " " << expected.size();
    }
    struct Broken {
        const char* what;
        int version, stream, total;
    };
    // Each row breaks one field: a header version that is not 1, a stream number beyond the
    // object's single file, and a total length smaller than the 24 bytes of the header itself.
    const Broken broken[] = {
        {"header version 2", 2, 0, 124}, {"stream 9", 1, 9, 124}, {"total 10", 1, 0, 10}};
    int seq = 10;
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.what);
        ag::ObjectInfo info;
        info.version = 2;
        info.diskBlock = 4096;
        info.vornBlock = 4096;
        info.files = 1;
        info.headerLength = 24;
        info.setSize(100);
        const std::string name = dir + "/broken" + std::to_string(seq++);
        Bytes block(4096 + 24, 0);
        ag::writeBlockHeader(block.data(), ag::BlockHeader{b.version, 24, b.stream, b.total, true});
        storeObject("sapdba", name, desc, ag::encodeObjectInfo(info), block);
        ag::restoreJob(agent_, restoreOf({name}));
        const auto ms = drain();
        EXPECT_EQ(lastType(ms), proto::kRestoreError);
        // Damaged data is reported with exit class 6, and no partly written file may stay at the
        // destination.
        EXPECT_NE(errors(ms).find("6:"), std::string::npos) << errors(ms);
        EXPECT_FALSE(std::filesystem::exists(name));
    }
}

TEST_F(AgentStore, RefusedRestores) {
    const std::string dir = store_.folder();
    const std::string a = file("ra", "aaaa"), b = file("rb", "bbbb");
    // Two separate jobs make two objects; one request with both files would have made a single
    // multiplexed one.
    ag::backupJob(agent_, request({a}, 0));
    ag::backupJob(agent_, request({b}, 0));
    drain();
    // Two standard objects in one request.
    ag::restoreJob(agent_, restoreOf({a, b}));
    auto ms = drain();
    EXPECT_EQ(lastType(ms), proto::kRestoreError);
    EXPECT_NE(errors(ms).find("STORE_STANDARD"), std::string::npos) << errors(ms);
    // A symbolic link at the destination is not followed.
    std::filesystem::remove(a);
    // The link points at a file that does not exist. An open that followed it would create that
    // file, so its absence afterwards shows that nothing was written through the link.
    std::filesystem::create_symlink(dir + "/elsewhere", a);
    ag::restoreJob(agent_, restoreOf({a}));
    ms = drain();
    EXPECT_EQ(lastType(ms), proto::kRestoreError);
    EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
    // Files of two multiplexed objects.
    const std::string c = file("rc", "c"), d = file("rd", "d"), e = file("re", "e"), f = file("rf", "f");
    // Each pair shares one multiplexed object, so asking for c and e needs two such objects, which
    // one restore refuses.
    ag::backupJob(agent_, request({c, d}, 0));
    ag::backupJob(agent_, request({e, f}, 0));
    drain();
    ag::restoreJob(agent_, restoreOf({c, e}));
    ms = drain();
    EXPECT_NE(errors(ms).find("do not agree"), std::string::npos) << errors(ms);
    // Unknown file.
    ag::restoreJob(agent_, restoreOf({dir + "/none"}));
    ms = drain();
    EXPECT_NE(errors(ms).find("Query failed, because object not found."), std::string::npos) << errors(ms);
}

TEST_F(AgentStore, Sessions) {
    ASSERT_EQ(ag::InitSession("SRV1", "NODE1", "pw", 0, 0), 0);
    const uint32_t first = ag::state().handle;
    // Signing on with the same server, node and password keeps the open session, handle included.
    EXPECT_EQ(ag::InitSession("SRV1", "NODE1", "pw", 0, 0), 0);
    EXPECT_EQ(ag::state().handle, first);
    // Another server name ends the open session before the new sign-on, so when that fails the
    // handle is 0 and no session is left.
    EXPECT_NE(ag::InitSession("OTHER", "NODE1", "pw", 0, 0), 0);
    EXPECT_EQ(ag::state().handle, 0u);
    // This name stands for the default server, so no server option is written; the blank in front
    // of the next option stays.
    EXPECT_EQ(ag::sessionOptions("DEFAULT_VORN_SERVER"), " -COMPRESSALWAYS=YES");
    EXPECT_EQ(ag::sessionOptions("SRV1"), "-SERVERNAME=SRV1 -COMPRESSALWAYS=YES");
    ::unsetenv("VLQI_CONFIG");
    // Clears the errors of the failed sign-on above, so the text checked below comes from the
    // missing variable alone.
    drain();
    // Works as a test only because no session is open at this point; an open one for the same
    // server could be reused without reading the configuration.
    EXPECT_EQ(ag::InitSession("SRV1", "NODE1", "pw", 0, 0), 2);
    EXPECT_NE(errors(drain()).find("VLQI_CONFIG"), std::string::npos);
}

}  // namespace

namespace {
// A folder for the case on a file system of the kind asked (tmpfs or not), empty when none is.
std::string folderOn(bool tmpfs, const std::string& fallback) {
    // Tries the store's own folder first and returns the first candidate that is of the wanted
    // kind and can be written to.
    for (const std::string& d : {fallback, std::string("/var/tmp"), std::string("/dev/shm")}) {
        struct statfs fs {};
        if (::statfs(d.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC) == tmpfs &&
            ::access(d.c_str(), W_OK) == 0)
            return d;
    }
    return "";
}
}  // namespace

// A file with a short last block, on a disk file system (unbuffered, the last block written after
// the handle drops O_DIRECT) and on tmpfs: restored byte-exact either way.
TEST_F(AgentStore, ShortLastBlockOnDiskAndOnTmpfs) {
    for (bool tmpfs : {false, true}) {
        SCOPED_TRACE(tmpfs ? "tmpfs" : "disk");
        const std::string base = folderOn(tmpfs, store_.folder());
        // A machine without such a file system skips this half of the test and does not fail it.
        if (base.empty()) continue;
        // mkdtemp replaces the six X in place, so the text has to be a modifiable string.
        std::string folder = base + "/kvz-short-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr) << base;
        // Three full blocks and five bytes. Unbuffered writes need aligned lengths, which the last
        // five bytes cannot meet.
        const std::string content = pattern(3 * 32768 + 5, 9);
        const std::string path = folder + "/short";
        std::ofstream(path, std::ios::binary) << content;
        ag::backupJob(agent_, request({path}, 0));
        auto ms = drain();
        ASSERT_EQ(lastType(ms), proto::kBackupOk) << errors(ms);
        std::filesystem::remove(path);
        // The trace level is raised for the restore only. The agent's traces then arrive as text
        // messages, which are gathered below to see which way of writing was taken.
        ag::state().traceLevel = 201;
        ag::restoreJob(agent_, restoreOf({path}));
        ag::state().traceLevel = 0;
        ms = drain();
        EXPECT_EQ(lastType(ms), proto::kRestoreOk) << errors(ms);
        std::string traces;
        for (const auto& m : ms)
            if (m.header.type == proto::kAgentText) traces += proto::decode<proto::TextMsg>(m.body).text;
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
        // The reopening is demanded only on disk; on tmpfs just the restored bytes count.
        if (!tmpfs) {
            EXPECT_NE(traces.find("File will be reopened"), std::string::npos) << traces;
        }
        // The folder can lie outside the store's own folder, so it has to be removed here.
        std::filesystem::remove_all(folder);
    }
}
