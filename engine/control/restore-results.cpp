// A restore's result lines: one per request of its list. A request is a file, the path it is
// restored to and the backup id it is restored from (the inquiry made one description for each),
// so a file asked for in two folders, or under two ids, gets two lines, and a request restored whole keeps
// its "#RESTORED" when a retry restores it again or the service gives up the set it was part of.
#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "storage/run/run-lists.h"

bool ZOLT_CTRL_Task::restoredLineDue(const OKR_Object_Description& od) {
    return restoreAnswered_.emplace(od.fileName(), od.savename(), od.description()).second;
}

bool ZOLT_CTRL_Task::restoreErrorDue(const std::u16string& file) {
    // The file's requests, those already sent to a session first: the service gives up a
    // request that ran before it names one that never did.
    using Request = std::pair<std::u16string, std::u16string>;  // restore path and backup id
    std::vector<Request> sent;
    std::vector<Request> waiting;
    {
        std::lock_guard lock(control_->run_list_mutex);
        if (control_->inquire_list) {
            for (const InquiredObject& item : control_->inquire_list->items()) {
                const OKR_Object_Description* od = item.description.get();
                if (!od || od->fileName() != file) continue;
                std::vector<Request>& into = od->parent() ? sent : waiting;
                const Request request(od->savename(), od->description());
                if (std::find(into.begin(), into.end(), request) == into.end()) into.push_back(request);
            }
        }
    }
    // A file the run never inquired has no request to count against.
    if (sent.empty() && waiting.empty()) return true;
    for (const std::vector<Request>* requests : {&sent, &waiting})
        for (const auto& [path, id] : *requests)
            if (restoreAnswered_.emplace(file, path, id).second) return true;
    return false;
}
