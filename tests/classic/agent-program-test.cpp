// The agent program as a child process, with this test as its parent on a loopback socket and a
// real store whose sign-ons fail on purpose (VRQ_FAULTS): a request's retries give that many more
// tries, one second apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "classic/protocol/protocol.h"
#include "platform/os/process.h"
#include "platform/os/socket.h"
#include "platform/vrqapi/vrqapi.h"
#include "tests/support/store.h"
#include "tests/support/wait.h"

namespace {

namespace proto = kvz::classic::proto;

constexpr const char* kPassword = "Pa55-word";

std::string vlqRcText(int16_t rc) {
    char text[1025] = {};
    vlqRCMsg(1, rc, text);
    return text;
}

class AgentProgram : public ::testing::Test {
  protected:
    AgentProgram() { store_.addNode("NODE1", kPassword); }

    // Starts the agent for an inquiry with these sign-on faults; waits for its ok message.
    void start(const std::string& faults) {
        listener_.emplace(kvz::os::Socket::listen("127.0.0.1", 0));
        kvz::os::ProcessOptions options;
        options.argv = {BACKAGENT,
                        "localhost",
                        std::to_string(listener_->localAddress().port()),
                        "1",
                        std::to_string(proto::kJobInquire),
                        "1"};
        options.inputNull = true;
        options.environment = {"VLQI_CONFIG=" + store_.optionFile(), "VRQ_FAULTS=" + faults};
        child_.emplace(kvz::os::ChildProcess::start(options));
        ASSERT_TRUE(listener_->waitReadable(kvztest::hangGuardMs()));
        connection_.emplace(listener_->accept());
        const proto::Received ok = receive();
        ASSERT_EQ(ok.kind, 1);
        ASSERT_EQ(ok.header.type, proto::kOkMsg);
    }
    ~AgentProgram() override {
        if (connection_) proto::send_stop_msg(connection_->fd());
        if (child_) child_->wait();
    }

    // The next message, bounded: kind 0 when none came within 20 s.
    proto::Received receive() {
        if (!connection_->waitReadable(kvztest::hangGuardMs())) return {};
        return proto::receive_message(connection_->fd());
    }

    // Sends a query with `retries` and collects the agent's messages up to its answer.
    std::vector<proto::Received> query(int retries) {
        proto::send_query_msg(connection_->fd(), proto::QueryRequest{"SRV1", "NODE1", kPassword, "SAP___B4",
                                                                     "#NULL", retries, 0});
        std::vector<proto::Received> got;
        for (int i = 0; i < 100; ++i) {
            got.push_back(receive());
            const int32_t type = got.back().header.type;
            if (got.back().kind != 1 || type == proto::kQueryOk || type == proto::kQueryError) break;
        }
        return got;
    }

    kvztest::Store store_;
    std::optional<kvz::os::Socket> listener_, connection_;
    std::optional<kvz::os::ChildProcess> child_;
};

// The agent's trace lines that report a failed sign-on.
int failedTries(const std::vector<proto::Received>& ms) {
    int n = 0;
    for (const proto::Received& m : ms)
        if (m.kind == 1 && m.header.type == proto::kAgentText)
            n += proto::decode<proto::TextMsg>(m.body).text.find("TCP/IP FAILURE for server 'SRV1'") !=
                 std::string::npos;
    return n;
}

TEST_F(AgentProgram, RetriesGiveThatManyMoreSignOnTries) {
    struct Case {
        const char* faults;  // lost connections on these sign-ons
        int retries;
        int failed;
        bool signedOn;
    };
    const Case cases[] = {
        {"vlqInit:1-2:-50", 2, 2, true}, {"vlqInit:1-3:-50", 2, 3, false}, {"vlqInit:1:-50", 0, 1, false}};
    const std::string lost = vlqRcText(-50);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " retries " + std::to_string(c.retries));
        start(c.faults);
        const std::vector<proto::Received> got = query(c.retries);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().kind, 1);
        EXPECT_EQ(failedTries(got), c.failed);
        std::string error;
        if (got.back().header.type == proto::kQueryError)
            error = proto::decode<proto::ErrorTexts>(got.back().body).texts[2];
        if (c.signedOn) {
            EXPECT_EQ(got.back().header.type, proto::kQueryOk) << error;
        } else {
            ASSERT_EQ(got.back().header.type, proto::kQueryError);
            EXPECT_EQ(error, lost);
        }
        proto::send_stop_msg(connection_->fd());
        connection_.reset();
        EXPECT_EQ(child_->wait(), 0);
        child_.reset();
    }
}

}  // namespace
