// The ten messages to the service, as the scripted peer receives them, and their failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "tests/engine/control/control-fixture.h"

namespace ctrltest {
namespace {

using Senders = ControlTest;
using Peer = kvztest::ServicePeer;

// Takes the message by value because encode() is called on it, which leaves the caller's object as
// it was. The text is copied into a string of its own since the message ends with this call.
template <class M>
std::u16string encoded(M message) {
    message.encode();
    return std::u16string(message.encodedText());
}

TEST_F(Senders, AllTenArriveAsSent) {
    Peer& peer = startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);

    InitMessage init;
    init.setProgramVersion(u"3206");
    init.setDb(u"BLAPI");
    init.setProfile(u"/etc/initSID.utl");
    Backup_OK_Message backupOk;
    backupOk.setIdx(7);
    Restore_OK_Message restoreOk;
    restoreOk.setIdx(8);
    ErrorMessage error;
    error.setText(u"it failed");
    Backup_Err_Message backupErr;
    backupErr.setIdx(3);
    backupErr.setText2(u"/data/file1");
    Restore_Err_Message restoreErr;
    restoreErr.setIdx(4);
    restoreErr.setText1(u"gone");
    InfoMessage info;
    info.setText(u"an information");
    ProgressMessage progress;
    progress.setFilename(u"/data/file2");
    progress.setBytes(4096);

    // The order of these calls is the order of the frames, so the two lists of expected texts and
    // types below must change with it.
    EXPECT_EQ(ctrl.sendInitMessage(init), 0);
    EXPECT_EQ(ctrl.sendConfigOkMessage(), 0);
    EXPECT_EQ(ctrl.sendBackup_OK_Message(backupOk), 0);
    EXPECT_EQ(ctrl.sendRestore_OK_Message(restoreOk), 0);
    EXPECT_EQ(ctrl.sendErrorMessage(error), 0);
    EXPECT_EQ(ctrl.geterror(), 2);  // the error sender records the flag even when it wrote
    // Clears the flag of the error sender; otherwise the check after the last send would find 2
    // even if all the later sends went well.
    ctrl.setError(0);
    EXPECT_EQ(ctrl.sendBackupErrMessage(backupErr), 0);
    EXPECT_EQ(ctrl.sendRestoreErrMessage(restoreErr), 0);
    EXPECT_EQ(ctrl.sendStopOkMessage(), 0);
    EXPECT_EQ(ctrl.sendInfoMessage(info), 0);
    // The call's result is not checked here, so a failed write would show only in the flag read
    // next.
    ctrl.sendProgressMessage(progress);
    EXPECT_EQ(ctrl.geterror(), 0);
    ctrl_.reset();  // the peer reads to the end of the stream
    ASSERT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());

    const std::vector<std::u16string> expected = {encoded(init),       encoded(Config_OK_Message()),
                                                  encoded(backupOk),   encoded(restoreOk),
                                                  encoded(error),      encoded(backupErr),
                                                  encoded(restoreErr), encoded(Stop_OK_Message()),
                                                  encoded(info),       encoded(progress)};
    // Written as numbers, so a changed type constant fails the test. Each pairs by index with the
    // expected text: index 6, for example, is restoreErr and 211.
    const std::vector<int32_t> types = {201, 203, 205, 209, 223, 207, 211, 221, 239, 225};
    const std::vector<kvztest::PeerFrame> frames = peer.received();
    // Must stop the test on a mismatch, because the loop uses the frame index for both lists.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, types[i]);
        // Compared inside EXPECT_TRUE, with the received text narrowed for the failure message.
        EXPECT_TRUE(frames[i].text == expected[i]) << "frame " << i << ": " << kvz::narrow(frames[i].text);
    }
    // Frames 2 and 5 are also decoded, to show that the fields set above can be read back and not
    // only that the texts match.
    EXPECT_EQ(kvztest::decodeFrame<Backup_OK_Message>(frames[2]).getIdx(), 7);
    EXPECT_EQ(kvztest::decodeFrame<Backup_Err_Message>(frames[5]).getText2(), u"/data/file1");
}

TEST_F(Senders, WithoutASocketTheCheckingSendersWriteNothing) {
    Peer& peer = startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    ctrl.portal.close();
    // Kept as callables so that the loop can clear the flag before each send.
    const std::vector<std::function<int()>> checked = {
        [&] { return ctrl.sendConfigOkMessage(); },
        [&] { return ctrl.sendBackup_OK_Message(Backup_OK_Message()); },
        [&] { return ctrl.sendRestore_OK_Message(Restore_OK_Message()); },
        [&] { return ctrl.sendErrorMessage(ErrorMessage()); },
        [&] { return ctrl.sendBackupErrMessage(Backup_Err_Message()); },
        [&] { return ctrl.sendRestoreErrMessage(Restore_Err_Message()); },
    };
    for (size_t i = 0; i < checked.size(); ++i) {
        // Without this the 2 left by one sender would hide that the next one failed to set it.
        ctrl.setError(0);
        EXPECT_EQ(checked[i](), -1) << i;
        EXPECT_EQ(ctrl.geterror(), 2) << i;
    }
    // One report for each of the six senders: a failed socket check is reported every time, unlike
    // repeated failed writes to a closed peer.
    EXPECT_EQ(log_.count("ZUQ9001E"), checked.size());
    EXPECT_NE(log_.textOf("ZUQ9001E").find(": socket is invalid\n"), std::string::npos);

    // The others try the write; it fails on the closed descriptor.
    ctrl.setError(0);
    EXPECT_EQ(ctrl.sendInitMessage(InitMessage()), -1);
    EXPECT_EQ(ctrl.geterror(), 2);
    ctrl.setError(0);
    InfoMessage info;
    // Returns 0 although nothing was written; the flag is where a caller sees the failure.
    EXPECT_EQ(ctrl.sendInfoMessage(info), 0);
    EXPECT_EQ(ctrl.geterror(), 2);
    ctrl_.reset();
    EXPECT_TRUE(peer.finish());
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(Senders, AClosedPeerIsReportedOnceThenSendsStaySilent) {
    Peer& peer = startPeer({Peer::close()});
    ZOLT_Control& ctrl = library(6);
    // Waits until the peer has played its close, so no send below can come before it.
    ASSERT_TRUE(peer.finish());
    int failed = 0;
    // The first write after the close may still reach the kernel; a later one fails.
    for (int i = 0; i < 50 && failed < 10; ++i) {
        Backup_OK_Message m;
        m.setIdx(i);
        // Sends that still succeed are not counted. If only the first one gets through, the ten
        // failures are i = 1 to 10, well inside the bound of 50.
        if (ctrl.sendBackup_OK_Message(m) == -1) ++failed;
    }
    EXPECT_EQ(failed, 10);
    EXPECT_EQ(ctrl.geterror(), 2);
    InfoMessage info;
    EXPECT_EQ(ctrl.sendInfoMessage(info), 0);
    ProgressMessage progress;
    ctrl.sendProgressMessage(progress);
    EXPECT_EQ(ctrl.sendStopOkMessage(), -1);
    // Ten failed Backup_OK sends, then the information, the progress and the Stop_OK message,
    // leave a single line together.
    EXPECT_EQ(log_.count("ZUQ9001E"), 1u);
}

TEST_F(Senders, TwoThreadsWriteWholeFrames) {
    constexpr int kPerThread = 1000;
    Peer& peer = startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    const int small = 65536;  // so that a large frame needs many writes
    ::setsockopt(ctrl.portal.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The threads get separate ranges, 0 to 999 and 1000 to 1999, so every index is sent once.
    // Multiples of 100 make the 20 large frames; the others have 50 to 249 characters, for example
    // 249 for i = 199 and 100 for i = 250.
    auto sendRange = [&ctrl](int first) {
        for (int i = first; i < first + kPerThread; ++i) {
            Restore_Err_Message m;
            m.setIdx(i);
            // Now and then a frame larger than the socket buffers, which goes out in several writes.
            m.setText1(std::u16string(i % 100 == 0 ? 200000 : static_cast<size_t>(50 + i % 200), u'x'));
            // Repeats the index in the text, so a frame mixed from two messages shows when the two
            // are compared on arrival.
            m.setText2(u"/data/file" + kvz::widen(std::to_string(i)));
            EXPECT_EQ(ctrl.sendRestoreErrMessage(m), 0);
        }
    };
    std::thread a(sendRange, 0);
    std::thread b(sendRange, kPerThread);
    a.join();
    b.join();
    ctrl_.reset();
    ASSERT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());
    const std::vector<kvztest::PeerFrame> frames = peer.received();
    ASSERT_EQ(frames.size(), 2u * kPerThread);
    std::set<int32_t> seen;
    for (const kvztest::PeerFrame& f : frames) {
        // Stops at the first wrong type, since decoding such a frame as a Restore_Err_Message
        // would tell nothing.
        ASSERT_EQ(f.type, 211);
        const Restore_Err_Message m = kvztest::decodeFrame<Restore_Err_Message>(f);
        EXPECT_EQ(m.getText2(), u"/data/file" + kvz::widen(std::to_string(m.getIdx())));
        seen.insert(m.getIdx());
    }
    // The set drops duplicates: 2000 frames with 2000 different indexes mean that none was lost
    // and none came twice.
    EXPECT_EQ(seen.size(), 2u * kPerThread);
}

TEST_F(Senders, BelowVerbosity50NoReportIsMadeButTheOutcomeIsTheSame) {
    startPeer({});
    log_.setVerbosity(40);
    ZOLT_Control& ctrl = library(6);
    ctrl.portal.close();
    // The same -1 and flag 2 as at a higher verbosity; only the log line is missing.
    EXPECT_EQ(ctrl.sendConfigOkMessage(), -1);
    EXPECT_EQ(ctrl.geterror(), 2);
    EXPECT_EQ(log_.count("ZUQ9001E"), 0u);
}

}  // namespace
}  // namespace ctrltest
