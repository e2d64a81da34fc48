// kvzpasswd as a child process against a scripted service and a real store: on a terminal of
// its own, with passwords piped in, and with -s.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>

#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "tests/storage/wrapper/temp-store.h"
#include "tests/support/closed-descriptors.h"
#include "tests/support/service-peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/terminal-child.h"
#include "tools/kvzpasswd/password-tool.h"

namespace {

using kvztest::ServicePeer;
using kvztest::TerminalChild;

ConfigMessage config() {
    return ConfigMessage();
}
// The defaults fit the messages most tests expect. Another server, such as SRV2, makes a request
// for which the command line holds no password.
PasswordMessage passwordRequest(const std::u16string& server = u"SRV1",
                                const std::u16string& node = u"NODE1") {
    PasswordMessage m;
    m.setServer(server);
    m.setNode(node);
    return m;
}
StopMessage stop() {
    return StopMessage();
}

// The whole dialogue of one server, answered by `reply`.
std::vector<ServicePeer::Step> dialogue(int32_t reply) {
    // The order is fixed: the tool opens with its InitMessage, acknowledges the configuration and
    // only then gets the password request. `reply` is the message type the tool must answer with,
    // so a test states here whether the password is to be accepted.
    std::vector<ServicePeer::Step> steps = {ServicePeer::expect(InitMessage::kType),
                                            ServicePeer::send(config()),
                                            ServicePeer::expect(Config_OK_Message::kType),
                                            ServicePeer::send(passwordRequest()), ServicePeer::expect(reply)};
    // Only an accepted password is followed by a Stop and its acknowledgement. After Password_Err
    // the script sends nothing more, and the tool has to end by itself.
    if (reply == Password_OK_Message::kType) {
        steps.push_back(ServicePeer::send(stop()));
        steps.push_back(ServicePeer::expect(Stop_OK_Message::kType));
    }
    steps.push_back(ServicePeer::collect());
    return steps;
}

// Each test gets its own fixture and so its own store. The child reaches that store through the
// option file named in its environment, which means a password is checked for real and not by the
// script.
class KvzpasswdTest : public ::testing::Test {
  protected:
    // ZUQ_CATALOG names a path that does not exist, so the message texts the tests look for cannot
    // come from a catalogue there. The port belongs to one peer, which is why tests start the peer
    // before they call this.
    std::vector<std::string> environment(uint16_t port) const {
        return {"KESTEL_PORT=" + std::to_string(port), "VLQI_CONFIG=" + store_.option_file(),
                "ZUQ_CATALOG=/nonexistent"};
    }
    // Puts the program in front of the arguments, as argv[0], and starts the child. `input` is
    // what a child without a terminal finds on its standard input.
    TerminalChild run(const std::vector<std::string>& args, uint16_t port, TerminalChild::Mode mode,
                      const std::string& input = "") const {
        std::vector<std::string> argv = {KVZPASSWD_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return TerminalChild(argv, environment(port), mode, input);
    }
    static std::u16string replyPassword(const ServicePeer& peer) {
        for (const auto& f : peer.received())
            if (f.type == Password_OK_Message::kType)
                return kvztest::decodeFrame<Password_OK_Message>(f).getPassword();
        return u"<none>";
    }
    TempStore store_;
};

TEST_F(KvzpasswdTest, PasswordFromTheCommandLineIsCheckedSentAndWipedFromTheProcessList) {
    // Set by the test once the child exists and read by a step of the peer's play, hence atomic.
    std::atomic<pid_t> child{0};
    std::string cmdline;
    auto steps = dialogue(Password_OK_Message::kType);
    // While the tool waits for its configuration, read what the process list shows of it.
    steps.insert(steps.begin() + 1, ServicePeer::Step{});
    // The new step sits at index 1, between the expected InitMessage and the sending of the
    // configuration. At that moment the tool has parsed its arguments and waits, so it cannot have
    // ended before its entry is read. The step itself sends nothing.
    steps[1].kind = ServicePeer::Step::Kind::Send;
    steps[1].send = [&](int) {
        std::ifstream in("/proc/" + std::to_string(child.load()) + "/cmdline");
        // Takes the file byte by byte, because /proc separates the arguments with NUL characters
        // and a formatted read could stop early at white space inside one.
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
    };
    ServicePeer peer(steps);
    peer.start();
    // The server is given in lower case while the request names SRV1, so the run succeeds only if
    // the two are matched without regard to case. The profile is relative on purpose, for the path
    // check at the end.
    auto tool =
        run({"-p", "initSID.utl", "-s", "srv1:Pa55-word"}, peer.port(), TerminalChild::Mode::NoTerminal);
    child = tool.pid();
    EXPECT_EQ(tool.wait(), 0) << tool.output();
    EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    EXPECT_EQ(replyPassword(peer), TempStore::kPassword16);
    EXPECT_EQ(cmdline.find("Pa55-word"), std::string::npos) << cmdline;
    // Shows that the command line was really read and that only the password was removed: the
    // server's name in front of it stays visible. Without this check an empty read would pass the
    // one above.
    EXPECT_NE(cmdline.find("srv1:"), std::string::npos);
    const std::string& out = tool.output();
    EXPECT_EQ(out.find("Pa55-word"), std::string::npos) << out;
    EXPECT_NE(out.find("QZW2000I: Successfully connected to KesTEL on port " + std::to_string(peer.port())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("QZW0065W"), std::string::npos) << out;
    EXPECT_NE(out.find("QZW0051I: Password successfully verified for node NODE1 on server SRV1."),
              std::string::npos)
        << out;

    const auto init = kvztest::decodeFrame<InitMessage>(peer.received().at(0));
    EXPECT_EQ(init.getProgramVersion(), u"3206");
    EXPECT_EQ(init.getDb(), u"BACKINT");
    EXPECT_EQ(init.getFunction(), u"password");
    EXPECT_EQ(init.getVlqiConfig(), kvz::widen(store_.option_file()));
    // The working directory is taken from the message itself, so the test need not know where it
    // was started. A profile given as initSID.utl must arrive as that directory, a slash and the
    // name.
    const std::u16string cwd = init.getWorkingDir();
    EXPECT_EQ(init.getProfile(), cwd + u"/initSID.utl");
}

// Lines are read up to the one that names the server asked for: that one is used.
TEST_F(KvzpasswdTest, PipedLinesAreReadUpToTheServerAskedFor) {
    ServicePeer peer(dialogue(Password_OK_Message::kType));
    peer.start();
    // The request is for SRV1. The first line names another server, the second has no colon and is
    // passed over, the third matches despite its lower case, and the fourth must not replace it.
    // The third line ends in \r\n, so the password is accepted only if the \r is not taken as part
    // of it.
    auto tool = run({"-p", "/etc/initSID.utl"}, peer.port(), TerminalChild::Mode::NoTerminal,
                    "srv2:a\r\nno-colon\nsrv1:Pa55-word\r\nSRV1:later\n");
    EXPECT_EQ(tool.wait(), 0) << tool.output();
    EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    EXPECT_EQ(replyPassword(peer), TempStore::kPassword16);
    // An absolute profile path is sent unchanged.
    EXPECT_EQ(kvztest::decodeFrame<InitMessage>(peer.received().at(0)).getProfile(), u"/etc/initSID.utl");
    EXPECT_EQ(tool.output().find("Please enter password"), std::string::npos) << "no prompt";
}

TEST_F(KvzpasswdTest, WithoutAnyPasswordAndWithoutTerminalNothingIsEntered) {
    ServicePeer peer(dialogue(Password_Err_Message::kType));
    peer.start();
    auto tool = run({"-p", "/etc/initSID.utl"}, peer.port(), TerminalChild::Mode::NoTerminal, "");
    EXPECT_EQ(tool.wait(), 2) << tool.output();
    EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    EXPECT_NE(tool.output().find("QZW0037I: No password entered."), std::string::npos) << tool.output();
    const auto err = kvztest::decodeFrame<Password_Err_Message>(peer.received().back());
    EXPECT_EQ(err.getText(), u"No password entered.");
    // Code 0 marks a refusal that came from the tool itself. When the store rejects a password,
    // the same field carries the store's code, which is not 0.
    EXPECT_EQ(err.getInt1(), 0);
}

// Started with standard input closed (a cron job, `kvzpasswd <&-`): the connection never takes
// descriptor 0, so nothing reads it as the input; without -s nothing is entered, at once.
TEST_F(KvzpasswdTest, ClosedStandardInputIsNoInput) {
    // Both ways of giving the password are run: without -s the missing input must count as no
    // password, with -s it must not disturb the dialogue at all.
    for (bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine ? "-s" : "the prompt");
        ServicePeer peer(dialogue(commandLine ? Password_OK_Message::kType : Password_Err_Message::kType));
        peer.start();
        kvztest::TempDir dir;
        std::vector<std::string> argv = {KVZPASSWD_PROGRAM, "-p", "/etc/initSID.utl"};
        if (commandLine) argv.insert(argv.end(), {"-s", "SRV1:Pa55-word"});
        // The list {0} names the descriptors the child starts without. Its output goes to a file
        // in this row's own directory and is read back after the child has ended.
        const int code =
            kvztest::runWithClosedDescriptors(argv, environment(peer.port()), {0}, dir.file("out"));
        const std::string out = kvztest::readFile(dir.file("out"));
        EXPECT_EQ(code, commandLine ? 0 : 2) << out;
        EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
        if (!commandLine) {
            EXPECT_NE(out.find("QZW0037I: No password entered."), std::string::npos) << out;
        }
    }
}

TEST_F(KvzpasswdTest, WrongPasswordIsReportedWithTheStoresCode) {
    ServicePeer peer(dialogue(Password_Err_Message::kType));
    peer.start();
    auto tool =
        run({"-p", "/etc/initSID.utl", "-s", "SRV1:wrong"}, peer.port(), TerminalChild::Mode::NoTerminal);
    EXPECT_EQ(tool.wait(), 2) << tool.output();
    EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    EXPECT_NE(tool.output().find("QZW0052E: Password verification for node NODE1 on server SRV1 failed."),
              std::string::npos)
        << tool.output();
    EXPECT_NE(tool.output().find("QZW5001E: Vorquay Error:"), std::string::npos);
    // The tool passes the store's code and text on to the service, so the reply is checked as well
    // as the output. The Password_Err is the last message received because no Stop follows a
    // refusal.
    const auto err = kvztest::decodeFrame<Password_Err_Message>(peer.received().back());
    EXPECT_NE(err.getInt1(), 0);
    EXPECT_FALSE(err.getText().empty());
}

// One run at the prompt. A null last_reply_password means that the tool must answer with
// Password_Err and show `notice`; otherwise the named password must arrive at the service.
struct TerminalCase {
    const char* name;
    // The entries go in pairs, the password and its repetition, and each contains its own \r. A
    // row may stop after the first of a pair when that entry ends the input.
    std::vector<std::string> keys;  // one entry per prompt answered
    int exit;
    const char* last_reply_password;
    const char* notice = "QZW0037I: No password entered.";  // shown when no password is sent
};

TEST_F(KvzpasswdTest, TerminalPromptCases) {
    // In the erase row "Pa55-wordX" loses its X to \b, and "Pa55-worX" loses it to \x7f before the
    // d is typed, so both entries become Pa55-word. The literal is split before that d because
    // \x7fd would be read as one hexadecimal escape. The mismatch rows show that a differing pair
    // is asked for again and that the third one ends the attempt: six entries, exit 2.
    const TerminalCase cases[] = {
        {"match", {"Pa55-word\r", "Pa55-word\r"}, 0, "Pa55-word"},
        {"mismatch then match", {"Pa55\r", "Pa56\r", "Pa55-word\r", "Pa55-word\r"}, 0, "Pa55-word"},
        {"erase keys",
         {"Pa55-wordX\b\r",
          "Pa55-worX\x7f"
          "d\r"},
         0,
         "Pa55-word"},
        {"three mismatches", {"a\r", "b\r", "a\r", "b\r", "a\r", "b\r"}, 2, nullptr},
        {"end of input", {"\x04"}, 2, nullptr},
        // The prompt takes 64 characters: that many are checked, a longer entry is refused whole.
        {"64 characters",
         {std::string(64, 'x') + "\r", std::string(64, 'x') + "\r"},
         2,
         nullptr,
         "QZW0052E: Password verification for node NODE1 on server SRV1 failed."},
        {"longer than 64 characters",
         {std::string(70, 'x') + "\r", std::string(70, 'x') + "\r"},
         2,
         nullptr,
         "QZW0070E: The password entered is longer than 64 characters and was not used."},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit code picks the script: 0 goes with an accepted password and a Stop, every other
        // row with Password_Err.
        ServicePeer peer(dialogue(c.exit == 0 ? Password_OK_Message::kType : Password_Err_Message::kType));
        peer.start();
        auto tool = run({"-p", "/etc/initSID.utl"}, peer.port(), TerminalChild::Mode::Terminal);
        ASSERT_TRUE(tool.waitFor("Please enter password for node NODE1 on server SRV1: ")) << tool.output();
        // Counts the prompts answered so far: an even count means the first entry of a pair is
        // due, an odd one its repetition.
        std::size_t prompts = 0;
        for (const std::string& keys : c.keys) {
            const char* expected = prompts % 2 == 0 ? "Enter your Vorquay-Server password:       "
                                                    : "Enter your Vorquay-Server password again: ";
            // The output keeps the earlier prompts, so the wait is for the right occurrence. With
            // 2 prompts answered, 2 / 2 + 1 = 2 asks for the second "password:", and with 3
            // answered the same sum gives the second "again:".
            ASSERT_TRUE(tool.waitFor(expected, kvztest::kHangGuard, prompts / 2 + 1)) << tool.output();
            // The prompt alone does not prove that echo is off. Keys typed too soon would be
            // echoed by the terminal itself, and the check that the password never shows would
            // fail.
            ASSERT_TRUE(tool.waitForNoEcho());
            tool.type(keys);
            ++prompts;
        }
        EXPECT_EQ(tool.wait(), c.exit) << tool.output();
        // Compared after the tool has ended, for refused and aborted entries as well as for a
        // match.
        EXPECT_EQ(tool.localModes(), tool.initialModes()) << "the terminal's mode is restored";
        EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
        EXPECT_EQ(tool.output().find("Pa55-word"), std::string::npos) << "never echoed: " << tool.output();
        if (c.last_reply_password) {
            EXPECT_EQ(replyPassword(peer), kvz::widen(c.last_reply_password));
            // Nine asterisks, one for each character of Pa55-word: the entry is shown as its
            // length only.
            EXPECT_NE(tool.output().find("*********"), std::string::npos);
        } else {
            EXPECT_NE(tool.output().find(c.notice), std::string::npos) << tool.output();
        }
    }
}

// A signal at the prompt ends the tool as the signal does, and the terminal keeps the mode it had.
TEST_F(KvzpasswdTest, SignalAtThePromptLeavesTheTerminalAsBefore) {
    // The first two signals come from the terminal as the bytes 0x03 and 0x1c, which works only if
    // the prompt leaves those keys in effect while echo is off. The other two go straight to the
    // process.
    const struct {
        const char* name;
        const char* key;  // typed at the terminal, or nullptr to send `signal`
        int signal;
    } cases[] = {
        {"Ctrl-C", "\x03", SIGINT},
        {"Ctrl-\\", "\x1c", SIGQUIT},
        {"SIGTERM", nullptr, SIGTERM},
        {"SIGHUP", nullptr, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script expects no answer to the password request, since the tool is ended before it
        // can give one.
        ServicePeer peer({ServicePeer::expect(InitMessage::kType), ServicePeer::send(config()),
                          ServicePeer::expect(Config_OK_Message::kType), ServicePeer::send(passwordRequest()),
                          ServicePeer::collect()});
        peer.start();
        auto tool = run({"-p", "/etc/initSID.utl"}, peer.port(), TerminalChild::Mode::Terminal);
        const tcflag_t before = tool.initialModes();  // read before the tool started
        // If echo were already off at the start, finding the same modes at the end would not show
        // that it was turned on again.
        ASSERT_TRUE(before & ECHO);
        ASSERT_TRUE(tool.waitFor("Enter your Vorquay-Server password:       ")) << tool.output();
        ASSERT_TRUE(tool.waitForNoEcho());
        tool.type("Pa5");
        // Three asterisks prove that the tool has read the three keys and is in the middle of an
        // entry when the signal comes.
        ASSERT_TRUE(tool.waitFor("***")) << tool.output();
        if (c.key)
            tool.type(c.key);
        else
            ::kill(tool.pid(), c.signal);
        // An end by signal is reported as 128 plus its number, as a shell does: SIGINT gives 130,
        // SIGTERM 143.
        EXPECT_EQ(tool.wait(), 128 + c.signal) << tool.output();
        EXPECT_EQ(tool.localModes(), before);
        // Only winds up the play. Its result is not checked, because the tool leaves in the middle
        // of the dialogue.
        peer.finish();
    }
}

// Without VLQI_CONFIG the tool says so on its output, and the sign-on without option file fails.
TEST_F(KvzpasswdTest, MissingOptionFileVariableIsShown) {
    ServicePeer peer(dialogue(Password_Err_Message::kType));
    peer.start();
    // Starts the child directly, since the fixture's environment() always sets VLQI_CONFIG.
    TerminalChild tool({KVZPASSWD_PROGRAM, "-p", "/etc/initSID.utl", "-s", "SRV1:x"},
                       {"KESTEL_PORT=" + std::to_string(peer.port()), "ZUQ_CATALOG=/nonexistent"},
                       TerminalChild::Mode::NoTerminal);
    EXPECT_EQ(tool.wait(), 2) << tool.output();
    EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    EXPECT_NE(tool.output().find("QZW0059E: You have to set the environment variables\n\tVLQI_DIR:"),
              std::string::npos)
        << tool.output();
}

TEST_F(KvzpasswdTest, ServiceTextsAndErrors) {
    // The two messages take the place of the configuration, so the tool has to handle them while
    // it waits for something else. The log text must not end the dialogue, while the error must.
    LogMessage log;
    log.setText(u"a text of the service\n");
    ErrorPMessage error;
    error.setText(u"the service gave up\n");
    error.setCode(2);
    ServicePeer peer({ServicePeer::expect(InitMessage::kType), ServicePeer::send(log),
                      ServicePeer::send(error), ServicePeer::collect()});
    peer.start();
    auto tool = run({"-p", "/etc/initSID.utl"}, peer.port(), TerminalChild::Mode::NoTerminal);
    EXPECT_EQ(tool.wait(), 2);
    EXPECT_TRUE(peer.finish());
    // Searched for as one string, which proves the order of the two texts and that nothing, not
    // even a message number, is put between them.
    EXPECT_NE(tool.output().find("a text of the service\nthe service gave up\n"), std::string::npos)
        << tool.output();

    // Here the service closes without a word right after the InitMessage. Unlike the error above,
    // there is no text to pass on, so the tool supplies its own.
    ServicePeer closing({ServicePeer::expect(InitMessage::kType), ServicePeer::close()});
    closing.start();
    auto second = run({"-p", "/etc/initSID.utl"}, closing.port(), TerminalChild::Mode::NoTerminal);
    EXPECT_EQ(second.wait(), 2) << "the peer closing ends the dialogue with an error";
    EXPECT_NE(second.output().find("QZW2004E: Connection to KesTEL lost."), std::string::npos)
        << second.output();
}

// A verified password is handed over once the service goes on with the dialogue; when it goes
// away or answers with an error instead, the tool says that the hand-over failed.
TEST_F(KvzpasswdTest, HandOverFailsWhenTheServiceDoesNotGoOn) {
    ErrorPMessage error;
    error.setText(u"the password could not be stored\n");
    error.setCode(2);
    const std::string failed =
        "QZW0067E: The password for node NODE1 on server SRV1 was verified but could not be handed over "
        "to KesTEL.\n";
    // In the last row the request for SRV2 is itself the sign that the service went on, so SRV1's
    // password counts as handed over. The run still ends with 2, because -s gave no password for
    // SRV2, but 0067E must not appear.
    const struct {
        const char* name;
        std::vector<ServicePeer::Step> after;  // the service's steps after the Password_OK
        bool handOverFailed;
    } cases[] = {
        {"the service goes away", {ServicePeer::close()}, true},
        {"an error text", {ServicePeer::send(error), ServicePeer::collect()}, true},
        {"the next request fails",
         {ServicePeer::send(passwordRequest(u"SRV2")), ServicePeer::collect()},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServicePeer::Step> steps = {
            ServicePeer::expect(InitMessage::kType), ServicePeer::send(config()),
            ServicePeer::expect(Config_OK_Message::kType), ServicePeer::send(passwordRequest()),
            ServicePeer::expect(Password_OK_Message::kType)};
        // Every row shares the opening up to the Password_OK, so the rows differ only in what the
        // service does once it has the password.
        steps.insert(steps.end(), c.after.begin(), c.after.end());
        ServicePeer peer(steps);
        peer.start();
        auto tool = run({"-p", "/etc/initSID.utl", "-s", "SRV1:Pa55-word"}, peer.port(),
                        TerminalChild::Mode::NoTerminal);
        EXPECT_EQ(tool.wait(), 2) << tool.output();
        EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
        const std::string& out = tool.output();
        EXPECT_NE(out.find("QZW0051I: Password successfully verified"), std::string::npos) << out;
        if (c.handOverFailed) {
            // The message must be the very last output, line end included. In the error row this
            // also means that it comes after the service's own text.
            EXPECT_TRUE(out.ends_with(failed)) << out;
        } else {
            EXPECT_EQ(out.find("QZW0067E"), std::string::npos) << out;
        }
    }
}

TEST_F(KvzpasswdTest, CommandLineAndConnectionFailures) {
    // No service runs for these rows. The first three end with their result before the port
    // matters. The others end with 1: -q is refused with the usage text, while 70000 and 0 lie
    // outside 1 to 65535 and are reported as a failed connection.
    const struct {
        std::vector<std::string> args;
        std::string port;
        int exit;
        const char* shown;
    } rows[] = {
        {{}, "1", 0, "Usage:"},
        {{"-v", "-p", "x"}, "1", 0, "\n  Kavzen Password Utility\n  Version 1.1.1 ("},
        {{"-s", "SRV1:x"}, "1", 2, "QZW0000E: Profile not specified."},
        {{"-q", "-p", "/x"}, "12a", 1, "Usage:"},
        {{"-p", "/x"}, "70000", 1, "QZW2008E: Unable to connect to KesTEL."},
        {{"-p", "/x"}, "0", 1, "QZW2008E"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        std::vector<std::string> argv = {KVZPASSWD_PROGRAM};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        // Only the port is set, so these results must not depend on an option file or a store.
        TerminalChild tool(argv, {"KESTEL_PORT=" + r.port}, TerminalChild::Mode::NoTerminal);
        EXPECT_EQ(tool.wait(), r.exit) << tool.output();
        EXPECT_NE(tool.output().find(r.shown), std::string::npos) << tool.output();
    }
    // Nobody listening on the port.
    uint16_t free_port;
    {
        // Port 0 lets the system choose a free port. The socket is closed at the end of this
        // block, so the number is known but nobody accepts connections on it when the tool tries.
        auto s = kvz::os::Socket::listen("127.0.0.1", 0);
        free_port = s.localAddress().port();
    }
    TerminalChild tool({KVZPASSWD_PROGRAM, "-p", "/x"}, {"KESTEL_PORT=" + std::to_string(free_port)},
                       TerminalChild::Mode::NoTerminal);
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_NE(tool.output().find("QZW2008E"), std::string::npos);
}

TEST(KvzpasswdRules, ServerPasswordPairs) {
    // The key is stored in upper case, so srv1 and SRV1 are one entry and the later pair replaces
    // the earlier: after both calls SRV1 maps to "b:c". A pair without a colon, server or password
    // is refused and leaves the dictionary as it was, hence the size of 1.
    kvzpasswd::PasswordDictionary d;
    EXPECT_TRUE(kvzpasswd::addServerPassword(d, "srv1:a"));
    EXPECT_TRUE(kvzpasswd::addServerPassword(d, "SRV1:b:c"));  // split at the first ":"
    EXPECT_FALSE(kvzpasswd::addServerPassword(d, "nocolon"));
    EXPECT_FALSE(kvzpasswd::addServerPassword(d, ":first"));
    EXPECT_FALSE(kvzpasswd::addServerPassword(d, "last:"));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.at("SRV1"), "b:c");
}

TEST(KvzpasswdRules, PortsAndProfilePaths) {
    EXPECT_EQ(kvzpasswd::servicePort(std::string("4711")), 4711);
    // A value that starts with digits but is no number is refused as a whole: 12a does not become
    // 12.
    EXPECT_EQ(kvzpasswd::servicePort(std::string("12a")), std::nullopt);
    EXPECT_EQ(kvzpasswd::servicePort(std::string("70000")), std::nullopt);
    EXPECT_EQ(kvzpasswd::servicePort(std::string("0")), std::nullopt);
    EXPECT_EQ(kvzpasswd::servicePort(std::string("")), std::nullopt);
    // nullopt stands for a variable that is not set, which is not the same as a bad value: it
    // yields a port. The fallback can be checked only on a machine whose services database has no
    // "backint" entry.
    if (::getservbyname("backint", "tcp") == nullptr) {
        EXPECT_EQ(kvzpasswd::servicePort(std::nullopt), 57321);
    }
    // A name is looked up in the services database, which not every machine fills, so the check is
    // made only where "ssh" is known.
    if (::getservbyname("ssh", "tcp") != nullptr) {
        EXPECT_EQ(kvzpasswd::servicePort(std::string("ssh")), 22);
    }
    // The second argument is the working directory. It is put in front of a relative path only:
    // "b" becomes "/w/b", while "/a/b" ignores it.
    EXPECT_EQ(kvzpasswd::fullProfilePath("/a/b", "/w"), "/a/b");
    EXPECT_EQ(kvzpasswd::fullProfilePath("b", "/w"), "/w/b");
}

}  // namespace
