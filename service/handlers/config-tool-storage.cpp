// The configuration tool's storage requests: archive classes of a server, and a sign-on test.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "platform/vrqapi/vrqapi.h"
#include "service/core/config-file.h"
#include "service/core/para.h"
#include "service/core/path-parts.h"
#include "service/core/profile-parse.h"
#include "service/core/vornserver.h"
#include "service/handlers/config-tool-access.h"
#include "service/handlers/config-tool-handlers.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/vorn-exception.h"

namespace kestel {

namespace {

std::string cut(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return std::string(text, n);
}

// A file a request names, read through the descriptor that was checked: it must be an allowed
// path and, opened from its toolpaths folder, a regular file (a FIFO would block its reader).
// open() replaces the name with the descriptor's name in /proc, so the file checked is the file
// read while this object lives. An empty name passes and opens nothing.
class CheckedFile {
  public:
    bool open(std::u16string& name) {
        if (name.empty()) return true;
        const auto path = allowedToolPath(kvz::toMultibyte(name));
        if (!path) return false;
        fd_.reset(openAllowed(*path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        canonical_ = kvz::fromMultibyte(*path);
        name = u"/proc/self/fd/" + kvz::widen(std::to_string(fd_.get()));
        return true;
    }
    // The checked file's canonical path; empty without one.
    const std::u16string& canonical() const { return canonical_; }

  private:
    FdGuard fd_;
    std::u16string canonical_;
};

// The folder part of VLQI_CONFIG: up to its last "/", the whole value without one.
std::u16string optionFolder() {
    const std::optional<std::string> value = kvz::os::Env::standard().environmentValue("VLQI_CONFIG");
    if (!value) return u"";
    const std::string& text = *value;
    const size_t slash = text.rfind('/');
    return kvz::fromMultibyte(slash == std::string::npos ? text : text.substr(0, slash));
}

}  // namespace

namespace {

// The names of the classes with an archive copy group, each with a line feed; empty when the
// files named are refused or the server is not known.
std::u16string archiveClasses(const Cfg_GetMCs_Message& request) {
    std::u16string list;
    std::u16string profile = request.getUtlFileName();
    std::u16string zuqFile = request.getZuqFileName();
    CheckedFile profileFile, zuqChecked, profileZuq;
    if (!profileFile.open(profile) || !zuqChecked.open(zuqFile)) return list;
    const std::u16string server = upperName(request.getServerName());
    std::u16string node;
    Para para(profile);
    if (!profile.empty()) {
        std::lock_guard<std::mutex> lock(parserLock());
        // Without CONFIG_FILE the profile's configuration file lies beside the profile itself.
        const std::u16string& shown = profileFile.canonical();
        para.parameter.configfile = pathDirectory(shown) + u"/" + pathBaseName(shown, u".utl") + u".zuq";
        // The configuration file the profile names holds the password the session signs on
        // with: it must lie in an allowed folder too, checked before it is read (a missing one
        // leaves the server without a password, as an unreadable one does).
        if (para.readProfile(profile) == 0) {
            const auto configFile = allowedToolPath(kvz::toMultibyte(para.parameter.configfile), true);
            if (!configFile) return list;
            std::u16string name = kvz::fromMultibyte(*configFile);
            if (configFileAccessible(*configFile) && profileZuq.open(name)) {
                para.parameter.configfile = name;
                para.loadzuqfile();
            }
        }
        node = para.getVornNodename(server);
    } else {
        para.parameter.configfile = zuqFile;
        para.parameter.servers.push_back(std::make_unique<Vornserver>(server));
        para.loadzuqfile();
        node = request.getNodeName();
    }
    if (para.findServer(server) == nullptr) return list;
    const std::u16string password = para.getVornPassword(server);
    try {
        OKR_Vorn::Session session(node, OKR_Vorn::String_NULL(), password, u"KVZ ORQ WIN32",
                                  optionFolder() + u"/" + server + u".opt", u"-se=" + server, server);
        const auto data = OKR_Vorn::new_mc_query_data();
        OKR_Vorn::MC_Query query(session, *data);
        while (query.get_next() == VLQ_RC_MORE_DATA) {
            const vlqMCResp& r = query.response();
            if (!cut(r.archCopyGroupName, sizeof r.archCopyGroupName).empty())
                list += kvz::fromMultibyte(cut(r.mcName, sizeof r.mcName)) + u"\n";
        }
    } catch (...) {
        // Answered with the classes found so far.
    }
    return list;
}

// 0 when the node and password open a session on the server, else 1.
int32_t signOnResult(const Cfg_VORNinit_Message& request) {
    std::u16string zuqFile = request.getZuqFileName();
    CheckedFile checked;
    if (!checked.open(zuqFile)) return 1;
    const std::u16string server = upperName(request.getServerName());
    try {
        OKR_Vorn::Session session(request.getNodeName(), u"", request.getPassword(), u"", u"",
                                  u"-servername=" + server, server);
        // The tested password is set in a copy of the file's servers, never written back.
        Para para(u"");
        para.parameter.configfile = zuqFile;
        para.loadzuqfile();
        para.parameter.servers.push_back(std::make_unique<Vornserver>(server));
        para.setVornPassword(server, request.getPassword());
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace

void Cfg_GetMCs_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_GetMCs_Message, Cfg_GetMCsResult_Message>(
        block, getSocket(), [](const Cfg_GetMCs_Message& request, Cfg_GetMCsResult_Message& answer) {
            answer.setServerName(request.getServerName());
            answer.setMcsList(archiveClasses(request));
        });
}

void Cfg_VORNinit_MessageHandler::work(OKR_MessageBlock& block) {
    answerOnce<Cfg_VORNinit_Message, Cfg_VORNinitResult_Message>(
        block, getSocket(), [](const Cfg_VORNinit_Message& request, Cfg_VORNinitResult_Message& answer) {
            answer.setRc(signOnResult(request));
            answer.setText(u"");
        });
}

}  // namespace kestel
