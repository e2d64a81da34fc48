// A restore's result lines: one per request of its list. A request is a file and the path it is
// restored to (the inquiry made one description for each), so a file asked for in two folders gets
// two lines, and a request restored whole keeps its "#RESTORED" when a retry restores it again or
// the service gives up the set it was part of.
#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "storage/run/run-lists.h"

bool ZOLT_CTRL_Task::restoredLineDue(const OKR_Object_Description& od) {
    return restoreAnswered_.emplace(od.fileName(), od.savename()).second;
}

bool ZOLT_CTRL_Task::restoreErrorDue(const std::u16string& file) {
    // The file's requests, those already sent to a session first: the service gives up a
    // request that ran before it names one that never did.
    std::vector<std::u16string> sent;
    std::vector<std::u16string> waiting;
    {
        std::lock_guard lock(control_->run_list_mutex);
        if (control_->inquire_list) {
            for (const InquiredObject& item : control_->inquire_list->items()) {
                const OKR_Object_Description* od = item.description.get();
                if (!od || od->fileName() != file) continue;
                std::vector<std::u16string>& into = od->parent() ? sent : waiting;
                if (std::find(into.begin(), into.end(), od->savename()) == into.end())
                    into.push_back(od->savename());
            }
        }
    }
    // A file the run never inquired has no request to count against.
    if (sent.empty() && waiting.empty()) return true;
    for (const std::vector<std::u16string>* paths : {&sent, &waiting})
        for (const std::u16string& path : *paths)
            if (restoreAnswered_.emplace(file, path).second) return true;
    return false;
}
