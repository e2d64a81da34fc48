// The service program kestel.
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "platform/os/standard-descriptors.h"
#include "service/core/job-setup.h"
#include "service/core/para.h"
#include "service/core/service-shell.h"
#include "service/handlers/appserver-handlers.h"
#include "service/handlers/config-tool-handlers.h"
#include "service/handlers/init-message-handler.h"
#include "storage/wrapper/api-version.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    // Trace files name the storage API's version as it reports it (asked under the query's lock).
    kestel::Para::setApiVersionQuery([] {
        const vlqApiVersionEx& v = *OKR_Vorn::api_version_ex();
        return kestel::ApiVersion{v.version, v.release, v.level, v.subLevel};
    });
    // Every job's parameter object shares the job's connection.
    kestel::jobSetup().setParaFactory([](int32_t jobNumber, kvz::os::Socket& connection) {
        const int fd = ::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw kvz::os::SocketError("dup", errno);
        auto para = std::make_shared<kestel::Para>(kvz::os::Socket(fd));
        para->job_no = jobNumber;
        return para;
    });
    // A job starts with its InitMessage; that handler registers the rest.
    kestel::jobSetup().addHandler([](kestel::JobContext& job) -> std::unique_ptr<OKR_MessageHandler> {
        if (job.para == nullptr) return nullptr;
        return std::make_unique<kestel::InitMessageHandler>(kestel::InitMessageHandler::kType, *job.para,
                                                            job.dispatcher);
    });
    // The configuration tool's requests follow, and its host announcement.
    kestel::addConfigToolHandlers(kestel::jobSetup());
    kestel::installConfigToolAnnouncement();
    // The application-server client's requests close the list.
    kestel::addAppServerHandlers(kestel::jobSetup());
    return kestel::kestelMain(argc, argv, kestel::defaultShellContext());
}
