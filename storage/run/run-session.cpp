/*
 * Builds what a run-level operation needs to reach its storage server: the checked server name,
 * the path of that server's option file, and the session opened with both. openRunSession checks
 * the name before anything is built from it, so a refused name never gets into the path or the
 * option string.
 */
#include "storage/run/run-session.h"

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/session-description.h"

bool validServerName(const std::u16string& server) {
    // Without a leading dot, and with no slash among the permitted characters, a name such as
    // "../x" cannot lead out of the configuration directory.
    if (server.empty() || server.front() == u'.') return false;
    for (char16_t c : server) {
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                        c == u'_' || c == u'.' || c == u'-';
        if (!ok) return false;
    }
    return true;
}

std::string serverOptionFile(const std::u16string& server) {
    const auto config = kvz::os::Env::standard().environmentValue("VLQI_CONFIG");
    if (!config) {
        okr_log_msgid(zuq::ZUQ0059E, nullptr, 0);
        return {};
    }
    // Only the directory of VLQI_CONFIG counts: if that is /opt/cfg, server S1 gives
    // /opt/cfg/S1.opt.
    return DirName(*config) + "/" + kvz::toMultibyte(server) + ".opt";
}

std::unique_ptr<OKR_Vorn::Session> openRunSession(const std::u16string& node, const std::u16string& password,
                                                  const std::u16string& server) {
    if (!validServerName(server)) {
        const std::string text = "storage server name '" + kvz::toMultibyte(server) + "' is not valid";
        okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, "openRunSession()", text);
        // No try mends a name: lasting.
        throw OKR_Vorn::Exception(text, VLQ_RC_INVALID_FIELD);
    }
    // An unset VLQI_CONFIG does not end the opening here: the path is then empty and is passed on
    // to the session as it is.
    const std::string option_file = serverOptionFile(server);
    return std::make_unique<OKR_Vorn::Session>(node, OKR_Vorn::String_NULL(), password, u"KVZ ORQ WIN32",
                                               kvz::fromMultibyte(option_file), u"-se=" + server, server);
}

OKR_Vorn::Filespace stubFilespace() {
    return OKR_Vorn::Filespace("kvz", "ZOLTV3", "rr");
}

OKR_Vorn::Filespace muxFilespace() {
    return OKR_Vorn::Filespace("kvzmux", "ZOLTV3", "rr");
}
