/*
 * Tells the server the state of both file spaces through one helper, which opens a session, walks
 * the stub file space and then the data one, and turns an exception into a return code. Start and
 * stop differ only in the action sent and in whether each file space is set first.
 */
#include "storage/run/filespace-state.h"

#include "framework/log/function-trace.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/vorn-exception.h"

namespace {

constexpr uint32_t kStartAction = 8;
constexpr uint32_t kStopAction = 16;

int update(const std::u16string& node, const std::u16string& password, const std::u16string& server,
           uint32_t action, bool register_first, const char* name) {
    OKR_FUNCTION_TRACE(LOG_context_, name);
    try {
        auto session = openRunSession(node, password, server);
        // An exception here leaves the loop at once: the later file space is not touched, and an
        // update already sent is not taken back.
        for (const OKR_Vorn::Filespace& fs : {stubFilespace(), muxFilespace()}) {
            if (register_first) session->set_filespace(fs);
            session->update_filespace(fs, action);
        }
        return 0;
    } catch (const OKR_Vorn::Exception& e) {
        // The reason goes to the debug trace alone; the caller sees just the 1 returned below.
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, name,
                       std::string(" *** Exception ***: Caught OKR_Vorn::Exception: ") + e.what());
    } catch (const std::exception& e) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, name, std::string(" *** Exception ***: Caught ") + e.what());
    } catch (...) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, name, " *** Exception ***: Caught unknown exception");
    }
    return 1;
}

}  // namespace

int updateFSStart(std::u16string node, std::u16string password, std::u16string server) {
    return update(node, password, server, kStartAction, true, "updateFSStart()");
}

int updateFSStop(std::u16string node, std::u16string password, std::u16string server) {
    return update(node, password, server, kStopAction, false, "updateFSStop()");
}
