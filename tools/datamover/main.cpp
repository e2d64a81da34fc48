// datamover: one BACKINT run (backup, restore, inquire, delete, password) through the engine.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "classic/backint.h"
#include "engine/control/engine-entries.h"
#include "engine/handlers/install-handlers.h"
#include "platform/os/standard-descriptors.h"
#include "tools/datamover/command-line.h"
#include "tools/datamover/host-table.h"

namespace {

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable becomes empty text, since building a std::string from a null pointer is
    // undefined.
    return value ? value : "";
}

}  // namespace

// Returns 2 for a bad command line, an output list that cannot be opened or an exception from the
// run, otherwise the value of zolt_initBackint.
int main(int argc, char** argv, char** envp) {
    kvz::os::ensureStandardDescriptors();
    // Messages carry the product's own prefix, which callers look for in the output.
    zolt_open_message_catalog();
    kvz::handlers::installRequestHandlers();
    kvz::classic::installClassicEngine();

    std::string error;
    const std::optional<datamover::CommandLine> line =
        datamover::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!line) {
        std::fprintf(stderr, "datamover: %s\n%s", error.c_str(), datamover::usage().c_str());
        return 2;
    }
    if (!datamover::openHost({line->outputList, line->unattended}, error)) {
        std::fprintf(stderr, "datamover: %s\n", error.c_str());
        return 2;
    }
    // Held in locals so that the c_str() pointers passed below stay valid for the whole call.
    const std::string caller = environmentText("BI_CALLER");
    const std::string backup = environmentText("BI_BACKUP");
    const std::string request = environmentText("BI_REQUEST");
    int code = 2;
    try {
        // An unnamed output list is passed as null, while an unset user or input list goes in as
        // an empty string.
        code = zolt_initBackint(
            line->user.c_str(), line->function.c_str(), line->type.c_str(), line->profile.c_str(),
            line->inputList.c_str(), line->outputList.empty() ? nullptr : line->outputList.c_str(), nullptr,
            caller.c_str(), backup.c_str(), request.c_str(), datamover::hostTable(), argv, envp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "datamover: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "datamover: the run failed\n");
    }
    // Reached after an exception too, because both handlers fall through, so the output list is
    // closed before the code is returned.
    datamover::closeHost();
    return code;
}
