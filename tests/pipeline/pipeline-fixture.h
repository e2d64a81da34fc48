// Real stage threads for the pipeline stages: a recording supervisor, recording sinks,
// the stages under test, and (for round trips) the storage stages on a temporary store.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/stages/vorn-get-task.h"
#include "storage/stages/vorn-send-task.h"
#include "storage/wrapper/get-data.h"
#include "storage/wrapper/query.h"
#include "tests/storage/stages/stage-fixture.h"
#include "tests/support/stored-objects.h"

namespace pipeline_test {

constexpr uint32_t kH = 20;

// A whole block: H + B bytes, header words magic, index, valid length, sequence.
inline std::string block_bytes(uint32_t b, const std::string& payload, uint32_t magic = 0, uint32_t index = 0,
                               dsStruct64_t sequence = {0, 0}) {
    std::string r(kH + b, '\0');
    okr_block_header::Fields f;
    f.magic = magic;
    f.index = index;
    f.length = static_cast<uint32_t>(payload.size());
    f.sequence = sequence;
    okr_block_header::write(reinterpret_cast<unsigned char*>(r.data()), f);
    std::memcpy(r.data() + kH, payload.data(), std::min<std::size_t>(payload.size(), b));
    return r;
}

// The blocks a file's reader makes of `payload`.
inline std::vector<std::string> file_blocks(uint32_t b, const std::string& payload) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < payload.size(); at += b)
        out.push_back(block_bytes(b, payload.substr(at, b)));
    return out;
}

inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of zeros among the bytes, so both codes have work.
        s[i] = ((i / 512) % 3 == 1) ? '\0' : static_cast<char>(x >> 24);
    }
    return s;
}

inline uint32_t word(const std::string& block, std::size_t offset) {
    return okr_block_header::getWord(reinterpret_cast<const unsigned char*>(block.data()), offset);
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Recording_Supervisor>(new Recording_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    void TearDown() override {
        for (auto& s : stages_) s->stop();
        for (auto& s : sinks_) s->stop();
        supervisor_->stop();
        stages_.clear();
        sinks_.clear();
        supervisor_ = OKR_CountedPtr<Recording_Supervisor>();
    }

    // A new supervisor, store and stages, for the next case of a table.
    void start_over(bool with_store = false) {
        TearDown();
        store_.reset();
        if (with_store) store_ = std::make_unique<TempStore>();
        SetUp();
    }

    // A stage made with (name, supervisor, verbosity, id, args...), not started.
    template <class Stage, class... A>
    Stage* make(const std::string& name, A... args) {
        auto* stage = new Stage(name, supervisor_.get(), verbosity_, args...);
        stages_.emplace_back(stage);
        return stage;
    }
    // The same for stages made with (name, supervisor, x, verbosity, id): the stream
    // stages, whose index or stream count comes before the verbosity.
    template <class Stage, class X>
    Stage* make_stream_stage(const std::string& name, X x, int32_t id) {
        auto* stage = new Stage(name, supervisor_.get(), x, verbosity_, id);
        stages_.emplace_back(stage);
        return stage;
    }
    Recording_Sink* sink() {
        auto* s = new Recording_Sink(supervisor_.get());
        sinks_.emplace_back(s);
        EXPECT_EQ(s->open(), 0);
        return s;
    }

    static void put(OKR_Task* stage, OKR_MB_Handle mb) { ASSERT_NE(stage->put(mb), -1); }
    static void put_blocks(OKR_Task* stage, const std::vector<std::string>& blocks) {
        for (const auto& b : blocks) put(stage, data_block(b));
    }
    // BEGIN_OPERATION, the blocks and END_OPERATION of one object.
    static void put_object(OKR_Task* stage, OKR_Object_Description* od,
                           const std::vector<std::string>& blocks) {
        put(stage, OKR_Task::make_message(BEGIN_OPERATION, od));
        put_blocks(stage, blocks);
        put(stage, OKR_Task::make_message(END_OPERATION, od));
    }

    static bool wait_end(Recording_Sink* s, std::size_t ends = 1) {
        return s->events.wait([&] {
            std::size_t n = 0;
            for (const auto& k : s->kinds) n += k == "END";
            return n >= ends;
        });
    }
    bool wait_log(int32_t number) {
        return supervisor_->events.wait([&] {
            for (int32_t x : supervisor_->numbers)
                if (x == number) return true;
            return false;
        });
    }
    bool wait_text(const std::string& text) {
        return supervisor_->events.wait([&] { return supervisor_->count_logs_locked(text) > 0; });
    }
    // Waits for the stage's thread to end after a failure (its ZUQ9002E report).
    bool wait_failure() { return wait_log(302); }
    static std::vector<std::string> kinds(Recording_Sink* s) {
        std::lock_guard<std::mutex> lock(s->events.mutex);
        return s->kinds;
    }
    static std::vector<std::string> records(Recording_Sink* s) {
        std::lock_guard<std::mutex> lock(s->events.mutex);
        return s->records;
    }

    // The storage stages.
    VORN_Send_Task* send_stage() {
        auto* send = make<VORN_Send_Task>("VORN_Send_Task", 1);
        EXPECT_EQ(send->open(), 0);
        const auto sd = store_->description();
        EXPECT_NE(send->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
        return send;
    }
    VORN_Get_Task* get_stage(OKR_Task* successor) {
        auto* get = make<VORN_Get_Task>("VORN_Get_Task", 2);
        get->set_successor(successor);
        EXPECT_EQ(get->open(), 0);
        const auto sd = store_->description();
        EXPECT_NE(get->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
        return get;
    }
    bool wait_done(std::size_t n) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    // The stored data object becomes the one the set reads; its bytes.
    std::string take_stored_object(Object_Set& set) {
        const std::vector<vlqArchiveResp> found = kvztest::storedObjects(store_->description(), "kvzmux");
        EXPECT_EQ(found.size(), 1u);
        if (found.size() != 1) return {};
        const dsStruct64_t id = kvztest::storedId(found[0]);
        set.set->set_object_id(id);
        return kvztest::storedBytes(store_->description(), id);
    }

    OKR_Log_Context context_{50};
    int32_t verbosity_ = 50;
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_clock_{clock_};
    std::unique_ptr<TempStore> store_;
    OKR_CountedPtr<Recording_Supervisor> supervisor_;
    std::vector<OKR_CountedPtr<OKR_Task>> stages_;
    std::vector<OKR_CountedPtr<Recording_Sink>> sinks_;
};

}  // namespace pipeline_test
