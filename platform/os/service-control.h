// The service manager's side of the service: installing, removing and updating it, stopping a
// running instance, the dispatcher that runs the service under the service manager, and its status
// reports.
//
// An installed service is its key "SYSTEM\CurrentControlSet\Services\<name>" in the registry
// (ImagePath, DisplayName, Start, Type, ObjectName; the parameters in its "Parameters" subkey) and a
// systemd unit "<name in lower case>.service" in the unit directory. A running instance records its
// pid and the kernel's start time of that pid in the service key, so a stop never signals an
// unrelated process that reused the pid. Status reports go to the service manager through
// sd_notify. Failures throw OsError and leave registry and unit as they were. A ServiceControl
// holds only its settings; any thread may use it. Waits go through kvz::clock(), so tests run fast.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/registry.h"

namespace kvz::os {

struct ServiceSettings {
    std::string unitDirectory = "/etc/systemd/system";
    std::string registryPath;        // empty: Registry::defaultPath()
    std::string procRoot = "/proc";  // where instances are looked up
    int stopWaitSeconds = 90;        // longest wait for a stopping instance
};

struct ServiceDefinition {
    std::string name;         // e.g. "Kestel"
    std::string displayName;  // e.g. "Kestel Service"
    std::string imagePath;    // the program; empty: the running program's own file
};

enum class ServiceState { Stopped, StartPending, Running, StopPending };

class ServiceControl {
  public:
    explicit ServiceControl(ServiceSettings settings = {}, Env& env = Env::standard());

    static std::string serviceKey(const std::string& name);
    static std::string parametersKey(const std::string& name);
    // The running program's own path (/proc/self/exe).
    static std::string ownProgramPath();

    Registry registry() const { return Registry(registryPath_); }
    std::string unitPath(const std::string& name) const;

    // Records the service and writes its unit; OsError(EEXIST) when it is installed already.
    void install(const ServiceDefinition& service);
    bool isInstalled(const std::string& name) const;
    // Writes the values into the parameters key; OsError(ENOENT) when the service is not installed.
    void updateParameters(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& values);
    // Removes the service key (with its parameters) and the unit; OsError(ENOENT) when not installed.
    void remove(const std::string& name);

    // The pid of the running instance, none when no instance runs.
    std::optional<pid_t> runningInstance(const std::string& name) const;
    // Sends the stop control (SIGTERM) to the running instance; false when none runs.
    bool stop(const std::string& name);
    // After stop: waits one second, then calls eachSecond and waits another second for as long as
    // the instance runs, up to stopWaitSeconds. True when it has stopped.
    bool waitForStop(const std::string& name, const std::function<void()>& eachSecond);

    // True when this process was started by the service manager.
    bool startedByServiceManager() const;
    // Runs serviceMain in the foreground when started by the service manager, with the instance
    // recorded in the service key for its length (when the service is installed and the registry
    // can be written). Started any other way (a console), throws OsError(ENOTSUP) at once.
    void runDispatcher(const std::string& name, const std::function<void()>& serviceMain);

  private:
    std::optional<std::string> startTimeOf(pid_t pid) const;

    ServiceSettings settings_;
    std::string registryPath_;
    Env& env_;
};

// Reports a state to the service manager (sd_notify): start pending with its wait hint, running
// (READY=1), stop pending (STOPPING=1), stopped with its exit code. True when delivered or when
// no service manager listens; false with errno set when the report failed.
bool reportServiceStatus(ServiceState state, int exitCode, int waitHintMs);

}  // namespace kvz::os
