// The parent-agent wire format: golden bytes of every message type over a loopback connection,
// the read primitive on split and cut streams, versions, and messages without a layout.
#include "classic/protocol/protocol.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "classic/protocol/restore-target.h"
#include "platform/os/byte-order.h"
#include "platform/os/socket.h"

namespace {

namespace proto = kvz::classic::proto;

// A connected pair of loopback TCP sockets.
struct Loopback {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // connect runs on a second thread while this one waits in accept; each thread sets its own
    // member, so they share no data but the listener.
    Loopback() {
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        std::thread t([&] { a = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port()); });
        b = listener.accept();
        // The join must come before the constructor returns: it guarantees that a is set, and
        // destroying a thread that is still joinable would end the program.
        t.join();
    }
    kvz::os::Socket a, b;
};

// Reads four bytes, lowest first, whatever the byte order of the host. There is no bounds check,
// so the caller must have tested the body's size before.
int32_t i32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int32_t>(kvz::bytes::getLE32(&b[off]));
}
double f64(const std::vector<uint8_t>& b, size_t off) {
    // The eight bytes are put together as an integer first and then copied bit for bit. Fields lie
    // at odd offsets such as 2373, where reading a double through a cast pointer would be
    // undefined.
    const uint64_t bits = kvz::bytes::getLE64(&b[off]);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
// The text of a field: the bytes up to its NUL, which must lie inside the width.
std::string text(const std::vector<uint8_t>& b, size_t off, size_t width) {
    const char* p = reinterpret_cast<const char*>(&b[off]);
    // A missing NUL is reported but does not stop the test; strnlen below keeps the read inside
    // the field even then.
    EXPECT_EQ(b[off + width - 1], 0) << "field at " << off << " is not terminated";
    return std::string(p, strnlen(p, width));
}

// One row per message. The size and the offsets used in check count from the start of the body,
// without the 16 header bytes. Some send functions hold references to the request objects of the
// test, so a row must not outlive them.
struct Golden {
    const char* name;
    int32_t type;
    size_t size;
    std::function<void(int fd)> send;
    std::function<void(const std::vector<uint8_t>&)> check;
};

// Fills the first n slots with the stem and a number from 1: names("/d/f", 3) gives /d/f1, /d/f2,
// /d/f3, and the slots behind stay as they were constructed. The field has eight slots on the
// wire, so n must not be above 8.
proto::Names names(const std::string& stem, size_t n) {
    proto::Names out;
    for (size_t i = 0; i < n; ++i) out[i] = stem + std::to_string(i + 1);
    return out;
}

// Each message goes through its real send function and a socket, and its fields are then looked up
// at fixed byte offsets. The offsets are written as numbers, not taken from the encoder, so a
// moved or resized field fails here even if encode and decode still agree with each other.
TEST(Protocol, GoldenBytesOfEveryType) {
    proto::BackupRequest backup;
    backup.server = "SRV1";
    backup.mgmt = "DEFAULT";
    backup.password = "secret";
    // Three of the eight slots are used, so the check can also see that an unused slot arrives as
    // an empty text.
    backup.names = names("/d/f", 3);
    backup.node = "NODE1";
    backup.descs = names("D", 3);
    backup.sizes = {1.5, 2.5, 3.5};
    backup.copies = {1, 2, 0};
    backup.retries = 3;
    backup.delay = 1;
    backup.diskBuffer = 32768;
    backup.vornBuffer = 131072;
    backup.compression = 1;
    backup.tests = {0, 1, 0, 5, 1000};

    proto::BackupOk ok;
    ok.server = "SRV1";
    ok.mgmt = "MC";
    ok.names = names("/d/f", 2);
    ok.copy = 2;
    ok.diskTime = 0.25;
    ok.vornTime = 0.75;
    // The second entry is filled, not the first, so that the check depends on the distance of 84
    // bytes between entries.
    ok.stats[1].values = {1, 2, 3, 4, 5, 6, 2.5};

    proto::RestoreRequest restore;
    restore.server = "SRV1";
    restore.password = "pw";
    restore.names = names("/d/f", 8);
    restore.node = "N";
    restore.descs = names("D", 8);
    restore.paths = names("/t", 8);
    restore.retries = 4;
    restore.delay = 2;
    restore.diskBuffer = 7;
    restore.vornBuffer = 8;
    restore.tests = {1, 2, 3, 4, 5};
    restore.fsync = 10;

    proto::RestoreOk rok;
    rok.server = "S";
    rok.bids = names("SAP___B412011200_", 1);
    rok.names = names("/d/f", 1);
    rok.paths = names("/t", 1);
    rok.diskTime = 1.25;
    rok.vornTime = 2.25;
    // The last value of the last entry: a wrong count or width of the entries before it would move
    // it.
    rok.stats[7].values[6] = 3.0;

    const Golden cases[] = {
        {"stop", proto::kStop, 0, [](int fd) { proto::send_stop_msg(fd); }, [](const auto&) {}},
        {"header only", proto::kHeaderOnly, 0, [](int fd) { proto::send_header_only_msg(fd, 3); },
         [](const auto&) {}},
        {"ok", proto::kOkMsg, 8, [](int fd) { proto::send_ok_msg(fd, 2, 4); },
         [](const auto& b) {
             // The body holds only the job and the version; the 2 passed to the send function is
             // not in it. The caller gives no version either, the send function adds it.
             EXPECT_EQ(i32(b, 0), 4);
             EXPECT_EQ(i32(b, 4), 2072501);
         }},
        {"progress", proto::kProgressMsg, 280,
         [](int fd) {
             proto::send_progress_msg(fd, 2, {7, 42.5, "/d/f1", 2, 0.5});
         },
         [](const auto& b) {
             EXPECT_EQ(i32(b, 0), 7);
             // The double follows the 4-byte number directly, at offset 4 and not 8: the layout
             // has no padding. The sum is 4 + 8 + 256 + 4 + 8 = 280.
             EXPECT_EQ(f64(b, 4), 42.5);
             EXPECT_EQ(text(b, 12, 256), "/d/f1");
             EXPECT_EQ(i32(b, 268), 2);
             EXPECT_EQ(f64(b, 272), 0.5);
         }},
        {"error, text cut to 2048", proto::kErrorMsg, 2065,
         [](int fd) {
             proto::send_error_msg(fd, 2, {11, 12, 3, 13, std::string(3000, 'x')});
         },
         [](const auto& b) {
             EXPECT_EQ(i32(b, 0), 11);
             EXPECT_EQ(i32(b, 4), 12);
             EXPECT_EQ(i32(b, 8), 3);
             EXPECT_EQ(i32(b, 12), 13);
             // Of the 3000 characters 2048 arrive, and the field has one byte more for the NUL: 16
             // + 2049 = 2065.
             EXPECT_EQ(text(b, 16, 2049), std::string(2048, 'x'));
         }},
        {"agent text", proto::kAgentText, 2049, [](int fd) { proto::send_text_msg(fd, 2, "hello"); },
         [](const auto& b) { EXPECT_EQ(text(b, 0, 2049), "hello"); }},
        {"backup request", proto::kBackupRequest, 4683, [&](int fd) { proto::send_backup_msg(fd, backup); },
         [](const auto& b) {
             EXPECT_EQ(text(b, 0, 65), "SRV1");
             EXPECT_EQ(text(b, 65, 256), "DEFAULT");
             EXPECT_EQ(text(b, 321, 65), "secret");
             // The names begin behind 65 + 256 + 65 = 386 bytes. Eight slots of 256 bytes take
             // 2048, which puts the node at 2434.
             EXPECT_EQ(text(b, 386, 256), "/d/f1");
             EXPECT_EQ(text(b, 386 + 2 * 256, 256), "/d/f3");
             EXPECT_EQ(text(b, 386 + 3 * 256, 256), "");
             EXPECT_EQ(text(b, 2434, 65), "NODE1");
             EXPECT_EQ(text(b, 2499 + 256, 256), "D2");
             // Eight doubles from 4547 and eight 4-byte copies from 4611 lead to 4643, where the
             // single numbers start. The second size is thus at + 8 and the second copy at + 4.
             EXPECT_EQ(f64(b, 4547 + 8), 2.5);
             EXPECT_EQ(i32(b, 4611 + 4), 2);
             EXPECT_EQ(i32(b, 4643), 3);
             EXPECT_EQ(i32(b, 4647), 1);
             EXPECT_EQ(i32(b, 4651), 32768);
             EXPECT_EQ(i32(b, 4655), 131072);
             EXPECT_EQ(i32(b, 4659), 1);
             EXPECT_EQ(i32(b, 4663 + 12), 5);
             EXPECT_EQ(i32(b, 4663 + 16), 1000);
         }},
        {"backup ok", proto::kBackupOk, 3061,
         [&](int fd) { proto::send_message(fd, proto::kBackupOk, 1, proto::encode(ok)); },
         [](const auto& b) {
             EXPECT_EQ(text(b, 65, 256), "MC");
             EXPECT_EQ(text(b, 321 + 256, 256), "/d/f2");
             EXPECT_EQ(i32(b, 2369), 2);
             EXPECT_EQ(f64(b, 2373), 0.25);
             EXPECT_EQ(f64(b, 2381), 0.75);
             // Entries start at 2389 and take 84 bytes each, so 8 * 84 = 672 more bytes give the
             // 3061 of the row. The seven doubles are the first 56 bytes of an entry; the 28 bytes
             // behind them are not looked at here.
             EXPECT_EQ(f64(b, 2389 + 84), 1.0);
             EXPECT_EQ(f64(b, 2389 + 84 + 40), 6.0);
             EXPECT_EQ(f64(b, 2389 + 84 + 48), 2.5);
         }},
        {"backup error", proto::kBackupError, 2629,
         [](int fd) {
             proto::BackupError e;
             e.names = names("/e", 1);
             e.error = "disk full";
             e.copy = 1;
             proto::send_message(fd, proto::kBackupError, 1, proto::encode(e));
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 321, 256), "/e1");
             EXPECT_EQ(text(b, 2369, 256), "disk full");
             EXPECT_EQ(i32(b, 2625), 1);
         }},
        {"query request", proto::kQueryRequest, 715,
         [](int fd) {
             proto::send_query_msg(fd, {"S", "N", "P", "#NULL", "/d/f", 3, 9});
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 65, 65), "N");
             EXPECT_EQ(text(b, 130, 65), "P");
             EXPECT_EQ(text(b, 195, 256), "#NULL");
             EXPECT_EQ(text(b, 451, 256), "/d/f");
             EXPECT_EQ(i32(b, 707), 3);
             EXPECT_EQ(i32(b, 711), 9);
         }},
        {"query result", proto::kQueried, 715,
         [](int fd) {
             proto::send_message(
                 fd, proto::kQueried, 1,
                 proto::encode(proto::QueryResult{"S", "BID", "/d/f", "20241201", "20251201", 1e10}));
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 65, 256), "BID");
             EXPECT_EQ(text(b, 321, 256), "/d/f");
             // The two dates start 65 bytes apart, but only the first 15 and 25 bytes of them are
             // read. The bytes from 592 to 641 and from 667 to 706 are therefore not covered by
             // this check.
             EXPECT_EQ(text(b, 577, 15), "20241201");
             EXPECT_EQ(text(b, 642, 25), "20251201");
             EXPECT_EQ(f64(b, 707), 1e10);
         }},
        {"query ok", proto::kQueryOk, 0, [](int fd) { proto::send_message(fd, proto::kQueryOk, 1, {}); },
         [](const auto&) {}},
        {"delete error", proto::kDeleteError, 768,
         [](int fd) {
             proto::send_message(fd, proto::kDeleteError, 1,
                                 proto::encode(proto::ErrorTexts{{"BID", "/d/f", "why"}}));
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 0, 256), "BID");
             EXPECT_EQ(text(b, 256, 256), "/d/f");
             EXPECT_EQ(text(b, 512, 256), "why");
         }},
        {"restore request", proto::kRestoreRequest, 6379,
         [&](int fd) { proto::send_restore_msg(fd, restore); },
         [](const auto& b) {
             EXPECT_EQ(text(b, 65, 65), "pw");
             // All eight slots are filled in this request, so the last one is tested right in
             // front of the node: 130 + 2048 = 2178.
             EXPECT_EQ(text(b, 130 + 7 * 256, 256), "/d/f8");
             EXPECT_EQ(text(b, 2178, 65), "N");
             EXPECT_EQ(text(b, 2243, 256), "D1");
             EXPECT_EQ(text(b, 4291 + 256, 256), "/t2");
             EXPECT_EQ(i32(b, 6339), 4);
             EXPECT_EQ(i32(b, 6343), 2);
             EXPECT_EQ(i32(b, 6347), 7);
             EXPECT_EQ(i32(b, 6351), 8);
             EXPECT_EQ(i32(b, 6355 + 16), 5);
             EXPECT_EQ(i32(b, 6375), 10);
         }},
        {"restore ok", proto::kRestoreOk, 6897,
         [&](int fd) { proto::send_message(fd, proto::kRestoreOk, 1, proto::encode(rok)); },
         [](const auto& b) {
             EXPECT_EQ(text(b, 65, 256), "SAP___B412011200_1");
             EXPECT_EQ(text(b, 2113, 256), "/d/f1");
             EXPECT_EQ(text(b, 4161, 256), "/t1");
             EXPECT_EQ(f64(b, 6209), 1.25);
             EXPECT_EQ(f64(b, 6217), 2.25);
             // The last entry starts at 6225 + 588 = 6813 and its seventh value at 6861. With the
             // 28 bytes behind the values the body ends at 6897, the longest in this table.
             EXPECT_EQ(f64(b, 6225 + 7 * 84 + 48), 3.0);
         }},
        {"restore error", proto::kRestoreError, 4421,
         [](int fd) {
             proto::RestoreError e;
             e.rc = 17;
             e.server = "S";
             e.bids = names("B", 1);
             e.names = names("/d/f", 1);
             e.error = "gone";
             proto::send_message(fd, proto::kRestoreError, 1, proto::encode(e));
         },
         [](const auto& b) {
             EXPECT_EQ(i32(b, 0), 17);
             EXPECT_EQ(text(b, 4, 65), "S");
             EXPECT_EQ(text(b, 69, 256), "B1");
             EXPECT_EQ(text(b, 2117, 256), "/d/f1");
             EXPECT_EQ(text(b, 4165, 256), "gone");
         }},
        {"delete versions", proto::kDeleteRequest, 463,
         [](int fd) {
             proto::send_delete_msg(fd, {"S", "N", "P", "SAP___", 5, 3, 1});
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 195, 256), "SAP___");
             EXPECT_EQ(i32(b, 451), 5);
             EXPECT_EQ(i32(b, 455), 3);
             EXPECT_EQ(i32(b, 459), 1);
         }},
        {"delete backup id", proto::kDeleteBidRequest, 463,
         [](int fd) {
             proto::send_delete_bid_msg(fd, {"S", "N", "P", "SAP___B412011200", 5, 3, 1});
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 195, 256), "SAP___B412011200");
             // The caller passed 5 here as in the row above, but a delete by backup id sends 0 in
             // this place. The two requests otherwise share one layout of 463 bytes.
             EXPECT_EQ(i32(b, 451), 0);
         }},
        {"deleted", proto::kDeleted, 512,
         [](int fd) {
             proto::send_message(fd, proto::kDeleted, 1, proto::encode(proto::DeletedMsg{"B", "/d/f"}));
         },
         [](const auto& b) {
             EXPECT_EQ(text(b, 0, 256), "B");
             EXPECT_EQ(text(b, 256, 256), "/d/f");
         }},
    };
    // All rows share one connection, so a message read too short or too long also breaks the row
    // after it.
    Loopback link;
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        // Sending and receiving happen on the same thread. This works because a whole message, at
        // most 16 + 6897 bytes, fits into the socket buffers; a much larger one would block here
        // with nobody reading.
        c.send(link.a.fd());
        const proto::Received r = proto::receive_message(link.b.fd());
        ASSERT_EQ(r.kind, 1);
        EXPECT_EQ(r.header.magic, 4711);
        EXPECT_EQ(r.header.type, c.type);
        EXPECT_EQ(r.header.length, static_cast<int32_t>(c.size));
        // The receiver's table of lengths must agree with what the encoder produced.
        EXPECT_EQ(proto::bodyLength(c.type), static_cast<int>(c.size));
        // This has to stop the test, because the checks index into the body without testing its
        // bounds.
        ASSERT_EQ(r.body.size(), c.size);
        c.check(r.body);
    }
    // Decoding gives back what was encoded.
    EXPECT_EQ(proto::decode<proto::BackupRequest>(proto::encode(backup)).names[2], "/d/f3");
    EXPECT_EQ(proto::decode<proto::BackupOk>(proto::encode(ok)).stats[1].values[6], 2.5);
    EXPECT_EQ(proto::decode<proto::RestoreRequest>(proto::encode(restore)).fsync, 10);
    // A body of 100 bytes where the layout needs 6897 must be refused, not decoded in part.
    EXPECT_THROW(proto::decode<proto::RestoreOk>(std::vector<uint8_t>(100)), std::invalid_argument);
}

TEST(Protocol, HeaderBytes) {
    const auto b = proto::encodeHeader({4711, 31, 3, 6897});
    // Four numbers of 4 bytes, lowest byte first: 4711 is 0x1267 and gives 67 12, and 6897 is
    // 0x1af1 and gives f1 1a.
    const uint8_t expected[16] = {0x67, 0x12, 0, 0, 31, 0, 0, 0, 3, 0, 0, 0, 0xf1, 0x1a, 0, 0};
    EXPECT_EQ(std::memcmp(b.data(), expected, 16), 0);
}

TEST(Protocol, ReadSockOnSplitAndCutStreams) {
    Loopback link;
    // A message arriving in pieces is read whole.
    std::thread writer([&] {
        const auto head = proto::encodeHeader({4711, proto::kOkMsg, 1, 8});
        const auto body = proto::encode(proto::OkMsg{3, 2072501});
        std::string all(head.begin(), head.end());
        all.append(body.begin(), body.end());
        // The 24 bytes go out as 5, 5, 5, 5 and 4. The fourth piece covers bytes 15 to 19 and so
        // crosses the border between header and body at 16.
        for (size_t at = 0; at < all.size(); at += 5) {
            link.a.sendAll(all.data() + at, std::min<size_t>(5, all.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pieces apart, not a wait
        }
    });
    const proto::Received r = proto::receive_message(link.b.fd());
    // Joined before the assertions, since a failed ASSERT returns at once and would destroy a
    // running thread.
    writer.join();
    ASSERT_EQ(r.kind, 1);
    EXPECT_EQ(proto::decode<proto::OkMsg>(r.body).job, 3);
    // A read of no bytes returns at once although the connection is open and has nothing to
    // deliver, and it does not need a buffer.
    EXPECT_EQ(proto::read_sock(link.b.fd(), 0, nullptr), 0);

    // A peer that closes after 10 of the 16 header bytes: 0, the agent is gone.
    const auto head = proto::encodeHeader({4711, proto::kOkMsg, 1, 8});
    link.a.sendAll(head.data(), 10);
    link.a.close();
    EXPECT_EQ(proto::receive_message(link.b.fd()).kind, 0);
    char buffer[4];
    // The 10 bytes of the cut header must not turn up as data in a later read; otherwise these 4
    // bytes could be filled from them.
    EXPECT_EQ(proto::read_sock(link.b.fd(), sizeof buffer, buffer), 0);
}

TEST(Protocol, MessagesWithoutALayoutAreSkippedByTheirLength) {
    Loopback link;
    // Three messages are queued before the first read. If the 100 bytes of the unknown type were
    // left in the stream, the next header would be made of x characters.
    proto::send_message(link.a.fd(), 99, 1, std::vector<uint8_t>(100, 'x'));
    proto::send_header(link.a.fd(), 1234, 1, 0);
    proto::send_text_msg(link.a.fd(), 1, "after");
    proto::Received r = proto::receive_message(link.b.fd());
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.header.type, 99);
    EXPECT_EQ(r.body.size(), 100u);
    EXPECT_EQ(proto::receive_message(link.b.fd()).header.type, 1234);
    r = proto::receive_message(link.b.fd());
    EXPECT_EQ(proto::decode<proto::TextMsg>(r.body).text, "after");
    // A magic that is not 4711 does not matter; a length beyond any body does.
    const auto odd = proto::encodeHeader({1, proto::kQueryOk, 1, 0});
    link.a.sendAll(odd.data(), odd.size());
    EXPECT_EQ(proto::receive_message(link.b.fd()).header.type, proto::kQueryOk);
    // One more than the longest body, 6897. Only the header is sent, so the refusal must come from
    // the length alone; waiting for the body would hang the test.
    proto::send_header(link.a.fd(), 77, 1, 6898);
    EXPECT_EQ(proto::receive_message(link.b.fd()).kind, -2);
}

TEST(Protocol, VersionParts) {
    EXPECT_EQ(proto::versionText(2072501), "2.7.25.1");
    EXPECT_EQ(proto::versionText(2072500), "2.7.25.0");
    // A five-digit number is split differently: 40, then the single digits 3, 0 and 1. Cut into
    // pairs from the right, as the seven-digit ones are, it would read 4, 3, 1.
    EXPECT_EQ(proto::versionText(40301), "40.3.0.1");
}

// The lengths a restore target may have: each name within the requests' 255 characters, the
// destination below the system's path limit; whatever is beyond says why.
TEST(RestoreTarget, NamesTheRequestsCarryAndDestinationsBelowThePathLimit) {
    using kvz::classic::restoreDestination;
    using kvz::classic::targetRefusal;
    // Both are exactly 255 characters with their slash, the longest a request carries; one more
    // character tips a row over.
    const std::string name255 = "/" + std::string(254, 'n'), folder255 = "/" + std::string(254, 'd');
    struct Case {
        std::string name, folder;
        std::string refusal;  // a part of the reason, empty when the target is allowed
    } cases[] = {
        {"/db/f1", "", ""},
        {name255, "", ""},
        {name255, folder255, ""},  // 510 characters in all
        {name255 + "n", "", "file name is 256 characters long"},
        {"/db/f1", folder255 + "d", "target folder is 256 characters long"},
        {"/db/f1", "/" + std::string(299, 'd'), "beyond the 255 characters a request to an agent carries"},
        // PATH_MAX - 1 characters in all, then PATH_MAX.
        {"/db/f1", "/" + std::string(PATH_MAX - 5, 'd'),
         "target folder is " + std::to_string(PATH_MAX - 4) + " characters long"},
        {"/db/f1", "/" + std::string(PATH_MAX - 4, 'd'), "beyond the system's limit of"},
        {"/" + std::string(PATH_MAX, 'n'), "", "beyond the system's limit of"},
    };
    // The rows also fix which reason wins. A folder of PATH_MAX - 4 characters plus "/f1" makes
    // PATH_MAX - 1, so the 255 limit is named; one character more reaches PATH_MAX, and the
    // system's limit is named although the folder breaks both.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " + " + std::to_string(c.folder.size()));
        const auto refusal = targetRefusal(c.name, c.folder);
        if (c.refusal.empty()) {
            // The reason is only dereferenced when the expectation fails, that is when there is
            // one.
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
    // A slash at the end of the folder is not doubled: the result is the 255 characters of the
    // folder and the 255 of the name.
    EXPECT_EQ(restoreDestination(name255, folder255 + "/"), folder255 + name255);
    // A last component of ".." names no file, so the destination is empty even without a target
    // folder.
    EXPECT_EQ(restoreDestination("/db/..", ""), "");
}

// A name is its bytes: only "/" separates folders, so a backslash, blanks and bytes above 0x7F
// stay in the last component, and two names that differ in a byte get two destinations.
TEST(RestoreTarget, LastComponentIsTheBytesBehindTheLastSlash) {
    using kvz::classic::restoreDestination;
    using kvz::classic::targetRefusal;
    // The bytes include valid UTF-8, single high bytes and broken sequences; each must come
    // through unchanged. "C:\db\f1" has no "/" at all, so the whole name counts as the last
    // component.
    const struct {
        std::string name, base;
    } cases[] = {
        {"/db/plain.dat", "plain.dat"},
        {"/db/with blanks .dat", "with blanks .dat"},
        {"/db/A\\x", "A\\x"},
        {"/db/x", "x"},
        {"C:\\db\\f1", "C:\\db\\f1"},
        {"/db/\xA0\xE9\xFF.dat", "\xA0\xE9\xFF.dat"},
        {"/db/\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"/db/\xE2\x82\xACuro.dat", "\xE2\x82\xACuro.dat"},
        {"/db/\xACuro.dat", "\xACuro.dat"},
        {"/db/\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"/db/\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"/db/\xC3\x28\xFE", "\xC3\x28\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restoreDestination(c.name, "/t"), "/t/" + c.base);
        // Without a target folder the file goes back to its full original name, not just the last
        // component.
        EXPECT_EQ(restoreDestination(c.name, ""), c.name);
        EXPECT_FALSE(targetRefusal(c.name, "/t"));
    }
    // The limit counts bytes: 255 bytes of two-byte characters are allowed, one more byte is not.
    std::string name = "/";
    while (name.size() + 2 <= 255) name += "\xC3\xA9";
    // The slash and 127 characters of two bytes make 1 + 254 = 255 bytes, which is only 128
    // characters.
    name.resize(255, 'x');
    EXPECT_FALSE(targetRefusal(name, ""));
    // 256 bytes but 129 characters: a limit that counted characters would let this name through.
    EXPECT_TRUE(targetRefusal(name + "x", ""));
}

}  // namespace
