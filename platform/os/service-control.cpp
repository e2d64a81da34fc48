/*
 * Installs, removes, stops and runs a service under systemd, with its definition kept in a
 * registry beside the unit file. The registry key is what counts as installed; install writes it
 * before the unit file, and remove deletes it last. While the service runs, runDispatcher keeps
 * its pid and start time in that key, and stop and waitForStop find the process through
 * runningInstance, which checks the pair against the proc folder. reportServiceStatus stands apart
 * and turns states into messages for the service manager.
 */
#include "platform/os/service-control.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/os/clock.h"
#include "platform/os/file-util.h"
#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kOwnProcess = 0x10;
// These two values belong together: if either is missing, runningInstance reports nothing running.
constexpr const char* kPidValue = "ProcessId";
constexpr const char* kStartTimeValue = "ProcessStartTime";

// One word of a unit file line: quoted, with systemd's escapes for backslash, quote and '%', and
// for '$' in command lines, where the service manager would expand variables.
std::string unitWord(const std::string& text, bool commandLine) {
    // A line break would end the setting and start another one in the unit file. The length 3 is
    // given because the NUL would otherwise end the literal.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw OsError(EINVAL, "a unit file word holds a line break or NUL");
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && commandLine) out += '$';
        out += c;
    }
    return out + "\"";
}

std::string unitText(const ServiceDefinition& service, const std::string& registryPath) {
    // The display name is free text, so breaks and NULs become blanks here instead of being
    // refused as in unitWord.
    std::string description = service.displayName;
    for (char& c : description)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    std::string percentSafe;
    for (char c : description) percentSafe += c == '%' ? std::string("%%") : std::string(1, c);
    // With Type=notify the start is complete only at READY=1, which reportServiceStatus sends for
    // Running. KVZ_REGISTRY hands the service the registry path that this object uses.
    return "[Unit]\n"
           "Description=" +
           percentSafe +
           "\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "ExecStart=" +
           unitWord(service.imagePath, true) +
           "\n"
           "Environment=" +
           unitWord("KVZ_REGISTRY=" + registryPath, false) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string lowerCase(std::string text) {
    // tolower is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// registryPath_ is computed from settings_, not from the moved-from parameter, so settings_ must
// be initialised before it.
ServiceControl::ServiceControl(ServiceSettings settings, Env& env)
    : settings_(std::move(settings)),
      registryPath_(settings_.registryPath.empty() ? Registry::defaultPath(env) : settings_.registryPath),
      env_(env) {}

std::string ServiceControl::serviceKey(const std::string& name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

std::string ServiceControl::parametersKey(const std::string& name) {
    return serviceKey(name) + "\\Parameters";
}

std::string ServiceControl::ownProgramPath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw OsError(ec.value(), "cannot find the program's own file");
    return path.string();
}

// The name becomes a file name, so separators and a leading dot are refused and the path stays
// directly in the unit folder. "Backup" gives "backup.service", while serviceKey keeps the name's
// case.
std::string ServiceControl::unitPath(const std::string& name) const {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name[0] == '.')
        throw OsError(EINVAL, "bad service name '" + name + "'");
    return settings_.unitDirectory + "/" + lowerCase(name) + ".service";
}

void ServiceControl::install(const ServiceDefinition& given) {
    ServiceDefinition service = given;
    if (service.imagePath.empty()) service.imagePath = ownProgramPath();
    // The path and the text are made before the registry is touched, so a bad name or program path
    // throws with nothing to undo.
    std::string unit = unitPath(service.name);
    std::string text = unitText(service, registryPath_);
    std::string key = serviceKey(service.name);
    registry().update([&](RegistryData& data) {
        // Checked inside the update, on the same data that the values are then written to.
        if (data.hasKey(key)) throw OsError(EEXIST, "service " + service.name + " is installed already");
        data.setValue(key, "Type", RegistryValue::dword(kOwnProcess));
        data.setValue(key, "Start", RegistryValue::dword(kDemandStart));
        data.setValue(key, "ImagePath", RegistryValue::string(service.imagePath));
        data.setValue(key, "DisplayName", RegistryValue::string(service.displayName));
        data.setValue(key, "ObjectName", RegistryValue::string("LocalSystem"));
    });
    try {
        replaceFile(unit, text, 0644);
    } catch (...) {
        // Without its unit file the service could not start, and a key left behind would make the
        // next install fail with EEXIST.
        registry().deleteKey(key);
        throw;
    }
}

bool ServiceControl::isInstalled(const std::string& name) const {
    return registry().hasKey(serviceKey(name));
}

void ServiceControl::updateParameters(const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& values) {
    std::string key = serviceKey(name);
    registry().update([&](RegistryData& data) {
        if (!data.hasKey(key)) throw OsError(ENOENT, "service " + name + " is not installed");
        // Makes the key even when values is empty.
        data.createKey(parametersKey(name));
        for (const auto& [valueName, text] : values)
            data.setValue(parametersKey(name), valueName, RegistryValue::string(text));
    });
}

void ServiceControl::remove(const std::string& name) {
    std::string unit = unitPath(name);
    if (!isInstalled(name)) throw OsError(ENOENT, "service " + name + " is not installed");
    // The unit file goes first: if that fails, the key is still there and remove can be called
    // again. A missing unit file is accepted, so a removal broken off halfway can be finished.
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT) throwLastError("cannot remove " + unit);
    registry().update([&](RegistryData& data) { data.deleteKey(serviceKey(name)); });
}

// The start time as text, or nothing when the process is gone, its line cannot be understood, or
// it is a zombie or dead: such a process no longer counts as running.
std::optional<std::string> ServiceControl::startTimeOf(pid_t pid) const {
    std::optional<std::string> stat;
    try {
        stat = readWholeFile(settings_.procRoot + "/" + std::to_string(pid) + "/stat");
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so count from the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    size_t pos = close + 1;
    // Splits at blanks; a run of several blanks makes no empty field, which would shift the count.
    while (pos < stat->size()) {
        while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
        size_t end = stat->find(' ', pos);
        if (end == std::string::npos) end = stat->size();
        if (end > pos) fields.push_back(stat->substr(pos, end - pos));
        pos = end;
    }
    // fields[0] is the state, fields[19] the start time (field 22 of the line).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    std::string start = fields[19];
    while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.pop_back();
    return start;
}

std::optional<pid_t> ServiceControl::runningInstance(const std::string& name) const {
    RegistryData data = registry().load();
    auto pid = data.value(serviceKey(name), kPidValue);
    auto start = data.value(serviceKey(name), kStartTimeValue);
    // Pid 0 must not get through: kill would send the signal to the caller's whole process group.
    if (!pid || !start || pid->type != RegistryValue::Type::Dword || pid->number == 0) return std::nullopt;
    auto now = startTimeOf(static_cast<pid_t>(pid->number));
    // A pid may have been given to another process since the record was written; the start time
    // shows that.
    if (!now || *now != start->text) return std::nullopt;
    return static_cast<pid_t>(pid->number);
}

// True says only that SIGTERM was sent; waitForStop tells whether the process ended.
bool ServiceControl::stop(const std::string& name) {
    auto pid = runningInstance(name);
    if (!pid) return false;
    if (::kill(*pid, SIGTERM) != 0) {
        // It ended between the check and the signal, which is the same as not running.
        if (errno == ESRCH) return false;
        throwLastError("cannot stop service " + name);
    }
    return true;
}

// Sleeps before the first look. With stopWaitSeconds 3 it looks after 1, 2 and 3 seconds, calls
// eachSecond after the first two, and returns false if the process still runs at the third.
bool ServiceControl::waitForStop(const std::string& name, const std::function<void()>& eachSecond) {
    const auto second = std::chrono::milliseconds(1000);
    kvz::clock().sleepFor(second);
    for (int waited = 1; runningInstance(name); ++waited) {
        if (waited >= settings_.stopWaitSeconds) return false;
        if (eachSecond) eachSecond();
        kvz::clock().sleepFor(second);
    }
    return true;
}

bool ServiceControl::startedByServiceManager() const {
    auto notify = env_.environmentValue("NOTIFY_SOCKET");
    auto invocation = env_.environmentValue("INVOCATION_ID");
    // Either variable is enough, but one set to nothing does not count.
    return (notify && !notify->empty()) || (invocation && !invocation->empty());
}

void ServiceControl::runDispatcher(const std::string& name, const std::function<void()>& serviceMain) {
    if (!startedByServiceManager()) throw OsError(ENOTSUP, "not started by the service manager");
    pid_t self = ::getpid();
    auto start = startTimeOf(self);
    std::string key = serviceKey(name);
    bool recorded = false;
    // Without a start time the record would be useless to runningInstance, so none is written and
    // the service runs all the same.
    if (start) {
        try {
            registry().update([&](RegistryData& data) {
                // A service that is not installed gets no key here; recorded stays false and
                // forget does nothing.
                if (!data.hasKey(key)) return;
                data.setValue(key, kPidValue, RegistryValue::dword(static_cast<uint32_t>(self)));
                data.setValue(key, kStartTimeValue, RegistryValue::string(*start));
                recorded = true;
            });
        } catch (const OsError&) {
            // An unwritable registry costs only the stop through -remove; the service manager
            // still stops the service.
        }
    }
    auto forget = [&] {
        if (!recorded) return;
        try {
            registry().update([&](RegistryData& data) {
                auto pid = data.value(key, kPidValue);
                // Another instance may have put its own pid here since; its record must stay.
                if (!pid || pid->number != static_cast<uint32_t>(self)) return;
                data.deleteValue(key, kPidValue);
                data.deleteValue(key, kStartTimeValue);
            });
        } catch (const OsError&) {
            // The record names a pid that no longer runs this program; readers check that.
        }
    };
    try {
        serviceMain();
    } catch (...) {
        // The record is cleared on this way out too. A killed process leaves it behind, and the
        // start time check then rejects it.
        forget();
        throw;
    }
    forget();
}

// waitHintMs matters only for StartPending and exitCode only for Stopped. False means that sending
// failed, with the reason in errno.
bool reportServiceStatus(ServiceState state, int exitCode, int waitHintMs) {
    std::string message;
    switch (state) {
        case ServiceState::StartPending:
            message = "STATUS=Starting";
            // Milliseconds become microseconds: 30000 gives 30000000. The 64-bit product is needed
            // because an int would overflow above 2147483 ms.
            if (waitHintMs > 0)
                message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(int64_t(waitHintMs) * 1000);
            break;
        case ServiceState::Running:
            message = "READY=1\nSTATUS=Running";
            break;
        case ServiceState::StopPending:
            message = "STOPPING=1\nSTATUS=Stopping";
            break;
        case ServiceState::Stopped:
            message = "STATUS=Stopped";
            if (exitCode != 0) message += "\nERRNO=" + std::to_string(exitCode);
            break;
    }
    // The 0 leaves NOTIFY_SOCKET in the environment for later reports. Without that variable
    // sd_notify returns 0, which counts as success here.
    int rc = sd_notify(0, message.c_str());
    if (rc < 0) {
        errno = -rc;
        return false;
    }
    return true;
}

}  // namespace kvz::os
