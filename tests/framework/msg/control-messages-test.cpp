/*
 * Checks the concrete request and reply classes through the field list each of them offers to a
 * visitor. One visitor spells the kinds of the fields, one fills them with distinct values and one
 * collects them as text, so a single table can drive the same tests for all listed classes. The
 * round trip sends each filled message over a loopback connection, lets a dispatcher hand it to a
 * capturing handler and compares both sides. Further tests pin the exact wire text, the errors for
 * damaged bodies and the accessors that share a field.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>

#include "framework/msg/message-dispatcher.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "loopback.h"

namespace {

// The kinds of a class's body fields, from its field list: i int, u uint, l long, U ulong,
// d double, t text, L(...) a part list with its part's kinds.
struct Signature {
    std::string kinds;
    void operator()(int32_t&) { kinds += 'i'; }
    void operator()(uint32_t&) { kinds += 'u'; }
    void operator()(OKR_Long&) { kinds += 'l'; }
    void operator()(OKR_ULong&) { kinds += 'U'; }
    void operator()(double&) { kinds += 'd'; }
    void operator()(std::u16string&) { kinds += 't'; }
    template <size_t N>
    void operator()(std::array<uint32_t, N>& a) {
        // An array adds one letter for each element, so five elements read as uuuuu and a changed
        // length breaks the signature.
        for (auto& v : a) (*this)(v);
    }
    template <class P>
    void operator()(std::vector<P>&) {
        // The list of a fresh message may be empty, so a default part is visited instead. It gets
        // its own Signature to keep its letters inside the brackets.
        P part;
        Signature inner;
        part.fields(inner);
        kinds += "L(" + inner.kinds + ")";
    }
};

// Sets every field to a value of its own: 32-bit edges first, texts with braces, line feeds,
// non-ASCII and a character outside the BMP.
struct Filler {
    // Counts across all fields of a message, including those inside list parts. Neighbours
    // therefore get different values, and two swapped fields of the same kind are noticed.
    int n = 0;
    void operator()(int32_t& v) {
        // The edges depend on the position in the whole message, not among the integers. In
        // InitMessage the text comes first with n = 0, so its two integers get INT32_MAX and -1.
        const int32_t edges[] = {INT32_MIN, INT32_MAX, -1};
        v = n < 3 ? edges[n] : 1000 + n;
        ++n;
    }
    void operator()(uint32_t& v) {
        // Each value lies above INT32_MAX, so it survives only if the signed form used on the wire
        // is turned back into an unsigned one. For n = 5 it is 2147483653.
        v = n == 0 ? 4294967295u : 0x80000000u + static_cast<uint32_t>(n);
        ++n;
    }
    void operator()(OKR_Long& v) {
        v.value = n % 2 ? INT32_MIN : INT32_MAX - n;
        ++n;
    }
    void operator()(OKR_ULong& v) {
        v.value = n % 2 ? 4294967295u : 3000000000u + static_cast<uint32_t>(n);
        ++n;
    }
    void operator()(double& v) {
        // Odd positions give a value beyond 32 bits, such as 1099511627779.5 for n = 3, and even
        // ones a negative, such as -2.5 for n = 2.
        v = n % 2 ? 1099511627776.5 + n : -0.5 - n;  // one decimal survives the wire exactly
        ++n;
    }
    void operator()(std::u16string& v) {
        // Texts travel unescaped, so the sample holds braces and a value opening, but not the
        // sequence }:tend{} that would end it early.
        v = u"t" + kvz::widen(std::to_string(n)) + u" {a:b} }\n\u00e9\u20ac\U0001F600 :text{x}";
        ++n;
    }
    template <size_t N>
    void operator()(std::array<uint32_t, N>& a) {
        for (auto& v : a) (*this)(v);
    }
    template <class P>
    void operator()(std::vector<P>& parts) {
        // Two parts are needed to show that the parts keep their order and do not overwrite one
        // another.
        parts.resize(2);
        for (P& p : parts) p.fields(*this);
    }
};

// Every field as text, for comparing two messages field by field.
struct Collect {
    // Each entry starts with its kind letter, so an integer and a text with the same digits do not
    // compare equal.
    std::vector<std::string> values;
    void operator()(int32_t& v) { values.push_back("i" + std::to_string(v)); }
    void operator()(uint32_t& v) { values.push_back("u" + std::to_string(v)); }
    void operator()(OKR_Long& v) { values.push_back("l" + std::to_string(v.value)); }
    void operator()(OKR_ULong& v) { values.push_back("U" + std::to_string(v.value)); }
    void operator()(double& v) { values.push_back("d" + std::to_string(v)); }
    void operator()(std::u16string& v) { values.push_back("t" + kvz::toUtf8(v)); }
    template <size_t N>
    void operator()(std::array<uint32_t, N>& a) {
        for (auto& v : a) (*this)(v);
    }
    template <class P>
    void operator()(std::vector<P>& parts) {
        // The list length is recorded before the parts, so a missing part is reported as a wrong
        // count as well as missing values.
        values.push_back("n" + std::to_string(parts.size()));
        for (P& p : parts) p.fields(*this);
    }
};

// Decodes the dispatched block into a new M and keeps it for the later comparison. Until a message
// of the registered type arrives, got stays null, and the check relies on that.
template <class M>
class Capture : public OKR_MessageHandler {
  public:
    explicit Capture(int32_t type) : OKR_MessageHandler(type) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        got = std::make_unique<M>();
        block.decodeMessage(*got);
        return 0;
    }
    std::unique_ptr<M> got;
};

// One row of the class table. The message type is hidden behind the two functions, so rows for
// different classes fit in one vector.
struct ClassCase {
    const char* name;
    int32_t type;
    std::string signature;
    std::function<std::string()> signatureOf;
    // Registers a capture handler, sends a filled message; the returned check compares after dispatch.
    std::function<std::function<void()>(OKR_MessageDispatcher&, int socket)> send;
};

// Builds the row for M. Sending and checking are separate steps because the dispatch has to happen
// between them, driven by the test.
template <class M>
ClassCase classCase(const char* name, int32_t type, std::string signature) {
    ClassCase c{name, type, std::move(signature), nullptr, nullptr};
    c.signatureOf = [] {
        M m;
        Signature s;
        m.fields(s);
        return s.kinds;
    };
    c.send = [name, type](OKR_MessageDispatcher& d, int socket) -> std::function<void()> {
        // The returned check uses this raw pointer after the dispatch, so it must run while the
        // dispatcher and its handler still exist.
        auto* capture = new Capture<M>(type);
        EXPECT_TRUE(d.registerHandler(capture)) << name;
        // Shared ownership keeps the sent message alive inside the returned check. A unique_ptr
        // would not do, because std::function needs a copyable callable.
        auto sent = std::make_shared<M>();
        // The type must already be set by the constructor of M, as nothing here sets it before
        // sending.
        EXPECT_EQ(sent->header().getType(), type) << name;
        Filler f;
        sent->fields(f);
        sent->sendToSocket(socket);
        return [sent, capture, name, type] {
            ASSERT_TRUE(capture->got) << name << " not received";
            EXPECT_EQ(capture->got->header().getType(), type) << name;
            Collect a, b;
            sent->fields(a);
            capture->got->fields(b);
            EXPECT_EQ(a.values, b.values) << name;
        };
    };
    return c;
}

// The kinds of one file part: its number, three texts and the size.
const std::string kFile = "L(itttd)";
// The kinds of one SNMP part: an integer, two texts and the level.
const std::string kSnmp = "L(itti)";

// Strings are joined in wire order, so a field added to a class must be added here at the same
// place. InitMessage, for example, has four leading fields and then 18 texts.
std::vector<ClassCase> everyClass() {
    return {
        classCase<ConfigMessage>("ConfigMessage", 101,
                                 kSnmp + "iii" + "U" + "iiiiiiii" + "d" + "i" + "t" + "i" + "ttttt" + "i"),
        classCase<BackupMessage>("BackupMessage", 103, kFile + "ttttti"),
        classCase<RestoreMessage>("RestoreMessage", 105, kFile + "tttid"),
        classCase<InquireMessage>("InquireMessage", 107, kFile + "ttttti"),
        classCase<DeleteMessage>("DeleteMessage", 109, kFile + "iitttt"),
        classCase<StopMessage>("StopMessage", 111, "i"),
        classCase<ErrorPMessage>("ErrorPMessage", 113, "ti"),
        classCase<TextMessage>("TextMessage", 115, "t"),
        classCase<LogMessage>("LogMessage", 117, "ti"),
        classCase<PasswordMessage>("PasswordMessage", 119, "ttt"),
        classCase<RestoreEndMessage>("RestoreEndMessage", 120, "t"),
        classCase<InitMessage>("InitMessage", 201, "tiil" + std::string(18, 't')),
        classCase<Config_OK_Message>("Config_OK_Message", 203, ""),
        classCase<Backup_OK_Message>("Backup_OK_Message", 205, "i"),
        classCase<Backup_Err_Message>("Backup_Err_Message", 207, "iiiiitt"),
        classCase<Restore_OK_Message>("Restore_OK_Message", 209, "i"),
        classCase<Restore_Err_Message>("Restore_Err_Message", 211, "iiiiitt"),
        classCase<Inquire_OK_Message>("Inquire_OK_Message", 213, "i"),
        classCase<Inquire_Err_Message>("Inquire_Err_Message", 215, "iiiiit"),
        classCase<Delete_OK_Message>("Delete_OK_Message", 217, "i"),
        classCase<Delete_Err_Message>("Delete_Err_Message", 219, "iiiiit"),
        classCase<Stop_OK_Message>("Stop_OK_Message", 221, ""),
        classCase<ErrorMessage>("ErrorMessage", 223, "t"),
        classCase<ProgressMessage>("ProgressMessage", 225, "iidtddUU"),
        classCase<TraceMessage>("TraceMessage", 227, "t"),
        classCase<InquiredMessage>("InquiredMessage", 229, "tttttduuuuu"),
        classCase<DeletedMessage>("DeletedMessage", 231, "tt"),
        classCase<OpenMessage>("OpenMessage", 233, "t"),
        classCase<Password_OK_Message>("Password_OK_Message", 235, "tt"),
        classCase<Password_Err_Message>("Password_Err_Message", 237, "iiiiit"),
        classCase<InfoMessage>("InfoMessage", 239, "t"),
    };
}

// Works on default-constructed messages without any socket, so a failure here points to a class's
// field list and not to the transport.
TEST(ControlMessages, EveryClassHasTheFieldKindsOfTheDialogueTable) {
    for (const ClassCase& c : everyClass()) EXPECT_EQ(c.signatureOf(), c.signature) << c.name;
}

TEST(ControlMessages, EveryClassRoundTripsOverOneLoopbackConnection) {
    msgtest::Loopback l;
    OKR_MessageDispatcher d;
    std::vector<ClassCase> cases = everyClass();
    std::vector<std::function<void()>> checks;
    // The sender runs ahead; a socket buffer holds every message of this size.
    for (ClassCase& c : cases) checks.push_back(c.send(d, l.client.fd()));
    // Messages arrive in the order they were sent, so dispatch number i belongs to case i. The
    // result 0 is what the capturing handler returns.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(d.dispatch(l.server.fd()), 0) << cases[i].name;
        EXPECT_EQ(d.getDispatchedMessageType(), cases[i].type) << cases[i].name;
        checks[i]();
    }
}

// The text in front of the body fields, for a message with subtype, pid and jid left at 0. Body
// and message stay open, so an expected full text must end with two more braces.
std::string fixedPart(int type) {
    return ":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{" + std::to_string(type) +
           "}}:subtype{:int{0}}}:pinfo{:version{:int{1}}:pid{:int{0}}:jid{:int{0}}}:body{:version{:int{1}}";
}

// Encoding starts the text anew, so the same object can be passed repeatedly, as the config test
// does.
std::string textOf(OKR_MessageBlock& m) {
    m.encode();
    return kvz::toUtf8(m.getText());
}

TEST(ControlMessages, ProgressTravelsInWireOrderNotMemberOrder) {
    ProgressMessage p;
    p.setIdByte(7);
    p.setBytes(1.5);
    p.setFilename(u"f");
    p.setDouble2(2.5);
    p.setTotalSize(3.5);
    p.setStartTime(10);
    p.setEndTime(4294967295u);
    // The marker 12345 leads the body although the test never sets it. The end time shows that an
    // unsigned long is written as 4294967295 and not as -1.
    EXPECT_EQ(textOf(p), fixedPart(225) +
                             ":int{12345}:int{7}:double{1.5}:text{f}:tend{}:double{2.5}:double{3.5}:ulong{10}"
                             ":ulong{4294967295}}}");
}

TEST(ControlMessages, ListPartsHaveTheirGoldenText) {
    ZOLT_FilePart file;
    file.setNumber(3);
    file.setFilename(u"a");
    file.setDescription(u"b");
    file.setTargetName(u"c");
    file.setSize(12);
    // A list part is a bare block without version, header or process data. The size 12 is written
    // with one decimal, as 12.0.
    EXPECT_EQ(textOf(file), ":part{:int{3}:text{a}:tend{}:text{b}:tend{}:text{c}:tend{}:double{12.0}}");
    EXPECT_EQ(file.getText1(), u"a");
    EXPECT_EQ(file.getText2(), u"b");
    EXPECT_EQ(file.getText3(), u"c");

    ZOLT_SNMPPart snmp;
    snmp.setInt1(0);
    snmp.setText1(u"10.0.0.1");
    snmp.setText2(u"public");
    snmp.setInt2(3);
    EXPECT_EQ(textOf(snmp), ":part{:int{0}:text{10.0.0.1}:tend{}:text{public}:tend{}:int{3}}");
    EXPECT_EQ(snmp.getHost(), u"10.0.0.1");
    EXPECT_EQ(snmp.getLevel(), 3);

    ConfigMessage config;
    // An empty list still writes its count. The 33 characters cover the list (22), the next
    // integer (7) and the opening :int of the one after it.
    EXPECT_EQ(textOf(config).substr(fixedPart(101).size(), 33), ":list{:parts{:int{0}}}:int{0}:int");
    // The array is passed straight to the message, and the test neither keeps its pointer nor
    // frees it.
    config.setParts(new ZOLT_SNMPPart[1]{snmp}, 1);
    EXPECT_EQ(config.getPartCount(), 1);
    const std::string expected =
        ":list{:parts{:int{1}}:part{:int{0}:text{10.0.0.1}:tend{}:text{public}:tend{}:int{3}}}:int{0}";
    EXPECT_EQ(textOf(config).substr(fixedPart(101).size(), expected.size()), expected);
}

TEST(ControlMessages, BackupAndInquireDifferOnlyInTheirType) {
    BackupMessage backup;
    InquireMessage inquire;
    // Each message needs its own Filler, so that both count from 0 and receive equal values.
    Filler a, b;
    backup.fields(a);
    inquire.fields(b);
    std::string x = textOf(backup), y = textOf(inquire);
    EXPECT_EQ(x.substr(fixedPart(103).size()), y.substr(fixedPart(107).size()));
    EXPECT_EQ(y.substr(0, fixedPart(107).size()), fixedPart(107));
}

TEST(ControlMessages, LogMessageCarriesItsTextFirst) {
    LogMessage log;
    log.setText(u"hello");
    log.setMsgId(42);
    EXPECT_EQ(textOf(log), fixedPart(117) + ":text{hello}:tend{}:int{42}}}");
    PasswordMessage password;
    password.setServer(u"S");
    password.setNode(u"N");
    // A field that was not set still travels as an empty text with its terminator, so the
    // positions of the later fields do not move.
    EXPECT_EQ(textOf(password), fixedPart(119) + ":text{}:tend{}:text{S}:tend{}:text{N}:tend{}}}");
    Password_OK_Message ok;
    ok.setVornserver(u"S");
    ok.setPassword(u"P");
    EXPECT_EQ(textOf(ok), fixedPart(235) + ":text{S}:tend{}:text{P}:tend{}}}");
}

TEST(ControlMessages, AFieldOfTheWrongKindStopsTheDecodeWithError100) {
    ConfigMessage config;
    // An unusual value makes the search below hit this field and no other integer of the message.
    config.setRetries(4242);
    std::u16string text = kvz::widen(textOf(config));
    size_t at = text.find(u":int{4242}");
    ASSERT_NE(at, std::u16string::npos);
    // The 10 characters of :int{4242} give way to a well-formed text value, so the decode fails on
    // the kind and not on broken syntax.
    text.replace(at, 10, u":text{4242}:tend{}");
    OKR_MessageBlock block(u"message");
    block.setReceivedText(text);
    ConfigMessage got;
    try {
        block.decodeMessage(got);
        FAIL() << "decoded";
    } catch (const OKR_IllegalParameterException& e) {
        EXPECT_EQ(e.getExpected(), u":int");
    }
    std::u16string error;
    EXPECT_EQ(block.getLastError(error), 100);
    // The message quotes as many characters as the expected keyword has: :int is four long, so
    // :text appears as :tex.
    EXPECT_EQ(error, u"Error: parameter is not an integer value. Keyword = :tex");
}

TEST(ControlMessages, AHostileListCountIsRefused) {
    BackupMessage backup;
    std::u16string text = kvz::widen(textOf(backup));
    size_t at = text.find(u":parts{:int{0}}");
    ASSERT_NE(at, std::u16string::npos);
    // The 14 characters end just before the brace that closes :parts, so the text stays well
    // formed and the count alone is wrong. The refusal counts as a stream error (101), not as a
    // wrong kind (100).
    text.replace(at, 14, u":parts{:int{2000000000}");
    OKR_MessageBlock block(u"message");
    block.setReceivedText(text);
    BackupMessage got;
    EXPECT_THROW(block.decodeMessage(got), OKR_MessageStreamException);
    EXPECT_EQ(block.getLastError(), 101);
}

TEST(ControlMessages, AccessorsReachTheirFields) {
    InquiredMessage inquired;
    // Indexes 0 to 4 are valid. A write outside is ignored and a read outside gives 0.
    inquired.setRestoreOrder(4, 99);
    inquired.setRestoreOrder(5, 1);  // outside: ignored
    EXPECT_EQ(inquired.getRestoreOrder(4), 99u);
    EXPECT_EQ(inquired.getRestoreOrder(-1), 0u);
    Backup_Err_Message err;
    err.setText2(u"file");
    err.setIdx(3);
    // Several accessors share one field: setText2 is read back through getFilename, and setIdx
    // through getInt1.
    EXPECT_EQ(err.getFilename(), u"file");
    EXPECT_EQ(err.getInt1(), 3);
    DeleteMessage del;
    del.setInt1(8);
    EXPECT_EQ(del.getIdx(), 8);
    RestoreMessage restore;
    restore.setDouble(2.5);
    EXPECT_EQ(restore.getSize(), 2.5);
    InitMessage init;
    init.setLong1(-3);
    EXPECT_EQ(init.getLong1(), -3);
    ProgressMessage progress;
    EXPECT_EQ(progress.getMarker(), 12345);
    Backup_Err_Message copy = err;
    EXPECT_EQ(copy.getFilename(), u"file");
}

}  // namespace
