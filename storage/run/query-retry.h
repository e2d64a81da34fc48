// The queries of one run-level operation (inquire, delete) on its storage session, each asked by
// the rule of storage/wrapper/store-retry.h: a query that the server refuses (the session's
// opening, its begin, an answer or its end) is asked again from its start on a new session, once;
// refused again, or refused for good, its entries are the caller's to give up. What a refused try
// found counts for nothing: each query collects into lists of its own and hands them over only when
// it ran through; a fault of the stored data itself (UnknownObjectInfoVersion) passes on and hands
// over nothing. That a refused try had answers does count: "nothing matched" as the retry's first
// answer is then a broken query, asked no further, never "nothing stored".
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
    // Opens no session yet: the first query opens it, within its own tries.
    RetriedQueries(std::u16string node, std::u16string password, std::u16string server);

    // archiveQueryStub into `list` in `filespace`: true with its result in `rc` (2: nothing
    // matched), false when it stayed refused.
    bool stubs(const OKR_Vorn::Filespace& filespace, InquireList& list, const std::u16string& savename,
               const std::u16string& description, const std::u16string& dest, bool keep_duplicates, int& rc);
    // archiveQueryMux into `list` in `filespace`: false when it stayed refused.
    bool sets(const OKR_Vorn::Filespace& filespace, InquireSetList& list, const std::u16string& savename,
              const std::u16string& description);

    // The server's text of the last refusal.
    const std::string& refusal() const { return refusal_; }
    // Whether the last refusal was of the session's opening: no later query can be asked either.
    bool sessionRefused() const { return session_refused_; }

  private:
    template <class Query>
    bool asked(const OKR_Vorn::Filespace& filespace, const Query& query);

    std::u16string node_;
    std::u16string password_;
    std::u16string server_;
    std::unique_ptr<OKR_Vorn::Session> session_;
    std::string refusal_;
    bool session_refused_ = false;
};
