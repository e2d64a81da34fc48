/*
 * Carries one call of the user exit from its arguments to its return code. The log's place comes
 * from the profile, so messages from before the log is open are gathered in collected and written
 * later. Errors in the command line or profile give 20 or 32, and a request is made only when rc
 * is still 0. The closing messages are written whether or not it ran.
 */
#include "framework/log/message-catalog.h"
#include "userexit/userexit.h"

namespace uext {

int run(int argc, const char* const* argv) {
    std::string collected;
    int rc = 0;
    // A catalog that is missing or of another build adds a warning but leaves rc alone.
    if (okr_open_message_catalog(false, "QZW") != 0)
        collected += msg(zuq::ZUQ8908W);
    else if (okr_check_message_catalog_build(3, 2, 0, 6, u"build_0_151_G") != 0)
        collected += msg(zuq::ZUQ8907W, 3, 2, 0, 6);
    const time_t start = tools::now();
    Qx4uext2CmdLine cmd;
    try {
        cmd.parse(argc, argv);
    } catch (const Qx4uext2InternalException& e) {
        rc = 32;
        collected += exceptionText(e) + msg(zuq::ZUQ8903X) + msg(zuq::ZUQ8902X, cmd.getCallText());
    } catch (const OKR_Exception& e) {
        rc = 20;
        collected += exceptionText(e) + msg(zuq::ZUQ8903X) + msg(zuq::ZUQ8902X, cmd.getCallText());
    } catch (...) {
        rc = 20;
        collected += internalError("main", "1") + msg(zuq::ZUQ8902X, cmd.getCallText());
    }
    // Parsed even after a bad command line, because the log path is needed to report that error.
    Qx4uext2Param profile(cmd);
    const std::string profileName = tools::envGet("QX4_UEXT2_PROFILE");
    if (profileName.empty()) {
        rc = 20;
        collected += msg(zuq::ZUQ8950E, "QX4_UEXT2_PROFILE");
    }
    try {
        profile.parse(profileName);
    } catch (const Qx4uext2ProfileIgnoredException& e) {
        collected += exceptionText(e);
    } catch (const OKR_Exception& e) {
        rc = 20;
        collected += exceptionText(e);
    } catch (...) {
        rc = 32;
        collected += internalError("main", "1");
    }
    std::string completion;
    try {
        const int opened = openUserExitLog(profile.getUserExitLogPath(), start);
        // Without a log there is nowhere to write collected, so the run ends at once.
        if (opened == 32) return 16;
        // An earlier error code is kept over the one from opening the log.
        if (rc == 0) rc = opened;
        startTrace(profile, start);
        logctx::traceMessage("printTitle()", 1);
        if (logctx::logMessage(banner(), 0, 1))
            logctx::logMessage(msg(zuq::ZUQ8904I, tools::localeTime(start)), 0, 1);
        logctx::logMessage(msg(zuq::ZUQ8901X, profile.getSummary()), 0, 1);
        if (!collected.empty()) logctx::logMessage(collected, 0, 1);
        logctx::logMessage(msg(zuq::ZUQ8902X, cmd.getAll()), 0, 1);
        if (rc == 0) {
            try {
                auto request = createRequest(profile, cmd, start);
                rc = request ? request->execute() : 16;
                if (request) completion = request->getCurrentTimeText();
            } catch (const OKR_Exception& e) {
                rc = 16;
                logctx::logMessage(exceptionText(e), 0, 1);
            }
        }
    } catch (...) {
        rc = 16;
        logctx::logMessage(internalError("main", "2"), 0, 1);
    }
    // Empty when no request ran, it threw, or it ended before setting its time.
    if (completion.empty()) completion = tools::localeTime(tools::now());
    logctx::logMessage(msg(zuq::ZUQ8905I, completion), 0, 1);
    logctx::logMessage(msg(zuq::ZUQ8906I, rc), 0, 1);
    logctx::closeAll();
    return rc;
}

}  // namespace uext
