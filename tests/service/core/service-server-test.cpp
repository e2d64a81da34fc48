#include "service/core/service-server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/msg/message.h"
#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/frame-bytes.h"
#include "tests/support/wait.h"

using kestel::JobContext;
using kestel::JobSetup;
using kestel::ServerOptions;
using kestel::ServiceServer;
using kestel::ServiceState;

namespace {

// A message with one int in its body.
class ValueMessage : public OKR_Message {
  public:
    explicit ValueMessage(int32_t type = 0, int32_t value = 0) : value(value) { header().setType(type); }
    void encode() override {
        beginEncode();
        encodeFixed();
        *this << value;
        *this << endBlock << endBlock;
    }
    void decode() override {
        decodeFixed();
        *this >> value;
        *this >> endBlock >> endBlock;
    }
    int32_t value;
};

enum class Reply { Answer, AnswerAndFail, Throw, Slow, Stuck };

// Holds the handlers of Reply::Stuck until it is released; counts the handlers that returned.
struct StuckLatch {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int returned = 0;
    bool released = false;

    void enter() {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        kvztest::waitUntil(changed, lock, [this] { return released; });
        ++returned;
        changed.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Back to its first state, for a case that runs again in the same process.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = returned = 0;
        released = false;
    }
    template <class Predicate>
    bool waitFor(Predicate p) {
        std::unique_lock<std::mutex> lock(mutex);
        return kvztest::waitUntil(changed, lock, p);
    }
};
StuckLatch& stuckLatch() {
    static StuckLatch latch;
    return latch;
}

// Answers each message with type + 1000 and the job's number, then returns its result.
class TestHandler : public OKR_MessageHandler {
  public:
    TestHandler(int32_t type, int32_t jobNumber, Reply reply)
        : OKR_MessageHandler(type), job_(jobNumber), reply_(reply) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        ValueMessage in;
        block.decodeMessage(in);
        if (reply_ == Reply::Throw) throw std::runtime_error("handler failure");
        // Work that outlasts the first-message time-out (a real pause: the test clock is fast).
        if (reply_ == Reply::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(in.value));
        if (reply_ == Reply::Stuck) stuckLatch().enter();  // a request that never ends by itself
        ValueMessage out(getType() + 1000, job_);
        out.sendToSocket(getSocket());
        return reply_ == Reply::AnswerAndFail ? -1 : 0;
    }

  private:
    int32_t job_;
    Reply reply_;
};

constexpr int32_t kAnswer = 500;      // answered, dialogue goes on
constexpr int32_t kAnswerFail = 501;  // answered, result -1
constexpr int32_t kThrow = 502;       // the handler throws
constexpr int32_t kUnknown = 777;     // no handler
constexpr int32_t kSlow = 503;        // answered after the milliseconds the message names
constexpr int32_t kStuck = 504;       // held until the test releases it

class Client {
  public:
    explicit Client(uint16_t port) : socket_(kvz::os::Socket::connect("127.0.0.1", port)) {}
    void send(int32_t type, int32_t value = 0) {
        ValueMessage m(type, value);
        m.sendToSocket(socket_.fd());
    }
    // The job number of the answer.
    int32_t answer(int32_t expectedType) {
        ValueMessage m;
        m.readFromSocket(socket_.fd());
        EXPECT_EQ(m.header().getType(), expectedType);
        return m.value;
    }
    // True when the service closed the connection (bounded wait).
    bool closedByService() {
        if (!socket_.waitReadable(kvztest::hangGuardMs())) return false;
        char c;
        try {
            return socket_.receiveSome(&c, 1) == 0;
        } catch (const kvz::os::SocketError&) {
            return true;  // reset
        }
    }
    bool answered(int ms) { return socket_.waitReadable(ms); }
    // The first `bytes` bytes of a message's frame, and nothing more.
    void sendPart(int32_t type, size_t bytes) {
        const std::vector<uint8_t> part = kvztest::framePrefix(ValueMessage(type, 0), bytes);
        socket_.sendAll(part.data(), part.size());
    }

  private:
    kvz::os::Socket socket_;
};

class ServiceServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int32_t type : {kAnswer, kAnswerFail, kThrow, kSlow, kStuck, 221}) {
            Reply r = type == kAnswerFail || type == 221 ? Reply::AnswerAndFail
                      : type == kThrow                   ? Reply::Throw
                      : type == kSlow                    ? Reply::Slow
                      : type == kStuck                   ? Reply::Stuck
                                                         : Reply::Answer;
            setup_.addHandler(
                [type, r](JobContext& job) { return std::make_unique<TestHandler>(type, job.jobNumber, r); });
        }
    }
    void start(int maxJobs = 64, int firstMessageTimeoutMs = 20000, int stopGraceMs = 5000) {
        bind(maxJobs, firstMessageTimeoutMs, stopGraceMs);
        serve();
    }
    // The listener is bound by construction: connections queue until serve().
    void bind(int maxJobs, int firstMessageTimeoutMs, int stopGraceMs = 5000) {
        ServerOptions options;
        options.bindAddress = "127.0.0.1";
        options.limits.maxJobs = maxJobs;
        options.limits.firstMessageTimeoutMs = firstMessageTimeoutMs;
        options.limits.stopGraceMs = stopGraceMs;
        server_ = std::make_unique<ServiceServer>(state_, setup_, options);
    }
    void serve() {
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        state_.requestStop();
        if (thread_.joinable()) thread_.join();
    }

    kvz::FastClock clock_;  // the 2 s pause after each accept takes no time
    kvz::ScopedClock installed_{clock_};
    ServiceState state_;
    JobSetup setup_;
    std::unique_ptr<ServiceServer> server_;
    std::thread thread_;
};

}  // namespace

TEST_F(ServiceServerTest, ConcurrentJobsHaveTheirOwnNumbers) {
    start();
    std::vector<std::unique_ptr<Client>> clients;
    std::set<int32_t> numbers;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(server_->port()));
        clients.back()->send(kAnswer);
        numbers.insert(clients.back()->answer(kAnswer + 1000));
    }
    // All four are live at once and each one's dialogue goes on.
    for (auto& c : clients) {
        c->send(kAnswer);
        EXPECT_GT(c->answer(kAnswer + 1000), 0);
    }
    EXPECT_EQ(numbers.size(), 4u);
    EXPECT_EQ(state_.activeJobCount.load(), 5);
    for (auto& c : clients) {
        c->send(221);  // Stop_OK ends the job although its handler fails
        c->answer(221 + 1000);
        EXPECT_TRUE(c->closedByService());
    }
    // A later job never reuses a number of an earlier one.
    Client late(server_->port());
    late.send(kAnswer);
    EXPECT_GT(late.answer(kAnswer + 1000), *numbers.rbegin());
}

TEST_F(ServiceServerTest, WhatEndsAJob) {
    start();
    struct Case {
        const char* what;
        int32_t type;
        bool answered;
    };
    const Case cases[] = {
        {"type 220 without a handler", 220, false},
        {"type without a handler", kUnknown, false},
        {"a handler's result other than 0", kAnswerFail, true},
        {"a handler that throws", kThrow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server_->port());
        client.send(c.type);
        if (c.answered) client.answer(c.type + 1000);
        EXPECT_TRUE(client.closedByService());
    }
    // A client that goes away in the middle of its dialogue ends only its own job.
    {
        Client leaving(server_->port());
        leaving.send(kAnswer);
        leaving.answer(kAnswer + 1000);
    }
    Client next(server_->port());
    next.send(kAnswer);
    EXPECT_GT(next.answer(kAnswer + 1000), 0);
}

TEST_F(ServiceServerTest, ConnectionsBeyondTheLimitWaitForAFreeThread) {
    start(2);
    Client a(server_->port()), b(server_->port());
    a.send(kAnswer);
    a.answer(kAnswer + 1000);
    b.send(kAnswer);
    b.answer(kAnswer + 1000);
    Client c(server_->port());
    c.send(kAnswer);
    EXPECT_FALSE(c.answered(200));  // accepted, but nothing reads it yet
    a.send(220);
    EXPECT_TRUE(a.closedByService());
    EXPECT_GT(c.answer(kAnswer + 1000), 0);
}

TEST_F(ServiceServerTest, SilentConnectionIsClosedAfterTheFirstMessageTimeOut) {
    start(64, 50);
    Client silent(server_->port());
    EXPECT_TRUE(silent.closedByService());
}

// The time-out covers the whole first message: a peer that sends part of one and stalls is
// closed, and the job threads it held serve the next connection.
TEST_F(ServiceServerTest, StalledFirstMessageIsClosedAfterTheTimeOut) {
    start(2, 100);
    const std::vector<uint8_t> headerOnly = [] {
        std::vector<uint8_t> b;
        for (char16_t u : std::u16string(u":length{67108864}")) {
            b.push_back(static_cast<uint8_t>(u >> 8));
            b.push_back(static_cast<uint8_t>(u));
        }
        return b;
    }();
    const std::vector<uint8_t> oneByte = {0x00};
    std::vector<kvz::os::Socket> stalled;
    for (const auto* bytes : {&oneByte, &headerOnly}) {
        stalled.push_back(kvz::os::Socket::connect("127.0.0.1", server_->port()));
        stalled.back().sendAll(bytes->data(), bytes->size());
    }
    for (auto& s : stalled) {
        ASSERT_TRUE(s.waitReadable(kvztest::hangGuardMs()));
        char c;
        size_t n = 1;
        try {
            n = s.receiveSome(&c, 1);
        } catch (const kvz::os::SocketError&) {
            n = 0;  // reset
        }
        EXPECT_EQ(n, 0u);
    }
    Client fresh(server_->port());
    fresh.send(kAnswer);
    EXPECT_GT(fresh.answer(kAnswer + 1000), 0);
}

// The time-out covers the arrival of the first message, not its handling: an answer that takes
// longer than the time-out still reaches the client, and the dialogue goes on.
TEST_F(ServiceServerTest, AFirstMessageWhoseHandlingOutlastsTheTimeOutIsAnswered) {
    start(64, 100);
    Client slow(server_->port());
    slow.send(kSlow, 500);
    EXPECT_GT(slow.answer(kSlow + 1000), 0);
    slow.send(kAnswer);
    EXPECT_GT(slow.answer(kAnswer + 1000), 0);
}

// Messages after the first one may take as long as they take.
TEST_F(ServiceServerTest, LaterMessagesHaveNoTimeOut) {
    start(64, 100);
    Client a(server_->port());
    a.send(kAnswer);
    a.answer(kAnswer + 1000);
    // A quiet time beyond the first-message time-out: the connection stays open through it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    a.send(kAnswer);
    EXPECT_GT(a.answer(kAnswer + 1000), 0);
}

TEST_F(ServiceServerTest, StopEndsRunningJobsAndTheLoop) {
    start();
    Client a(server_->port());
    a.send(kAnswer);
    a.answer(kAnswer + 1000);
    state_.requestStop();
    thread_.join();
    EXPECT_TRUE(a.closedByService());
    EXPECT_EQ(state_.activeJobCount.load(), 1);
}

// The watch of the first message may strike just as the message has arrived whole: that message
// is still handled and answered. A time-out of 0 makes the watch strike at each job's start,
// when the message sent right after connecting is already in.
TEST_F(ServiceServerTest, AFirstMessageCompleteAsItsWatchStrikesIsAnswered) {
    // Each message is whole in the socket before its job starts, so the watch (0 s) strikes on a
    // message that has arrived.
    bind(64, 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {  // within the listener's backlog of 5
        clients.push_back(std::make_unique<Client>(server_->port()));
        clients.back()->send(kAnswer);
    }
    serve();
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_GT(clients[i]->answer(kAnswer + 1000), 0) << i;
}

// Clients that connect faster than the loop starts jobs wait in the listener's queue, however
// many they are: each is answered in its turn, none is dropped or reset.
TEST_F(ServiceServerTest, ClientsBeyondAShortQueueWaitForTheirTurn) {
    bind(64, 20000);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 24; ++i) {  // all before the loop accepts any of them
        clients.push_back(std::make_unique<Client>(server_->port()));
        clients.back()->send(kAnswer);
    }
    serve();
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_GT(clients[i]->answer(kAnswer + 1000), 0) << i;
}

// A job stuck in its handler keeps the stop no longer than the grace time: the stop names the job
// and gives it up, and the job's thread ends later without harm.
TEST_F(ServiceServerTest, StopGivesUpOnAStuckJobAfterTheGraceTime) {
    stuckLatch().reset();
    start(64, 20000, 200);
    Client stuck(server_->port());
    stuck.send(kStuck);
    ASSERT_TRUE(stuckLatch().waitFor([] { return stuckLatch().entered == 1; }));
    Client idle(server_->port());
    // The idle connection must be a job before the stop, not one waiting in the listener's queue.
    kvztest::waitUntil([&] { return state_.activeJobCount.load() >= 3; });
    ASSERT_EQ(state_.activeJobCount.load(), 3);

    std::ostringstream log;
    std::streambuf* const saved = std::cerr.rdbuf(log.rdbuf());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        state_.requestStop();
        thread_.join();
        stopped = true;
    });
    kvztest::waitUntil([&] { return stopped.load(); });
    const bool stoppedInTime = stopped;
    stuckLatch().release();  // lets a stop that waits for ever end too
    stopper.join();
    std::cerr.rdbuf(saved);
    EXPECT_TRUE(stoppedInTime);
    EXPECT_TRUE(idle.closedByService());
    EXPECT_NE(log.str().find(" did not end within 0.2 s of the stop; given up"), std::string::npos)
        << log.str();
    // The given-up job ends once its handler returns, with the server gone.
    EXPECT_TRUE(stuckLatch().waitFor([] { return stuckLatch().returned == 1; }));
    EXPECT_TRUE(stuck.closedByService());
}

// A message after the first that stops half-way ends its job once ten minutes pass without a
// byte: the connection is closed and the service goes on serving the other jobs.
TEST_F(ServiceServerTest, AMessageThatStopsHalfWayEndsItsJobAfterTenMinutes) {
    start();
    const struct {
        const char* where;
        size_t bytes;
    } cases[] = {{"in the length", 7}, {"behind the header", 24}, {"in the text", 40}};
    Client other(server_->port());
    other.send(kAnswer);
    other.answer(kAnswer + 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Client stalled(server_->port());
        stalled.send(kAnswer);
        stalled.answer(kAnswer + 1000);
        stalled.sendPart(kAnswer, c.bytes);
        EXPECT_TRUE(kvztest::waitUntil([&] {
            clock_.advance(std::chrono::seconds(60));
            return stalled.answered(0);
        }));
        EXPECT_TRUE(stalled.closedByService());
        other.send(kAnswer);
        EXPECT_GT(other.answer(kAnswer + 1000), 0);
    }
}
