// The session pool's tests: a controller connected to a scripted service peer whose sessions
// report to a recording control task, and a temporary store for their storage stages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/control-session.h"
#include "storage/stages/vorn-task.h"
#include "storage/wrapper/query.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/stage-fixture.h"
#include "tests/support/stored-objects.h"

namespace ctrltest {

// The run controller whose sessions report to a recording control task.
class PoolControl : public ZOLT_Control {
  public:
    using ZOLT_Control::ZOLT_Control;
    ~PoolControl() { terminateAllThreads(); }
    OKR_Task* sessionControlTask() const override { return supervisor; }
    OKR_Task* supervisor = nullptr;
};

class PoolTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        supervisor_ =
            OKR_CountedPtr<kvztest::Recording_Supervisor>(new kvztest::Recording_Supervisor(&quiet_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    void TearDown() override {
        pool_.reset();
        supervisor_->stop();
        supervisor_ = {};
        ControlTest::TearDown();
    }

    // A controller of the run's caller kind and function with these pool settings.
    PoolControl& make(int32_t database, int32_t type, int32_t maxSessions, int32_t mux = 1,
                      int32_t compress = 0, std::vector<Peer::Step> steps = {Peer::collect()}) {
        pool_.reset();
        startPeer(std::move(steps));
        pool_ = std::make_unique<PoolControl>("obj", nullptr, 1, 4096, nullptr, nullptr, setup());
        pool_->supervisor = supervisor_.get();
        pool_->stat_info.database = database;
        pool_->stat_info.type = type;
        pool_->stat_info.maxSessions = maxSessions;
        pool_->stat_info.multiplexing = mux;
        pool_->stat_info.compress = compress;
        pool_->stat_info.blocksize = 4096;
        return *pool_;
    }

    Control_Session* session(int i) const { return pool_->sessions ? pool_->sessions[i] : nullptr; }

    OKR_MB_Handle ensure(const OKR_Vorn::Session_Description& sd) {
        return VORN_Task::new_session_description_block(ENSURE_SESSION, &sd);
    }
    bool waitDone(size_t n) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    // Trace lines (not user messages) that hold `part`, once there are `expected` (they reach the
    // log through the control task), or at the hang guard.
    size_t traces(const std::string& part, size_t expected = 1) const {
        size_t n = 0;
        kvztest::waitUntil([&] {
            n = 0;
            for (const LoggedLine& l : log_.lines())
                n += l.type != 2 && l.text.find(part) != std::string::npos;
            return n >= expected;
        });
        return n;
    }
    // The objects of file space `fs` that `node` stored.
    std::vector<vlqArchiveResp> objects(const std::u16string& node, const std::string& fs) {
        return kvztest::storedObjects(store_->description(node), fs);
    }

    OKR_Log_Context quiet_{50};
    OKR_CountedPtr<kvztest::Recording_Supervisor> supervisor_;
    std::unique_ptr<kvztest::TempStore> store_;
    std::unique_ptr<PoolControl> pool_;
};

}  // namespace ctrltest
