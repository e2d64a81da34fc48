// The application-server handler classes by name, and their place in every job.
#include "framework/msg/handler-registry.h"
#include "service/core/job-setup.h"
#include "service/handlers/appserver-bridge.h"
#include "service/handlers/appserver-handlers.h"
#include "service/handlers/appserver-support.h"

namespace kestel {

namespace {

// How long a datamover of a job given up at the stop has after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kDatamoverStopGrace(2000);

const OKR_HandlerRegistrar<KVZOR_BackupMessageHandler> backupRegistrar("KVZOR_BackupMessageHandler");
const OKR_HandlerRegistrar<KVZOR_BackupDBMessageHandler> backupDbRegistrar("KVZOR_BackupDBMessageHandler");
const OKR_HandlerRegistrar<KVZOR_RestoreMessageHandler> restoreRegistrar("KVZOR_RestoreMessageHandler");
const OKR_HandlerRegistrar<KVZOR_RestoreDBMessageHandler> restoreDbRegistrar("KVZOR_RestoreDBMessageHandler");
const OKR_HandlerRegistrar<KVZOR_DeleteMessageHandler> deleteRegistrar("KVZOR_DeleteMessageHandler");

}  // namespace

void addAppServerHandlers(JobSetup& setup) {
    setup.addStartStep(pointLibraryAtService);
    setup.addStopStep([] { endAppServerRuns(kDatamoverStopGrace); });
    setup.addHandler([](JobContext&) { return std::make_unique<KVZOR_BackupMessageHandler>(); });
    setup.addHandler([](JobContext&) { return std::make_unique<KVZOR_BackupDBMessageHandler>(); });
    setup.addHandler([](JobContext&) { return std::make_unique<KVZOR_RestoreMessageHandler>(); });
    setup.addHandler([](JobContext&) { return std::make_unique<KVZOR_RestoreDBMessageHandler>(); });
    setup.addHandler([](JobContext&) { return std::make_unique<KVZOR_DeleteMessageHandler>(); });
}

}  // namespace kestel
