/*
 * Keeps, per request index, the file names whose error replies are still to come, so that a failed
 * request with several objects counts as one failure. A reply is first offered to
 * passOverCountedFailure; only one that is not passed over may set a new list through
 * expectFailureReplies.
 */
#include "service/handlers/restore-failure-replies.h"

#include <algorithm>
#include <vector>

#include "service/core/para.h"

namespace kestel {

bool passOverCountedFailure(Para& job, int32_t index, const std::u16string& file) {
    if (file.empty()) return false;
    const auto due = job.restore_replies_due.find(index);
    if (due == job.restore_replies_due.end()) return false;
    std::vector<std::u16string>& names = due->second;
    const auto at = std::find(names.begin(), names.end(), file);
    if (at == names.end()) return false;
    // One reply uses up one entry, so a name listed twice is passed over twice.
    names.erase(at);
    if (names.empty()) job.restore_replies_due.erase(due);
    return true;
}

void expectFailureReplies(Para& job, int32_t index, const std::u16string& file) {
    job.restore_replies_due.erase(index);
    // A reply without a name is the failure's only one.
    if (file.empty()) return;
    std::vector<std::u16string> names;
    bool named = false;
    for (const auto& e : job.restore_list) {
        if (e->request_index != index || e->state != STATE_IN_RESTORE) continue;
        if (!named && e->getfilename() == file)
            named = true;
        else
            names.push_back(e->getfilename());
    }
    // With A, B and C in work, a reply naming A leaves B and C due. A name that matches none of
    // them leaves nothing due.
    if (named && !names.empty()) job.restore_replies_due[index] = std::move(names);
}

void forgetFailureReplies(Para& job, int32_t index) {
    job.restore_replies_due.erase(index);
}

}  // namespace kestel
