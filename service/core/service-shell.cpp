/*
 * Carries out the command forms and the two ways of running the server. kestelMain picks the form
 * from the first word: install, remove and update work through ServiceControl, print failures as
 * text and still return 0; -console runs the server directly; anything else hands serviceMain to
 * the dispatcher. Both runs meet in serviceStart, which calls serverMain and turns its exceptions
 * into an exit code. Two process-wide values link the steps: gConsoleMode silences status reports
 * and the event log, and gLastErrorCode carries the errno of the last logged error to the final
 * status report.
 */
#include "service/core/service-shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/os/env.h"
#include "platform/os/os-error.h"
#include "platform/os/signal-thread.h"
#include "service/core/server-arguments.h"
#include "service/core/service-server.h"
#include "service/core/service-settings.h"

namespace kestel {

namespace {

// Set in kestelMain before the console run starts its signal thread, and not changed after that.
bool gConsoleMode = false;
// Stays 0 until logEventMessage runs; serviceMain prefers it to the exit code when it is not 0.
int gLastErrorCode = 0;
const ShellContext* gContext = nullptr;

std::ostream& out(const ShellContext& c) {
    return c.out ? *c.out : std::cout;
}

kvz::os::EventLog& eventLog(const ShellContext& c) {
    return c.eventLog ? *c.eventLog : kvz::os::systemEventLog();
}

// An OsError is shown as the system's text for its code, any other exception by its own message.
std::string errorText(const std::exception& e) {
    if (auto os = dynamic_cast<const kvz::os::OsError*>(&e)) return kvz::os::lastErrorText(os->code());
    return e.what();
}

// The option word: any case, '-' or '/' before it.
bool isCommand(const char* word, std::string_view command) {
    if (word[0] != '-' && word[0] != '/') return false;
    std::string_view w(word + 1);
    if (w.size() != command.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(w[i])) != command[i]) return false;
    return true;
}

void logEventMessage(const ShellContext& c, const std::string& text) {
    if (gConsoleMode) return;
    // errno is copied before the event log is called, because that call may change it.
    gLastErrorCode = errno;
    eventLog(c).error({std::string(kServiceName) + " error: " + std::to_string(gLastErrorCode), text});
}

bool reportStatus(const ShellContext& c, kvz::os::ServiceState state, int exitCode, int waitHintMs) {
    // Success is returned in console mode so that serviceStart goes on although no service manager
    // is there.
    if (gConsoleMode) return true;
    bool ok = kvz::os::reportServiceStatus(state, exitCode, waitHintMs);
    // A failed report also sets gLastErrorCode through this call, so the reason can reach the
    // final Stopped report.
    if (!ok) logEventMessage(c, "SetServiceStatus");
    return ok;
}

// Returns the exit code of the server's own arguments (0 after a normal end).
int serviceStart(const ShellContext& c, std::vector<std::string> args) {
    using kvz::os::ServiceState;
    // Without a working status report the server is not started at all, and the exit code is 0.
    if (!reportStatus(c, ServiceState::StartPending, 0, 3000)) return 0;
    if (!reportStatus(c, ServiceState::StartPending, 0, 3000)) return 0;
    // The result is not looked at: if this report fails, the failure is logged and the server runs
    // all the same.
    reportStatus(c, ServiceState::Running, 0, 0);
    // The pointers lead into the strings of args, so args must not grow or be changed while
    // serverMain runs. The closing null is not counted: three words give a count of 3 and four
    // entries.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
        serverMain(static_cast<int>(args.size()), argv.data());
    } catch (const ServiceExit& e) {
        return e.code();
    } catch (const std::exception& e) {
        // Standard error gets the message in both modes; it is the only trace of it in a console
        // run, where logEventMessage returns at once.
        std::cerr << "kestel: " << e.what() << std::endl;
        logEventMessage(c, e.what());
        return 10;
    }
    return 0;
}

int runConsole(const ShellContext& c, std::vector<std::string> args) {
    std::ostream& o = out(c);
    o << "Debugging " << kServiceDisplayName << ".\n";
    o.flush();
    // Ctrl-C and Ctrl-Break, and the stop control of anyone who signals a console run.
    kvz::os::SignalThread signals({SIGINT, SIGQUIT, SIGTERM}, [&o](int) {
        o << "Stopping " << kServiceDisplayName << ".\n";
        o.flush();
        serviceStop();
    });
    return serviceStart(c, std::move(args));
}

int serviceMain(const ShellContext& c, std::vector<std::string> args) {
    using kvz::os::ServiceState;
    int code = 0;
    // SIGTERM is the manager's stop control. StopPending is reported before the stop request, so
    // that it goes out before the server begins to end.
    kvz::os::SignalThread signals({SIGTERM}, [&c](int) {
        reportStatus(c, ServiceState::StopPending, 0, 0);
        serviceStop();
    });
    if (reportStatus(c, ServiceState::StartPending, 0, 3000)) {
        const ServiceSettings settings = ServiceSettings::read(kvz::os::ServiceControl(c.control).registry());
        // Host and port are added only as a pair and after the words of the command line: "kestel"
        // alone becomes "kestel <host> <port>". If either is empty, the server gets the command
        // line as it is.
        if (!settings.toolsHost.empty() && !settings.toolsPort.empty()) {
            args.push_back(settings.toolsHost);
            args.push_back(settings.toolsPort);
        }
        code = serviceStart(c, std::move(args));
    }
    // Reached even when the first report failed and no server ran. A logged errno wins over the
    // exit code: after an exception logged with errno 2 the manager is told 2, while the function
    // returns 10; with errno 0 both are 10.
    reportStatus(c, ServiceState::Stopped, gLastErrorCode != 0 ? gLastErrorCode : code, 0);
    return code;
}

void printUsage(std::ostream& o) {
    const char* p = "kestel";
    o << p << " -install <tools_host> <tools_port>                  to install the service\n";
    o << p << " -remove                                             to remove the service\n";
    o << p << " -console [-p <port>] [-v] <tools_host> <tools_port> to run as a console app for debugging\n";
    o << p << " -update  <tools_host> <tools_port>                  to change tools_name and tools_port\n";
}

}  // namespace

ShellContext defaultShellContext() {
    ShellContext c;
    // An unset or empty variable leaves the unit directory that the control settings start with.
    if (auto dir = kvz::os::Env::standard().environmentValue("KVZ_UNIT_DIR"); dir && !dir->empty())
        c.control.unitDirectory = *dir;
    return c;
}

bool consoleMode() {
    return gConsoleMode;
}

void serviceStop() {
    serviceState().requestStop();
}

void installService(const ShellContext& c) {
    std::ostream& o = out(c);
    kvz::os::ServiceControl control(c.control);
    std::string program;
    try {
        program = kvz::os::ServiceControl::ownProgramPath();
    } catch (const std::exception& e) {
        o << "Unable to install " << kServiceDisplayName << " - " << errorText(e) << "\n";
        // Without the program's own path there is nothing to register, so the installation ends
        // here.
        return;
    }
    try {
        control.install({kServiceName, kServiceDisplayName, program});
        o << kServiceDisplayName << " installed.\n";
    } catch (const std::exception& e) {
        o << "CreateService failed - " << errorText(e) << "\n";
    }
}

void removeService(const ShellContext& c) {
    std::ostream& o = out(c);
    kvz::os::ServiceControl control(c.control);
    // Asked first, so that an unknown service gives one clear message instead of failures from the
    // stop and the removal.
    if (!control.isInstalled(kServiceName)) {
        o << "OpenService failed - " << kvz::os::lastErrorText(ENOENT) << "\n";
        return;
    }
    try {
        if (control.stop(kServiceName)) {
            o << "Stopping " << kServiceDisplayName << ".";
            o.flush();
            // The callback prints a dot while the wait goes on. A service that fails to stop in
            // time is reported, but the removal below is still tried.
            bool stopped = control.waitForStop(kServiceName, [&o] {
                o << ".";
                o.flush();
            });
            o << "\n" << kServiceDisplayName << (stopped ? " stopped.\n" : " failed to stop.\n");
        }
    } catch (const std::exception&) {
        // The stop control failed: the service does not run; go on with the removal.
    }
    try {
        control.remove(kServiceName);
        o << kServiceDisplayName << " removed.\n";
    } catch (const std::exception& e) {
        o << "DeleteService failed - " << errorText(e) << "\n";
    }
}

void updateServiceParameters(const ShellContext& c, const std::string& host, const std::string& port) {
    kvz::os::ServiceControl control(c.control);
    try {
        control.updateParameters(kServiceName, {{"toolsservername", host}, {"toolsserverport", port}});
    } catch (const std::exception&) {
        // The same text is printed for whatever exception the update throws; the cause itself is
        // not shown.
        out(c) << "failured by open from register key HKEY_LOCAL_MACHINE\\" << serviceKeyPath() << "\n";
    }
}

int kestelMain(int argc, char** argv, const ShellContext& c) {
    gContext = &c;
    std::ostream& o = out(c);
    // Counts the words after the program name: "kestel -install host 1500" gives 3, with the host
    // in argv[2] and the port in argv[3].
    const int words = argc - 1;
    if (words >= 1 && isCommand(argv[1], "install")) {
        // A host without a port is refused with the usage text. The option alone is accepted and
        // passes two empty texts; words after the port are ignored.
        if (words == 2) {
            o << "usage: kestel -install <tools_host> <tools_port> to install the service\n";
            return 0;
        }
        installService(c);
        // Runs whether or not the installation succeeded, because installService prints its
        // failures and returns normally.
        updateServiceParameters(c, words >= 3 ? argv[2] : "", words >= 3 ? argv[3] : "");
        return 0;
    }
    if (words >= 1 && isCommand(argv[1], "remove")) {
        removeService(c);
        return 0;
    }
    if (words >= 1 && isCommand(argv[1], "update")) {
        if (words == 2) {
            o << "usage: kestel -update <tools_host> <tools_port> to change tools_name and tools_port\n";
            return 0;
        }
        updateServiceParameters(c, words >= 3 ? argv[2] : "", words >= 3 ? argv[3] : "");
        return 0;
    }
    if (words >= 1 && isCommand(argv[1], "console")) {
        // Must be set before runConsole, whose first status report would otherwise go to the
        // service manager.
        gConsoleMode = true;
        std::vector<std::string> args{argv[0]};
        // The option word is left out, so the server sees the same layout as in a service run:
        // "kestel -console -v host 1500" becomes "kestel -v host 1500".
        for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
        return runConsole(c, std::move(args));
    }

    // Printed on a normal service start too, because a start without options and one with an
    // unknown option both arrive here.
    printUsage(o);
    o << "\nStartServiceCtrlDispatcher being called.\n";
    o << "This may take several seconds.  Please wait.\n";
    o.flush();
    kvz::os::ServiceControl control(c.control);
    std::vector<std::string> args(argv, argv + argc);
    int code = 0;
    try {
        // The exit code comes back through the captured variable, as the callback returns nothing;
        // it stays 0 if the callback is not run.
        control.runDispatcher(kServiceName, [&] { code = serviceMain(c, args); });
    } catch (const std::exception&) {
        logEventMessage(c, "StartServiceCtrlDispatcher failed.");
        return 1;
    }
    return code;
}

}  // namespace kestel
