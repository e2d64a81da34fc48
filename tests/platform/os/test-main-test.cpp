// The suite's own main (tests/support/test-main.cpp), through a probe program built with it: a
// failing wait ends its case within the wait's bound, an aborting case names itself in the
// output, and neither leaves a process running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "tests/support/child-end.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(TestProgramEnd, EndsWithinItsBoundAndLeavesNoProcess) {
    struct Case {
        const char* filter;
        int code;                       // the probe's exit code
        std::vector<const char*> said;  // in its output
    };
    const std::vector<Case> cases = {
        {"Probe.AWaitThatNeverHolds", 1, {"[  FAILED  ] Probe.AWaitThatNeverHolds"}},
        {"Probe.Aborts", 128 + SIGABRT, {"[ RUN      ] Probe.Aborts", "std::terminate in Probe.Aborts"}},
    };
    const kvztest::TempDir dir("kvz-probe");
    for (const Case& c : cases) {
        const std::string pids = dir.file("pids"), out = dir.file("out");
        std::remove(pids.c_str());
        kvz::os::ProcessOptions o;
        o.argv = {SUITE_PROBE, std::string("--gtest_filter=") + c.filter};
        o.environment = {"KVZ_PROBE_PIDS=" + pids};
        o.output = kvz::os::ProcessOptions::Output::File;
        o.outputFile = out;
        o.errorToOutput = true;
        o.inputNull = true;
        auto probe = kvz::os::ChildProcess::start(o);
        // The probe's wait guards 0.3 s: a minute is a hang.
        const std::optional<int> code = kvztest::endChild(probe, 0, false, std::chrono::minutes(1));
        const std::string said = kvztest::readFile(out);
        ASSERT_TRUE(code.has_value()) << c.filter << ": did not end\n" << said;
        EXPECT_EQ(*code, c.code) << c.filter << "\n" << said;
        for (const char* text : c.said)
            EXPECT_NE(said.find(text), std::string::npos) << c.filter << "\n" << said;
        pid_t child = 0;
        std::ifstream(pids) >> child;
        ASSERT_GT(child, 0) << c.filter << "\n" << said;
        EXPECT_FALSE(running(child)) << c.filter << ": its child " << child << " still runs";
        if (running(child)) ::kill(child, SIGKILL);
    }
}

}  // namespace
