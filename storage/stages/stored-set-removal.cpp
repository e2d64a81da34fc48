/*
 * Deletes the data object and stubs of one failed operation by the ids in a Stored_Set.
 * removal_transactions only orders and chunks the ids; remove_stored_set asks an open transaction
 * for its limit, takes the chunks in turn and commits each before it begins the next. Exceptions
 * end in its own catch blocks, so a caller already handling a failure gets a number back and can
 * rethrow its own.
 */
#include "storage/stages/stored-set-removal.h"

#include <algorithm>
#include <exception>

#include "storage/wrapper/transaction.h"
#include "storage/wrapper/vorn-exception.h"
#include "storage/wrapper/vorn-log.h"

namespace {

constexpr const char* kOp = "remove_stored_set()";

}  // namespace

std::vector<std::vector<dsStruct64_t>> removal_transactions(const Stored_Set& stored, int32_t limit) {
    // The stubs but the first, the data object, the first stub: the transactions are cut from the
    // end, so the last one holds the data object and that stub.
    std::vector<dsStruct64_t> order;
    if (stored.stubs.size() > 1) order.insert(order.end(), stored.stubs.begin() + 1, stored.stubs.end());
    order.insert(order.end(), stored.data.begin(), stored.data.end());
    if (!stored.stubs.empty()) order.push_back(stored.stubs.front());
    const size_t size = static_cast<size_t>(std::max<int32_t>(limit, 1));
    std::vector<std::vector<dsStruct64_t>> transactions;
    size_t at = 0;
    // The odd-sized chunk goes first, so that the last of several is full. Data object D and stubs
    // S1 to S4 give the order S2 S3 S4 D S1; at a limit of 2 the remainder is 1 and the chunks are
    // S2, then S3 S4, then D S1. An empty set gives 0 here and no chunks.
    size_t first = order.size() % size;
    if (first == 0) first = std::min(size, order.size());
    while (at < order.size()) {
        const size_t count = transactions.empty() ? first : size;
        transactions.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(at),
                                  order.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    }
    return transactions;
}

int32_t remove_stored_set(OKR_Vorn::Session& session, const Stored_Set& stored) noexcept {
    int32_t removed = 0;
    try {
        if (stored.empty()) return 0;
        OKR_Vorn::Transaction transaction(session);
        bool first = true;
        for (const auto& objects : removal_transactions(stored, transaction.max_operations())) {
            // The transaction is already open for the first chunk, so begin() is called only from
            // the second on.
            if (!first) {
                const int16_t rc = transaction.begin();
                if (rc != 0) throw OKR_Vorn::Exception(session.handle(), rc);
            }
            first = false;
            for (const dsStruct64_t& id : objects) {
                try {
                    transaction.delete_object(id);
                } catch (const OKR_Vorn::Exception& e) {
                    // Gone already (a delete of the run took it): what the removal wanted.
                    if (e.answer() != OKR_Vorn::StoreAnswer::NotThere) throw;
                }
            }
            const int16_t rc = transaction.commit();
            if (rc != 0) throw OKR_Vorn::Exception(session.handle(), rc);
            // Counted only after the commit and by whole chunks, so ids that were already gone are
            // included.
            removed += static_cast<int32_t>(objects.size());
        }
        VORN_TRACE(70, kOp, "removed the " << removed << " objects the failed operation committed");
        return removed;
    } catch (const OKR_Vorn::Exception& e) {
        VORN_TRACE(60, kOp, "the failed set's objects stay after " << removed << " removed: " << e.what());
    } catch (const std::exception& e) {
        VORN_TRACE(60, kOp, "the failed set's objects stay after " << removed << " removed: " << e.what());
    } catch (...) {
        VORN_TRACE(60, kOp,
                   "the failed set's objects stay after " << removed << " removed: unknown exception");
    }
    return -1;
}
