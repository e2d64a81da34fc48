#include "classic/engine/run-backup-id.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classic/engine/messages.h"
#include "classic/engine/storage-sessions.h"
#include "framework/log/user-messages.h"
#include "framework/text/wide.h"
#include "storage/run/backup-id-ledger.h"
#include "storage/run/backup-id.h"
#include "storage/run/newest-backup-id.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/store-retry.h"

namespace kvz::classic {

namespace {

// A text of the engine's bytes as the storage wrapper takes it, byte-exact.
std::u16string wide(const std::string& bytes) {
    return kvz::fromMultibyte(bytes);
}

// What the run's servers hold of its prefix: a server that passed its check answers (or refuses,
// also on a new session); one that failed it is not asked.
kestel::StoredBackupIds storedBackupIds(RunState& rs, const std::u16string& lead) {
    kestel::StoredBackupIds stored;
    const char* config = std::getenv("VLQI_CONFIG");
    for (const ServConf& server : rs.servers) {
        if (server.available != 1 || !config) {
            stored.unasked.push_back(server.name);
            continue;
        }
        auto open = [&] {
            return std::make_unique<OKR_Vorn::Session>(
                server.node.empty() ? OKR_Vorn::String_NULL() : wide(server.node), OKR_Vorn::String_NULL(),
                wide(server.password), OKR_Vorn::String_NULL(), wide(optionFileOf(config, server.name)),
                wide(optionString(rs, server.name, false)), wide(server.name));
        };
        std::unique_ptr<OKR_Vorn::Session> session;
        std::optional<std::u16string> newest;
        BackupIdQueryTries tries;
        const OKR_Vorn::StoreOutcome outcome =
            OKR_Vorn::retried("storedBackupIds", session, open, [&](OKR_Vorn::Session& s) {
                newest = newestBackupIdOfPrefix(s, lead, lead.size() + kestel::kBackupIdStampLength, &tries);
            });
        if (!outcome.done) {
            const std::string refusal =
                "server " + server.name + " refused the query of its ids: " + outcome.refusal;
            CLASSIC_TRACE(rs, 1, "%s", refusal);
            if (stored.refusal.empty()) stored.refusal = refusal;
            continue;
        }
        CLASSIC_TRACE(rs, 201, "Server '%s' holds backup ids up to '%s'", server.name,
                      newest ? kvz::narrow(*newest) : std::string("(none)"));
        if (newest && (!stored.newest || *newest > *stored.newest)) stored.newest = newest;
    }
    return stored;
}

}  // namespace

int takeBackupId(RunState& rs) {
    // Byte by byte, as the service reads its prefix: the id keeps the prefix's bytes and its width.
    const std::u16string prefix = kvz::widen(rs.prefix);
    try {
        const kestel::StoredBackupIds stored = storedBackupIds(rs, kestel::backupIdLead(prefix));
        const std::string list = rs.inputName.empty() ? std::string("stdin") : rs.inputName;
        rs.runBid = kvz::narrow(kestel::backupIdLedger().handOut(prefix, {list}, false, stored));
    } catch (const kestel::BackupIdRecordError& e) {
        if (e.serverAtFault())
            logMessage(rs, zuq::ZUQ1228E, kToAll, e.reason(), e.path());
        else
            logMessage(rs, zuq::ZUQ1227E, kToAll, e.path(), e.reason());
        return 2;
    }
    CLASSIC_TRACE(rs, 1, "Backup id of the run: '%s'", rs.runBid);
    return 0;
}

}  // namespace kvz::classic
