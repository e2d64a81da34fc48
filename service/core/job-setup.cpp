/*
 * Runs the registered factories and steps in the order they were added, on the one setup object
 * that the whole process shares.
 */
#include "service/core/job-setup.h"

namespace kestel {

std::shared_ptr<Para> JobSetup::makePara(int32_t jobNumber, kvz::os::Socket& connection) const {
    // Calling an empty std::function would throw, so a setup without a factory gives null instead.
    return paraFactory_ ? paraFactory_(jobNumber, connection) : nullptr;
}

void JobSetup::registerHandlers(JobContext& job) const {
    for (const auto& make : handlers_) {
        if (auto handler = make(job)) job.dispatcher.registerHandler(std::move(handler));
    }
}

void JobSetup::runStartSteps() const {
    for (const auto& step : startSteps_) step();
}

void JobSetup::runStopSteps() const {
    for (const auto& step : stopSteps_) step();
}

JobSetup& jobSetup() {
    static JobSetup setup;  // filled by the program before its accept loop starts
    return setup;
}

}  // namespace kestel
