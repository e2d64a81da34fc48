// Log messages as SNMPv1 traps: the values and a real receiver.
#include "engine/control/trap-sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/engine/control/ctrl-task-fixture.h"
#include "tests/support/fast-clock.h"
#include "tests/support/trap-receiver.h"

namespace ctrltest {
namespace {

// Sets the variables for its lifetime (unset when no value).
class ScopedEnv {
  public:
    // setenv copies the value, so a temporary string will do. The name is kept as a pointer and
    // must outlive the object, as a literal does. The destructor removes the variable and does not
    // bring back an earlier value.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

  private:
    const char* name_;
};

// The first value of each trap; the blank at its end belongs to it.
const std::string kProduct = "Kavzen Storage Backups for R/3 ";

struct BindingCase {
    const char* name;
    std::string text;
    std::string id;
    std::string rest;
};

// The identifier is up to eight characters from the first "QPT", or from the start of the text if
// there is none; one blank is skipped and the remainder is the last value. In "ZUQ0002W see QPT12"
// the match is at position 13, where five characters are left, so the identifier is "QPT12" and
// the remainder is empty.
TEST(TrapValues, IdentifierAndTextPositions) {
    // 309 characters in all, to show that the remainder is not cut.
    const std::string longText = "ZUQ0003I " + std::string(300, 'x');
    const BindingCase cases[] = {
        {"identifier and sentence", "ZUQ0001E the sentence", "ZUQ0001E", "the sentence"},
        {"a quoted client identifier", "ZUQ5000E: Vorquay Error: QPT1234E the client's text", "QPT1234E",
         "the client's text"},
        {"beginning with QPT", "QPT0001I first QPT0002E second", "QPT0001I", "first QPT0002E second"},
        {"five characters", "ABCDE", "ABCDE", ""},
        {"identifier and blank only", "ZUQ0001E ", "ZUQ0001E", ""},
        {"QPT near the end", "ZUQ0002W see QPT12", "QPT12", ""},
        {"a long text", longText, "ZUQ0003I", std::string(300, 'x')},
        {"empty", "", "", ""},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zolt_trap::bindings(c.text, "TST"),
                  (std::vector<std::string>{kProduct, "SID: TST", "MsgID: " + c.id, c.rest}));
    }
    // A missing SID is written out as the word NULL.
    EXPECT_EQ(zolt_trap::bindings("x", nullptr)[1], "SID: NULL");
    EXPECT_EQ(zolt_trap::findMsgid("QPT"), 0u);
    EXPECT_EQ(zolt_trap::findMsgid("aQPT"), 1u);
}

TEST(TrapValues, SpecificTypeAndAgent) {
    // Only 25 and 35 have types of their own; 0 and 60 end up at 1 just as 50 does.
    const std::pair<int32_t, int32_t> priorities[] = {{25, 3}, {35, 2}, {50, 1}, {60, 1}, {0, 1}};
    for (auto [priority, specific] : priorities)
        EXPECT_EQ(zolt_trap::specificType(priority), specific) << priority;
    EXPECT_EQ(zolt_trap::localAddress(""), 0u);
    // Names under .invalid are reserved never to resolve, so this gives 0 on any network.
    EXPECT_EQ(zolt_trap::localAddress("no-such-host.invalid"), 0u);
    EXPECT_EQ(zolt_trap::localAddress("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ZOLT_TrapDestination(0, u"10.1.2.3", u"c", 1).address(), inet_addr("10.1.2.3"));
    // A host that is not in dotted form has the all-ones address, the value inet_addr gives for a
    // failure. Such a destination can still be reached by name, as "localhost" is further down.
    EXPECT_EQ(ZOLT_TrapDestination(0, u"receiver", u"c", 1).address(), 0xFFFFFFFFu);
}

std::string agentText() {
    in_addr a{};
    // Asked at run time, so the expected line fits whatever machine runs the test. The value is
    // already in network byte order.
    a.s_addr = snmp_local_ipaddr();
    return inet_ntoa(a);
}

std::string expectedLine(int specific, const std::string& community, const std::string& id,
                         const std::string& rest, int64_t seconds) {
    // The one object identifier serves as the enterprise and as the name of all four values.
    // Generic type 6 is SNMPv1's enterprise-specific trap, which makes the specific number count.
    // An empty last value is printed as a bare pair of quotes without the STRING type.
    const std::string e = ".1.3.6.1.4.1.32473.1.1";
    return "TRAP agent=" + agentText() + " enterprise=" + e + " generic=6 specific=." +
           std::to_string(specific) + " time=" + std::to_string(seconds) +
           " community=TRAP, SNMP v1, community " + community + " binds=" + e + " = STRING: \"" + kProduct +
           "\"\t" + e + " = STRING: \"SID: TST\"\t" + e + " = STRING: \"MsgID: " + id + "\"\t" + e + " = " +
           (rest.empty() ? std::string("\"\"") : "STRING: \"" + rest + "\"");
}

// The order of the members matters: the port variable is taken from the receiver, and scoped_
// refers to clock_. They are destroyed in reverse, so the clock is released before it goes away.
class Traps : public ::testing::Test {
  protected:
    // A fixed wall time makes the time field of each trap predictable.
    Traps() { clock_.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(kSeconds))); }
    static constexpr int64_t kSeconds = 1700000000;
    kvztest::TrapReceiver receiver_;
    ScopedEnv port_{"ZOLT_TRAP_PORT", std::to_string(receiver_.port())};
    ScopedEnv sid_{"ORACLE_SID", "TST"};
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_{clock_};
};

TEST_F(Traps, OneTrapPerMessageWithTheValuesAtTheirPositions) {
    ZOLT_TrapDestination d(0, u"127.0.0.1", u"pub1", 1);
    const std::list<ZOLT_TrapDestination*> list{&d};
    snmp_send_log_trap(list, 25, "ZUQ0001E the sentence");
    snmp_send_log_trap(list, 35, "ZUQ5000E: Vorquay Error: QPT1234E the client's text");
    snmp_send_log_trap(list, 50, "QPT0001I first QPT0002E second");
    snmp_send_log_trap(list, 60, "ABCDE");
    const std::vector<std::string> traps = receiver_.waitFor(4);
    ASSERT_EQ(traps.size(), 4u);
    EXPECT_EQ(traps[0], expectedLine(3, "pub1", "ZUQ0001E", "the sentence", kSeconds));
    EXPECT_EQ(traps[1], expectedLine(2, "pub1", "QPT1234E", "the client's text", kSeconds));
    EXPECT_EQ(traps[2], expectedLine(1, "pub1", "QPT0001I", "first QPT0002E second", kSeconds));
    EXPECT_EQ(traps[3], expectedLine(1, "pub1", "ABCDE", "", kSeconds));
}

TEST_F(Traps, EveryDestinationWithItsOwnCommunity) {
    ZOLT_TrapDestination first(0, u"127.0.0.1", u"first", 1);
    // Placed between two good destinations, to show that a host that cannot be resolved does not
    // keep the next one from getting its trap.
    ZOLT_TrapDestination unreachable(1, u"no-such-host.invalid", u"lost", 1);
    ZOLT_TrapDestination second(2, u"localhost", u"second", 3);
    snmp_send_log_trap({&first, &unreachable, &second}, 25, "ZUQ0001E both");
    snmp_send_log_trap({}, 25, "ZUQ0001E nobody");
    const std::vector<std::string> traps = receiver_.waitFor(2);
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0], expectedLine(3, "first", "ZUQ0001E", "both", kSeconds));
    EXPECT_EQ(traps[1], expectedLine(3, "second", "ZUQ0001E", "both", kSeconds));
}

using TrapFanout = CtrlTaskTest;

TEST_F(TrapFanout, OnlyWhenTheFirstDestinationHasAHost) {
    kvztest::TrapReceiver receiver;
    ScopedEnv port("ZOLT_TRAP_PORT", std::to_string(receiver.port()));
    ScopedEnv sid("ORACLE_SID", "TST");
    ZOLT_Control& ctrl = start(5);
    ZOLT_TrapDestination empty(0, u"", u"none", 1);
    ZOLT_TrapDestination later(1, u"127.0.0.1", u"later", 1);
    // The empty host stands in front, so nothing is sent although the second destination has an
    // address.
    ctrl.trap_list->push_back(&empty);
    ctrl.trap_list->push_back(&later);
    handle(11, u"ZUQ0026I not sent");  // number 11 carries the trap bit
    // Now the destination with a host is the first, and the same message number gets through.
    ctrl.trap_list->pop_front();
    handle(11, u"ZUQ0026I sent");
    handle(171, u"ZUQ2000I without the trap bit");
    const std::vector<std::string> traps = receiver.waitFor(1);
    // Three messages were handled and one trap came: the first had no host in front, the third no
    // trap bit.
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_NE(traps[0].find("community later"), std::string::npos);
    EXPECT_NE(traps[0].find("\"MsgID: ZUQ0026I\""), std::string::npos);
    EXPECT_NE(traps[0].find("STRING: \"sent\""), std::string::npos);
    // The list holds addresses of this test's local objects, so it is emptied before they go out
    // of scope and the fixture takes the controller down.
    ctrl.trap_list->clear();
}

}  // namespace
}  // namespace ctrltest
