// The check of one storage server before a job: sign-on, what the server reports about
// itself, and which of the profile's classes it has with an archive copy group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "platform/vrqapi/vrqapi.h"
#include "service/core/current-account.h"
#include "service/core/path-parts.h"
#include "service/core/vornserver.h"
#include "storage/run/backup-id.h"
#include "storage/run/newest-backup-id.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/store-retry.h"
#include "storage/wrapper/vorn-exception.h"

namespace kestel {

namespace {

constexpr const char* kOp = "Vornserver::setVornServerInfo";
constexpr size_t kApiTextLimit = sizeof(vlqEnvSetUp{}.dir);  // 1280 with the terminating zero
constexpr size_t kProgramPathLimit = 256;
constexpr size_t kInfoText = 64;

void trace(const std::string& text) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kOp, text);
}

// A storage-API text into its field of the set-up record; too long a text fails the check.
void putApiText(char* field, const std::u16string& text, const char* what) {
    const std::string narrow = kvz::toMultibyte(text);
    if (narrow.size() >= kApiTextLimit) {
        throw OKR_Vorn::Exception(std::string(what) + " is too long (" + std::to_string(narrow.size()) +
                                      " bytes, at most " + std::to_string(kApiTextLimit - 1) + ").",
                                  VLQ_RC_INVALID_FIELD);
    }
    std::memcpy(field, narrow.data(), narrow.size());
}

// The empty file whose name the API gets as the program's name. Made afresh, never through a
// link planted at its place; failures leave the check going on.
void makeProgramNameFile(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

std::string programNamePath(int32_t uid) {
    const std::string tmp = kvz::os::Env::standard().environmentValue("TMP").value_or("");
    const std::string dir = !tmp.empty() ? tmp : "/tmp";
    return dir + "/_kvz4sap_kestel." + std::to_string(uid);
}

std::string cut(const char* text, size_t limit) {
    return std::string(text, strnlen(text, limit));
}

// The host name of a dotted IPv4 address with the account's domain, or "???".
std::string hostOfAddress(const std::string& address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return "???";
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        return "???";
    }
    std::string result = host;
    std::string account, domain;
    if (getCurrentAccount(account, domain)) {
        std::printf("%s\\%s\n", domain.c_str(), account.c_str());
        if (!domain.empty()) result += "." + domain;
    } else {
        std::printf("GetUserAndDomainName error! (rc=%lu)\n", static_cast<unsigned long>(errno));
    }
    std::fflush(stdout);
    if (result.size() > kInfoText) result.resize(kInfoText);
    return result;
}

// Cleans the API up when the check ends, whichever way.
struct ApiCleanUp {
    ~ApiCleanUp() { vlqCleanUp(VLQ_MULTITHREAD); }
};

// The server's greatest backup id of the job's prefix, of both programs' objects, into its entry,
// asked on the check's session by the rule of storage/wrapper/store-retry.h.
template <class SignOn>
void askStoredIds(Vornserver& server, std::unique_ptr<OKR_Vorn::Session>& session, const SignOn& signOn) {
    const std::u16string lead = backupIdLead(*server.ids_prefix);
    server.stored_ids_answered = false;
    server.newest_stored_id.reset();
    std::optional<std::u16string> newest;
    // A try that had answers makes "nothing matched" of its retry a broken query, never "no ids".
    BackupIdQueryTries tries;
    const OKR_Vorn::StoreOutcome outcome =
        OKR_Vorn::retried("askStoredIds", session, signOn, [&](OKR_Vorn::Session& s) {
            newest = newestBackupIdOfPrefix(s, lead, lead.size() + kBackupIdStampLength, &tries);
        });
    if (!outcome.done) {
        server.stored_ids_refusal =
            "server " + kvz::toMultibyte(server.name) + " refused the query of its ids: " + outcome.refusal;
        trace(server.stored_ids_refusal);
        return;
    }
    server.newest_stored_id = newest;
    server.stored_ids_answered = true;
    server.stored_ids_refusal.clear();
}

}  // namespace

bool Vornserver::setVornServerInfo(const std::u16string& vlqi_dir, const std::u16string& vlqi_config,
                                   const std::u16string& vlqi_log, int32_t uid) {
    const std::u16string options = u"-servername=" + name;
    // Not asked until this check asks it.
    stored_ids_answered = false;
    stored_ids_refusal.clear();
    newest_stored_id.reset();

    vlqEnvSetUp env;
    std::memset(&env, 0, sizeof env);
    env.stVersion = 3;
    std::string program;
    try {
        putApiText(env.dir, vlqi_dir, "VLQI_DIR");
        putApiText(env.configFile, vlqi_config, "VLQI_CONFIG");
        putApiText(env.errorLog, vlqi_log, "VLQI_LOG");
        program = programNamePath(uid);
        if (program.size() >= kProgramPathLimit) {
            throw OKR_Vorn::Exception("The program-name path " + program + " is too long (at most " +
                                          std::to_string(kProgramPathLimit - 1) + " bytes).",
                                      VLQ_RC_INVALID_FIELD);
        }
    } catch (...) {
        ok = 0;
        throw;
    }
    makeProgramNameFile(program);
    char* argv[2] = {program.data(), nullptr};
    env.argv = argv;

    const int16_t setup = vlqSetUp(VLQ_MULTITHREAD, &env);
    if (setup == VLQ_RC_OK) {
        trace("Storage Manager API Setup Succeeded.");
    } else if (setup == VLQ_RC_NLS_CANT_OPEN_TXT) {
        trace("Storage Manager API can't open message catalog.");
    } else {
        trace("Storage Manager API setup failed, message printout may fail, too. (" + std::to_string(setup) +
              ")");
    }
    const ApiCleanUp cleanUp;

    std::string optionFile;
    if (!vlqi_config.empty()) {
        optionFile = directoryOfPath(kvz::toMultibyte(vlqi_config)) + "/" + kvz::toMultibyte(name) + ".opt";
    }

    auto signOn = [&] {
        return std::make_unique<OKR_Vorn::Session>(node.empty() ? OKR_Vorn::String_NULL() : node, u"",
                                                   password, u"", kvz::fromMultibyte(optionFile), options,
                                                   name);
    };
    try {
        // The session's information and the classes with an archive copy group, asked as one unit by
        // the rule of storage/wrapper/store-retry.h: a refusal of the opening or of the query is
        // asked again on a new session, once.
        std::unique_ptr<OKR_Vorn::Session> signedOn;
        std::vector<std::u16string> classes;
        const OKR_Vorn::StoreOutcome checked =
            OKR_Vorn::retried("setVornServerInfo", signedOn, signOn, [&](OKR_Vorn::Session& session) {
                classes.clear();
                const auto data = OKR_Vorn::new_mc_query_data();
                OKR_Vorn::MC_Query query(session, *data);
                while (query.get_next() == VLQ_RC_MORE_DATA) {
                    const vlqMCResp& r = query.response();
                    if (!cut(r.archCopyGroupName, sizeof r.archCopyGroupName).empty())
                        classes.push_back(kvz::fromMultibyte(cut(r.mcName, sizeof r.mcName)));
                }
                server_version = session.server_version();
                server_release = session.server_release();
                server_level = session.server_level();
                server_sublevel = session.server_sublevel();
                compression = session.compression();
                archive_delete = session.archive_delete();
                signin_id = cut(session.node_id(), kInfoText);
                server_address = cut(session.server_host(), kInfoText);
                server_type = cut(session.server_type(), 32);
            });
        if (!checked.done) throw OKR_Vorn::Exception(checked.refusal, checked.rc);
        version_text =
            kvz::wformat(u"%d.%d.%d.%d", server_version, server_release, server_level, server_sublevel);
        server_host = hostOfAddress(server_address);
        ok = 1;
        for (const std::u16string& mc : classes) setMgmtclassAvailable(mc);
        if (ids_prefix) askStoredIds(*this, signedOn, signOn);
    } catch (...) {
        ok = 0;
        throw;
    }
    return true;
}

}  // namespace kestel
