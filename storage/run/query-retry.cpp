/*
 * Runs stub and data-object queries on a session kept between calls, with the retry left to one
 * shared helper. Each try collects into a list of its own, and the caller's list grows only after
 * the query has returned normally. After a false result, the refusal text and the session flag
 * tell the caller why.
 */
#include "storage/run/query-retry.h"

#include "framework/log/function-trace.h"
#include "storage/run/archive-queries.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/store-retry.h"
#include "storage/wrapper/vorn-exception.h"

RetriedQueries::RetriedQueries(std::u16string node, std::u16string password, std::u16string server)
    : node_(std::move(node)), password_(std::move(password)), server_(std::move(server)) {}

template <class Query>
bool RetriedQueries::asked(const OKR_Vorn::Filespace& filespace, const Query& query) {
    const OKR_Vorn::StoreOutcome outcome = OKR_Vorn::retried(
        "RetriedQueries", session_,
        [&] {
            std::unique_ptr<OKR_Vorn::Session> s = openRunSession(node_, password_, server_);
            s->set_filespace(filespace);
            return s;
        },
        [&](OKR_Vorn::Session& session) {
            // A kept session may still stand on the file space of an earlier call, as when data
            // objects are queried after stubs.
            if (session.filespace() != filespace.name()) session.set_filespace(filespace);
            query(session);
        });
    // True only when opening the session was what failed; a refused query leaves it false, so the
    // caller can go on with other entries.
    session_refused_ = !outcome.done && outcome.opening;
    if (!outcome.done) refusal_ = outcome.refusal;
    return outcome.done;
}

bool RetriedQueries::stubs(const OKR_Vorn::Filespace& filespace, InquireList& list,
                           const std::u16string& savename, const std::u16string& description,
                           const std::u16string& dest, bool keep_duplicates, int& rc) {
    auto handOver = [&](InquireList& found) {
        for (InquiredObject& e : found.take()) {
            // The test runs before each insert, so it drops twins within this answer as well as
            // objects found by earlier queries.
            if (!keep_duplicates && list.contains(e.description->fileName(), e.description->description()))
                continue;
            list.insert(std::move(e.description), std::move(e.server));
        }
    };
    // A try that had answers makes "nothing matched" of its retry a broken query too.
    OKR_Vorn::QueryTries tries;
    return asked(filespace, [&](OKR_Vorn::Session& session) {
        // New for each try: what a refused try had gathered is dropped, so the retry cannot add it
        // twice.
        InquireList found;
        // A damaged stored record throws UnknownObjectInfoVersion: the query's entry is lost whole,
        // so nothing it found is handed over.
        rc = archiveQueryStub(session, found, savename, description, dest, keep_duplicates, &tries);
        handOver(found);
    });
}

bool RetriedQueries::sets(const OKR_Vorn::Filespace& filespace, InquireSetList& list,
                          const std::u16string& savename, const std::u16string& description) {
    // Lives outside the lambda so that the second try knows what the first one had.
    OKR_Vorn::QueryTries tries;
    return asked(filespace, [&](OKR_Vorn::Session& session) {
        InquireSetList found;
        archiveQueryMux(session, found, savename, description, &tries);
        for (InquiredSet& s : found.take()) list.append(std::move(s.set), std::move(s.server));
    });
}
