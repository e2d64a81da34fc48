// What the request-loop thread of a library run raises reaches the run: the service's log texts
// after a backup, the BACKEND program's messages and its run id, through the loaded library and
// the real service with its own handlers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/okr-host.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace {

// One service and one initialisation of the library for the suite; each test rewrites the
// profile and reads what its own run added to the local log.
class LibraryLoopThread : public kvztest::OkrServiceSuite<> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        if (!initialised_) {
            ASSERT_EQ(x_.initOn(log_), 0);
            initialised_ = true;
        }
    }

    // A BACKEND script that writes the run id it was given into `runid` beside it.
    static std::string backendScript() {
        const std::string script = service_->kestel().file("backend.sh");
        kvztest::writeFile(script,
                           "#!/bin/sh\necho \"$BACK_RUNID\" > '" + service_->kestel().file("runid") + "'\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }

    // One object written and closed; the result of the close, and the local log's new lines.
    int backup(const char* name, Return& err, std::string& lines) {
        const size_t before = kvztest::readFile(log_).size();
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        int rc = -2;
        const int h = x_.open(&err, name, 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW");
        if (h >= 0) {
            const std::vector<char> data(100000, 'k');
            rc = x_.write(&err, h, data.data(), static_cast<int>(data.size())) == 0 ? 0 : -3;
            const int closed = x_.close(&err, h);
            if (rc == 0) rc = closed;
        }
        lines = kvztest::readFile(log_).substr(before);
        return rc;
    }

    static bool initialised_;
    const kvztest::OkrExports& x_ = kvztest::OkrExports::get();
    char sid_[4] = "QX4";
};

bool LibraryLoopThread::initialised_ = false;

TEST_F(LibraryLoopThread, TheServicesSummaryAndTheBackendReachTheLocalLog) {
    service_->writeProfile("BACKEND " + backendScript() + "\n");
    Return err{};
    std::string local;
    ASSERT_EQ(backup("loopobj", err, local), 0) << err.rc << " " << err.desc << "\n" << local;
    // The service's transfer-rate summary, handled on the loop thread after the object is stored.
    EXPECT_GE(kvztest::occurrences(local, "1215I: Average transmission rate was "), 1u) << local;
    // The BACKEND runs on the loop thread after the service's stop.
    EXPECT_GE(kvztest::occurrences(local, "ZUQ2015I: Starting BACKEND program."), 1u) << local;
    EXPECT_GE(kvztest::occurrences(local, "ZUQ2016I: BACKEND program finished."), 1u) << local;
    EXPECT_EQ(kvztest::occurrences(local, "ZUQ2011E"), 0u) << local;
    // The run id the service gave the run, in the BACKEND's own environment.
    const std::string runid = kvztest::readFile(service_->kestel().file("runid"));
    EXPECT_TRUE(std::regex_match(runid, std::regex("\\S{7,}\n"))) << "'" << runid << "'";
}

TEST_F(LibraryLoopThread, AFailingBackendIsReported) {
    service_->writeProfile("BACKEND /bin/false\n");
    Return err{};
    std::string local;
    backup("loopfail", err, local);
    EXPECT_GE(kvztest::occurrences(local, "ZUQ2011E: Error occurred processing BACKEND."), 1u) << local;
}

}  // namespace
