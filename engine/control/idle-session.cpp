// Ending the storage session of the first idle session. The END_SESSION block is handled on the
// storage stage's own thread, after whatever the stage still holds; the session is free at once.
#include <mutex>

#include "engine/control/zolt-control.h"
#include "pipeline/control-session.h"

int ZOLT_Control::endIdleSession(std::u16string /*text*/) {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return 0;
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i) {
        Control_Session* s = sessions[i];
        if (!s || s->getState() != 2) continue;
        if (!s->vorn_mod_.empty())
            if (OKR_Task* storage = s->vorn_mod_[0]->getTask())
                storage->put(OKR_Task::make_message(OKR_Task::END_SESSION, nullptr));
        s->setState(0);
        break;
    }
    return 0;
}
