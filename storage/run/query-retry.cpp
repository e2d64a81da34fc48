#include "storage/run/query-retry.h"

#include "framework/log/function-trace.h"
#include "framework/msg/file-outcome.h"
#include "storage/run/archive-queries.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/vorn-exception.h"

RetriedQueries::RetriedQueries(std::u16string node, std::u16string password, std::u16string server,
                               const OKR_Vorn::Filespace& filespace)
    : node_(std::move(node)), password_(std::move(password)), server_(std::move(server)) {
    session_ = openRunSession(node_, password_, server_);
    session_->set_filespace(filespace);
}

template <class Query>
bool RetriedQueries::asked(const OKR_Vorn::Filespace& filespace, const Query& query) {
    for (int attempt = 1;; ++attempt) {
        try {
            if (!session_) {
                session_ = openRunSession(node_, password_, server_);
                session_->set_filespace(filespace);
            } else if (session_->filespace() != filespace.name()) {
                session_->set_filespace(filespace);
            }
            query(*session_);
            return true;
        } catch (const OKR_Vorn::Exception& e) {
            // A refusal may leave the session in any state: the next try has a new one.
            refusal_ = e.what();
            session_.reset();
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "RetriedQueries",
                           "refused (try " + std::to_string(attempt) + "): " + refusal_);
            if (attempt >= kvz::outcome::kQueryTries) return false;
        }
    }
}

bool RetriedQueries::stubs(const OKR_Vorn::Filespace& filespace, InquireList& list,
                           const std::u16string& savename, const std::u16string& description,
                           const std::u16string& dest, bool keep_duplicates, int& rc) {
    auto handOver = [&](InquireList& found) {
        for (InquiredObject& e : found.take()) {
            if (!keep_duplicates && list.contains(e.description->fileName(), e.description->description()))
                continue;
            list.insert(std::move(e.description), std::move(e.server));
        }
    };
    return asked(filespace, [&](OKR_Vorn::Session& session) {
        InquireList found;
        try {
            rc = archiveQueryStub(session, found, savename, description, dest, keep_duplicates);
        } catch (const UnknownObjectInfoVersion&) {
            handOver(found);  // the entries before it stay
            throw;
        }
        handOver(found);
    });
}

bool RetriedQueries::sets(const OKR_Vorn::Filespace& filespace, InquireSetList& list,
                          const std::u16string& savename, const std::u16string& description) {
    return asked(filespace, [&](OKR_Vorn::Session& session) {
        InquireSetList found;
        archiveQueryMux(session, found, savename, description);
        for (InquiredSet& s : found.take()) list.append(std::move(s.set), std::move(s.server));
    });
}
