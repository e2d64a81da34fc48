// The queries of one run-level operation (inquire, delete) on its storage session, each asked by
// the query rule of framework/msg/file-outcome.h: a query that the server refuses (its begin, an
// answer or its end) is asked again from its start on a new session, once; refused again it stays
// refused, and its entries are the caller's to give up. What a refused try found counts for
// nothing: each query collects into lists of its own and hands them over only when it ran through
// (or when a fault of the stored data itself ends it, UnknownObjectInfoVersion, which passes on).
//
// Used on the thread of the operation; no locks.
#pragma once

#include <memory>
#include <string>

#include "storage/run/run-lists.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/session.h"

class RetriedQueries {
  public:
    // Opens the first session with `filespace` current; a refusal throws OKR_Vorn::Exception.
    RetriedQueries(std::u16string node, std::u16string password, std::u16string server,
                   const OKR_Vorn::Filespace& filespace);

    // archiveQueryStub into `list` in `filespace`: true with its result in `rc` (2: nothing
    // matched), false when it stayed refused.
    bool stubs(const OKR_Vorn::Filespace& filespace, InquireList& list, const std::u16string& savename,
               const std::u16string& description, const std::u16string& dest, bool keep_duplicates, int& rc);
    // archiveQueryMux into `list` in `filespace`: false when it stayed refused.
    bool sets(const OKR_Vorn::Filespace& filespace, InquireSetList& list, const std::u16string& savename,
              const std::u16string& description);

    // The server's text of the last refusal.
    const std::string& refusal() const { return refusal_; }

  private:
    template <class Query>
    bool asked(const OKR_Vorn::Filespace& filespace, const Query& query);

    std::u16string node_;
    std::u16string password_;
    std::u16string server_;
    std::unique_ptr<OKR_Vorn::Session> session_;
    std::string refusal_;
};
