#include "storage/wrapper/session.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

namespace {

const char kNlsHint[] =
    " Cannot open VORN API message text file. \n  Maybe VLQI_DIR is not set correctly? \n"
    "  Current value of VLQI_DIR is: ";

// VLQI_DIR as the hint shows it: at most 255 bytes, empty when unset.
std::string vlqi_dir() {
    return kvz::os::Env::standard().environmentValue("VLQI_DIR").value_or("").substr(0, 255);
}

// A narrow copy for the API, or no value for the placeholder.
struct ApiText {
    explicit ApiText(const std::u16string& text, bool nullable) {
        if (nullable && is_String_NULL(text)) return;
        value = kvz::toMultibyte(text);
        present = true;
    }
    const char* get() const { return present ? value.c_str() : nullptr; }
    const char* shown() const { return present ? value.c_str() : "(null)"; }
    std::string value;
    bool present = false;
};

}  // namespace

uint32_t log_severity(int32_t level) {
    if (level <= 20) return 3;
    if (level <= 25) return 2;
    if (level <= 35) return 1;
    return 0;
}

Session::Session(const Session_Description& sd) : server_(sd.server()) {
    init(sd.node(), sd.owner(), sd.password(), sd.app_type(), sd.config_file(), sd.options());
    if (server() != sd.server()) {
        vlqTerminate(handle_);
        VORN_CHECK(server() == sd.server(), "Session::Session(sd)");
    }
}

Session::Session(const std::u16string& node, const std::u16string& owner, const std::u16string& passwd,
                 const std::u16string& apptype, const std::u16string& cfgfile, const std::u16string& options,
                 const std::u16string& server)
    : server_(server) {
    init(node, owner, passwd, apptype, cfgfile, options);
}

Session::~Session() {
    vlqTerminate(handle_);
}

void Session::init(const std::u16string& node, const std::u16string& owner, const std::u16string& password,
                   const std::u16string& app_type, const std::u16string& config_file,
                   const std::u16string& options) {
    static const char* const op = "Session::init(node,owner,password,app_type,config_file)";
    const vlqApiVersion version{VLQ_API_VERSION, VLQ_API_RELEASE, VLQ_API_LEVEL};
    handle_ = 0;

    const ApiText node_a(node, true);
    const ApiText owner_a(owner, true);
    const ApiText app_a(app_type, true);
    const std::string password_a = kvz::toMultibyte(password);
    const std::string config_a = kvz::toMultibyte(config_file);
    // The option string picks the server's stanza in the option file; no options, no value.
    const ApiText options_a(options, false);
    const char* options_p = options_a.value.empty() ? nullptr : options_a.get();

    VORN_TRACE(70, op,
               "Values before vlqInit() call:"
                   << "\n  node        = " << node_a.shown() << "\n  owner       = " << owner_a.shown()
                   << "\n  password    = " << masked_password() << "\n  app_type    = " << app_a.shown()
                   << "\n  config_file = " << config_a
                   << "\n  options     = " << (options_p ? options_p : "(null)"));

    // The sign-on and the session query are one step: a refusal of either costs one of its tries
    // (storage/wrapper/store-answer.h).
    int tries = kSignOnTries;
    for (;;) {
        int16_t rc = vlqInit(&handle_, &version, node_a.get(), owner_a.get(), password_a.c_str(), app_a.get(),
                             config_a.c_str(), options_p);
        bool signed_on = rc == VLQ_RC_OK;
        if (signed_on) {
            VORN_TRACE(60, op, "\n*** Session successfully initialized ***\n");
            std::memset(&info_, 0, sizeof info_);
            info_.stVersion = 2;
            rc = vlqQuerySessInfo(handle_, &info_);
            if (rc == VLQ_RC_OK) return;
            ApiOut(rc);
            // The sign-on itself succeeded; do not leave that session open behind the next try.
            vlqTerminate(handle_);
        }
        handle_ = 0;
        if (rc == VLQ_RC_SERVER_NOT_IN_OPTFILE) {
            throw Exception("Server not found in configuration file.", rc, StoreCall::Open);
        }
        if (rc == VLQ_RC_NLS_CANT_OPEN_TXT) {
            const std::string text = kNlsHint + vlqi_dir();
            detail::internal_error(__FILE__, __LINE__, op, text);
            throw Exception(text, rc, StoreCall::Open);
        }
        if (--tries == 0) {
            // Its own tries used, the code is judged as any call's: a wrong password lasts.
            if (signed_on) throw Exception("vlqQuerySessInfo failed.", rc, StoreCall::Other);
            // No session exists, so the text is looked up without a handle.
            OKR_CStringPtr text = MsgText(0, rc);
            throw Exception(text.get() ? text.get() : "", rc, StoreCall::Other);
        }
        VORN_TRACE(70, op,
                   (signed_on ? "vlqQuerySessInfo()" : "vlqInit()")
                       << " failed with rc=" << rc << ", tries left: " << tries);
    }
}

OKR_CStringPtr Session::MsgText(uint32_t handle, int16_t rc) {
    static const char* const op = "Session::MsgText(handle,rc)";
    std::vector<char> buffer(VLQ_MAX_RCMSG_LENGTH + 1, '\0');
    const int16_t code = vlqRCMsg(handle, rc, buffer.data());
    buffer[VLQ_MAX_RCMSG_LENGTH] = '\0';
    // A text that cannot be looked up is the store's condition, not ours: it is traced and the
    // code's number stands in for the text. Only a buffer we failed to give is our own fault.
    switch (code) {
        case VLQ_RC_OK:
            break;
        case VLQ_RC_NULL_BUFFER:
            detail::internal_error(__FILE__, __LINE__, op, " Buffer argument was NULL.");
            throw OKR_AssertionText("No memory in Session::MsgText");
        case VLQ_RC_NLS_CANT_OPEN_TXT:
            VORN_TRACE(70, op, kNlsHint << vlqi_dir() << "(rc=" << rc << ").");
            break;
        case VLQ_RC_INVALID_HANDLE:
            VORN_TRACE(70, op, " Session handle argument was invalid (" << handle << ").");
            break;
        case VLQ_RC_INVALID_RC:
            // A code the API has no text for (a server's abort reason, say) is no fault of ours.
            VORN_TRACE(70, op, "No text for return code " << rc << ".");
            break;
        default:
            VORN_TRACE(70, op, " Unexpected return code from vlqRCMsg (rc = " << code << ").");
            break;
    }
    if (code != VLQ_RC_OK && buffer[0] == '\0') {
        // The API left no text; give the caller a terminated one all the same.
        const std::string fallback = "Return code " + std::to_string(rc) + " (no text available)";
        std::memcpy(buffer.data(), fallback.c_str(), fallback.size() + 1);
    }
    return OKR_CStringPtr(buffer.data());
}

OKR_CStringPtr Session::MsgText(uint32_t handle, int16_t rc, uint16_t reason) {
    if (rc == VLQ_RC_CHECK_REASON_CODE && reason != 0) return MsgText(handle, static_cast<int16_t>(reason));
    return MsgText(handle, rc);
}

void Session::ApiOut(int16_t rc) const {
    if (!detail::tracing(70)) return;
    OKR_CStringPtr text = MsgText(handle_, rc);
    VORN_TRACE(70, "Session::ApiOut(rc)",
               *this << "::MsgText(" << rc << "): \"" << (text.get() ? text.get() : "") << "\".");
}

int16_t Session::logEvent(OKR_CStringPtr message, int32_t logtype) {
    VORN_CHECK(message.get() != NULL, "Session::logEvent(message,logtype)");
    vlqLogInfo record{};
    record.message = message.get();
    record.logType = static_cast<uint8_t>(logtype);
    return vlqLogEvent(handle_, &record);
}

int16_t Session::logEvent(const std::string& message, int32_t logtype, int32_t /*verbosity*/, int32_t level,
                          const std::string& appMsgID) {
    VORN_CHECK(appMsgID.length() < 8, "Session::logEvent(message,logtype,verbosity,level,appMsgID)");
    vlqLogEventExIn in;
    std::memset(&in, 0, sizeof in);
    in.stVersion = 2;
    in.severity = log_severity(level);
    std::memcpy(in.appMsgID, appMsgID.data(), appMsgID.size());
    in.logType = static_cast<uint8_t>(logtype);
    in.message = message.c_str();
    vlqLogEventExOut out;
    std::memset(&out, 0, sizeof out);
    out.stVersion = 1;
    return vlqLogEventEx(handle_, &in, &out);
}

int16_t Session::set_filespace(const Filespace& fs) {
    filespace_ = fs.name();
    return fs.register_in(*this);
}

int16_t Session::set_filespace(const std::string& name, const std::string& type, const std::string& info) {
    return set_filespace(Filespace(name, type, info));
}

int16_t Session::set_filespace(const std::string& name) {
    filespace_ = name;
    return 0;
}

int16_t Session::update_filespace(const Filespace& fs, uint32_t action) {
    const int16_t rc = fs.update_in(*this, action);
    if (rc != VLQ_RC_OK) throw Exception(handle_, rc);
    return 0;
}

std::ostream& operator<<(std::ostream& os, const Session& s) {
    return os << "Session[handle=" << s.handle() << "]";
}

std::ostream& operator<<(std::ostream& os, const vlqDate& d) {
    const unsigned year = d.year;
    return os << unsigned{d.month} << '/' << unsigned{d.day} << '/' << year << ", " << unsigned{d.hour} << ':'
              << unsigned{d.minute} << ':' << unsigned{d.second};
}

}  // namespace OKR_Vorn
