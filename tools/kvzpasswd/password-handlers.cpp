/*
 * Answers the service's messages in the password dialogue, one handler per message type. The
 * dispatcher calls a handler, which decodes the block, replies on its own socket and returns 0 to
 * go on or 2 to end the dialogue. For a password request the password comes from the dictionary,
 * then the piped lines, then the prompt, and goes back only after a sign-on with it succeeded. The
 * handlers share one HandOver with the loop in converse: a successful check fills it, the next
 * message other than an error text clears it, and the loop reads it when the dialogue fails.
 */
#include "tools/kvzpasswd/password-handlers.h"

#include <cstdio>
#include <iostream>

#include "framework/log/classic-messages.h"
#include "framework/log/message-format.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "platform/os/password-prompt.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/vorn-exception.h"

namespace kvzpasswd {
namespace {

// Flushing shows the text before the tool waits for the service or for a typed password, even when
// standard output is buffered.
void print(const std::u16string& text) {
    std::fputs(kvz::toMultibyte(text).c_str(), stdout);
    std::fflush(stdout);
}

template <class M>
void send(int socket, M& message) {
    message.sendToSocket(socket);
}

template <class M>
M decode(OKR_MessageBlock& block) {
    M m;
    block.decodeMessage(m);
    return m;
}

// A handler of the dialogue; a message other than an error text confirms the hand-over before it.
class DialogueHandler : public OKR_MessageHandler {
  public:
    DialogueHandler(int32_t type, HandOver& handOver) : OKR_MessageHandler(type), handOver_(handOver) {}

  protected:
    void confirmHandOver() { handOver_ = HandOver{}; }
    HandOver& handOver_;
};

class ConfigMessageHandler : public DialogueHandler {
  public:
    explicit ConfigMessageHandler(HandOver& h) : DialogueHandler(ConfigMessage::kType, h) {}
    int32_t handleMessage(OKR_MessageBlock&) override {
        confirmHandOver();
        Config_OK_Message reply;
        send(getSocket(), reply);
        return 0;
    }
};

class StopMessageHandler : public DialogueHandler {
  public:
    explicit StopMessageHandler(HandOver& h) : DialogueHandler(StopMessage::kType, h) {}
    int32_t handleMessage(OKR_MessageBlock&) override {
        confirmHandOver();
        Stop_OK_Message reply;
        send(getSocket(), reply);
        return 0;
    }
};

class LogMessageHandler : public DialogueHandler {
  public:
    explicit LogMessageHandler(HandOver& h) : DialogueHandler(LogMessage::kType, h) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        confirmHandOver();
        print(decode<LogMessage>(block).getText());
        return 0;
    }
};

// Not a DialogueHandler on purpose: an error text after a password was sent leaves the hand-over
// pending, so converse adds ZUQ0067E for that node and server to the text shown here.
class ErrorPMessageHandler : public OKR_MessageHandler {
  public:
    ErrorPMessageHandler() : OKR_MessageHandler(ErrorPMessage::kType) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        print(decode<ErrorPMessage>(block).getText());
        return 2;
    }
};

// The option file of a server: the directory of VLQI_CONFIG + "/" + server + ".opt".
std::string optionFile(const std::string& server) {
    const auto config = kvz::os::Env::standard().environmentValue("VLQI_CONFIG");
    if (!config) {
        print(win_msgid_format(zuq::ZUQ0059E));  // the tool's output is its log
        return {};
    }
    const auto slash = config->rfind('/');
    const std::string dir = slash == std::string::npos ? *config : config->substr(0, slash);
    return dir + "/" + server + ".opt";
}

class PasswordMessageHandler : public DialogueHandler {
  public:
    PasswordMessageHandler(PasswordDictionary passwords, HandOver& h, PipedPasswords& piped, ToolInput prompt)
        : DialogueHandler(PasswordMessage::kType, h),
          passwords_(std::move(passwords)),
          piped_(piped),
          prompt_(std::move(prompt)) {}
    ~PasswordMessageHandler() override {
        for (auto& [server, password] : passwords_) kvz::os::wipe(password);
    }

    int32_t handleMessage(OKR_MessageBlock& block) override {
        // Must come before check, which records the new hand-over: a request for a second server
        // confirms the first one's password.
        confirmHandOver();
        const PasswordMessage request = decode<PasswordMessage>(block);
        const std::string server = kvz::toMultibyte(request.getServer());
        const std::string node = kvz::toMultibyte(request.getNode());
        std::string password;
        // A piped search also stores the lines it passes on the way, so a later request for one of
        // those servers is met without reading. The keys are upper case, so a server sent with a
        // small letter goes to the prompt. A typed password is not stored; a repeated request
        // prompts again.
        if (passwords_.count(server) != 0 || piped_.find(passwords_, server)) {
            password = passwords_.at(server);
        } else {
            print(win_msgid_format(zuq::ZUQ0049I, node, server));
            auto typed = kvz::os::promptPassword(std::cout, promptTexts(), inputOptions());
            if (!typed) {
                Password_Err_Message reply;
                reply.setText(u"No password entered.");
                send(getSocket(), reply);
                return 2;
            }
            password = std::move(*typed);
            // 64 bytes pass and 65 are refused before any sign-on. Passwords from -s or the piped
            // input do not come through here and have no such limit.
            if (password.size() > kPromptedPasswordLimit) {
                kvz::os::wipe(password);
                const std::u16string text =
                    win_msgid_format(zuq::ZUQ0070E, static_cast<int>(kPromptedPasswordLimit));
                print(text);
                Password_Err_Message reply;
                reply.setText(text);
                send(getSocket(), reply);
                return 2;
            }
        }
        const int32_t result = check(server, node, password);
        kvz::os::wipe(password);
        return result;
    }

  private:
    // Constructing the session is the check itself: it signs on with the password and throws when
    // that fails. The failure's code and text go to the service as well as to the output, and the
    // 2 ends the dialogue.
    int32_t check(const std::string& server, const std::string& node, const std::string& password) {
        try {
            OKR_Vorn::Session session(kvz::widen(node), OKR_Vorn::String_NULL(), kvz::widen(password),
                                      u"KVZ ORQ WIN32", kvz::fromMultibyte(optionFile(server)),
                                      kvz::widen("-se=" + server), kvz::widen(server));
            print(win_msgid_format(zuq::ZUQ0051I, node, server));
            // Handed over once the service goes on; the loop reports it when it does not.
            handOver_ = HandOver{node, server};
            Password_OK_Message reply;
            reply.setServer(kvz::widen(server));
            reply.setPassword(kvz::widen(password));
            send(getSocket(), reply);
            return 0;
        } catch (const OKR_Vorn::Exception& e) {
            print(win_msgid_format(zuq::ZUQ0052E, node, server));
            print(win_msgid_format(zuq::ZUQ5001E, std::string(e.what())));
            Password_Err_Message reply;
            reply.setInt1(e.rc());
            reply.setText(kvz::widen(e.what()));
            send(getSocket(), reply);
            return 2;
        }
    }

    static kvz::os::PasswordPromptTexts promptTexts() {
        const auto text = [](const UserMessage& m) { return kvz::toMultibyte(win_msgid_format(m)); };
        return {text(zuq_classic::ZUQ0034I), text(zuq_classic::ZUQ0035I), text(zuq_classic::ZUQ0036I),
                text(zuq_classic::ZUQ0037I)};
    }
    kvz::os::PasswordInputOptions inputOptions() const {
        kvz::os::PasswordInputOptions o;
        // Only the terminal is taken from prompt_; its input descriptor is read through piped_.
        o.terminal = prompt_.terminal;
        o.maxLength = kPromptedPasswordLimit + 1;  // one more shows a longer entry
        return o;
    }

    // A copy of its own, because runPasswordTool wipes its dictionary right after registering;
    // piped lines are added to this one.
    PasswordDictionary passwords_;
    PipedPasswords& piped_;
    ToolInput prompt_;
};

}  // namespace

void registerPasswordHandlers(OKR_MessageDispatcher& dispatcher, const PasswordDictionary& passwords,
                              HandOver& handOver, PipedPasswords& piped, const ToolInput& prompt) {
    dispatcher.registerHandler(std::make_unique<ConfigMessageHandler>(handOver));
    dispatcher.registerHandler(std::make_unique<ErrorPMessageHandler>());
    dispatcher.registerHandler(std::make_unique<LogMessageHandler>(handOver));
    dispatcher.registerHandler(std::make_unique<PasswordMessageHandler>(passwords, handOver, piped, prompt));
    dispatcher.registerHandler(std::make_unique<StopMessageHandler>(handOver));
}

}  // namespace kvzpasswd
