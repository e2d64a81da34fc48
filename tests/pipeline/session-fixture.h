// Session pipelines on real stage threads: a controller for the sessions, a recording control
// task and a recording current log context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/control-session.h"
#include "pipeline/multifile-stages.h"
#include "tests/support/fast-clock.h"
#include "tests/support/log-capture.h"
#include "tests/support/stage-fixture.h"

namespace sessiontest {

// The run settings a session reads, and what it reports back.
class TestController : public Session_Controller {
  public:
    int32_t sessionFunction() const override { return function; }
    int32_t sessionCallerKind() const override { return kind; }
    int32_t sessionBlockSize() const override { return block; }
    bool sessionDiskTest() const override { return disk; }
    bool sessionStorageTest() const override { return storage; }
    OKR_Task* sessionControlTask() const override { return control; }
    // The lock lets errors() copy the list while another thread appends to it; flags keep their
    // order of arrival, repeats included.
    void sessionError(int32_t flag) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(flag);
    }
    void registerSessionSerial(uint16_t serial) override {
        std::lock_guard<std::mutex> lock(mutex);
        registered.push_back(serial);
    }
    // The serial is recorded before the throw, so a test can still see that the release of a
    // failing session was tried, and how often.
    void releaseSessionSerial(uint16_t serial) override {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(serial);
        if (serial == failingRelease) throw std::runtime_error("the control task is gone");
    }
    std::vector<OKR_Task*> libraryReadStages() const override { return readStages; }

    int32_t function = 1;
    int32_t kind = 5;
    int32_t block = 4096;
    bool disk = false;
    bool storage = false;
    OKR_Task* control = nullptr;
    std::vector<OKR_Task*> readStages;
    std::mutex mutex;
    std::vector<int32_t> errors;
    std::vector<uint16_t> registered;
    std::vector<uint16_t> released;
    // A session serial whose release raises (after it is recorded); 0 for none.
    uint16_t failingRelease = 0;
};

class SessionTest : public ::testing::Test {
  protected:
    // The supervisor has to be open and known to the controller before the first build(), because
    // sessions take their control task from there. If the open fails, the controller's pointer
    // stays null.
    void SetUp() override {
        supervisor_ =
            OKR_CountedPtr<kvztest::Recording_Supervisor>(new kvztest::Recording_Supervisor(&quiet_));
        ASSERT_EQ(supervisor_->open(), 0);
        controller_.control = supervisor_.get();
    }
    // Sessions go first, since their shutdown still sends log lines to the supervisor and may stop
    // stages that sinks_ also holds. The supervisor, parent of many of the stages, is stopped
    // last.
    void TearDown() override {
        sessions_.clear();
        for (auto& s : sinks_) s->stop();
        sinks_.clear();
        supervisor_->stop();
        supervisor_ = {};
    }

    // The fixture owns the session; the returned pointer is good until destroy() or TearDown().
    Control_Session* build(int sess_id, int mux, int compr) {
        sessions_.push_back(std::make_unique<Control_Session>(&controller_, sess_id, mux, compr));
        return sessions_.back().get();
    }
    // Erasing the entry runs the session's destructor, which takes its stages down before this
    // returns. A pointer that build() did not hand out, or that was destroyed already, matches
    // nothing and is ignored.
    void destroy(Control_Session* s) {
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->get() == s) {
                sessions_.erase(it);
                return;
            }
        }
    }
    // The counted pointer in sinks_ keeps the sink alive after a session that also used it is
    // gone, so a test can still read what it recorded.
    kvztest::Recording_Sink* sink(OKR_Task* parent) {
        auto* s = new kvztest::Recording_Sink(parent);
        sinks_.emplace_back(s);
        EXPECT_EQ(s->open(), 0);
        return s;
    }
    static size_t ends(kvztest::Recording_Sink* s) {
        std::lock_guard<std::mutex> lock(s->events.mutex);
        size_t n = 0;
        for (const auto& k : s->kinds) n += k == "END";
        return n;
    }

    // The stage names in the supervisor's lines that match `pattern` (one group: the name), in
    // the order the lines arrived, once `expected` of them did.
    std::vector<std::string> names(const std::string& pattern, size_t expected) {
        const std::regex re(pattern);
        std::vector<std::string> out;
        // The result of the wait is dropped: if too few lines match, the caller gets the short
        // list and its comparison shows which names are absent.
        supervisor_->events.wait([&] {
            // The condition can run many times and scans the whole log each time; without the
            // clear, earlier matches would be counted again.
            out.clear();
            for (const auto& l : supervisor_->logs) {
                std::smatch m;
                if (std::regex_search(l, m, re)) out.push_back(m[1]);
            }
            // More matches than expected also end the wait and are all returned, so an extra line
            // makes the caller's comparison fail too.
            return out.size() >= expected;
        });
        return out;
    }
    std::vector<int32_t> errors() {
        std::lock_guard<std::mutex> lock(controller_.mutex);
        return controller_.errors;
    }

    kvz::FastClock clock_;
    // Declared after clock_ because it refers to it: members are destroyed in reverse order, so
    // the earlier clock is installed again before clock_ is gone.
    kvz::ScopedClock scopedClock_{clock_};
    OKR_Log_Context quiet_{50};
    kvztest::LogCapture log_{70};  // the current context: stages take its verbosity
    TestController controller_;
    OKR_CountedPtr<kvztest::Recording_Supervisor> supervisor_;
    std::vector<OKR_CountedPtr<kvztest::Recording_Sink>> sinks_;
    std::vector<std::unique_ptr<Control_Session>> sessions_;
};

}  // namespace sessiontest
