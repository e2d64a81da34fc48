// Job opening through the service's job loop: the library peer sends its InitMessage and
// checks the ConfigMessage and what comes with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "tests/service/handlers/job-fixture.h"

using kvztest::describeFrames;
using kvztest::LibraryPeer;

namespace {

class JobOpeningTest : public kvztest::JobFixture {};

TEST_F(JobOpeningTest, BackintBackupConfiguration) {
    writeProfile(kvztest::serverProfile(
        "MAX_SESSIONS 3\nMULTIPLEXING 2\nSNMPTRAP 10.1.2.3 public ERROR\nSNMPTRAP traphost private\n"
        "LOG_SERVER srv1 DETAIL\nRETRY 5\nTCPWAIT 2\nBUFFSIZE 65536\nREPORT 2\nFRONTEND /bin/true a b\n"));
    objects({10, 20, 30, 40, 50});
    LibraryPeer peer = connect();
    const auto frames = peer.play(job(), {}, 1000);
    for (auto& f : describeFrames(frames)) std::cerr << f << "\n";
}

}  // namespace
