// Test support for stage threads: a supervisor that records what reaches it, a sink that
// records what a stage puts downstream, object sets with their records, and a temporary store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/task/block-header.h"
#include "framework/task/counted-ptr.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"
#include "framework/task/supervisor-task.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-store.h"
#include "tests/support/wait.h"

namespace kvztest {

// What one stage thread or the other reported; waits are bounded.
class Events {
  public:
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return waitUntil(cv, lock, pred);
    }
    void notify() { cv.notify_all(); }

    std::mutex mutex;
    std::condition_variable cv;
};

class Recording_Supervisor : public OKR_Supervisor_Task {
  public:
    explicit Recording_Supervisor(OKR_Log_Context* context) : OKR_Supervisor_Task("Supervisor", context) {}

    bool handle_log(std::unique_ptr<LOG_Message> message) override {
        std::lock_guard<std::mutex> lock(events.mutex);
        auto* z = dynamic_cast<ZOLT_LOG_Message*>(message.get());
        numbers.push_back(z ? z->getMessageNumber() : -1);
        logs.push_back(kvz::toMultibyte(message->getText()));
        events.notify();
        return false;
    }
    bool handle_done(const OKR_DoneRecord& record) override {
        std::lock_guard<std::mutex> lock(events.mutex);
        done.push_back(record);
        events.notify();
        return false;
    }
    void handle_progress(OKR_MB_Handle mb) override {
        delete okr_block_pointer<OKR_Progress_Info>(*mb);
        std::lock_guard<std::mutex> lock(events.mutex);
        ++progress;
        events.notify();
    }

    int count_logs(const std::string& part) {
        std::lock_guard<std::mutex> lock(events.mutex);
        return count_logs_locked(part);
    }
    // The count once it has reached `expected` (or after the hang guard): a stage's lines reach the
    // supervisor on its own thread, possibly after the data they describe.
    int count_logs_reaching(const std::string& part, int expected) {
        std::unique_lock<std::mutex> lock(events.mutex);
        waitUntil(events.cv, lock, [&] { return count_logs_locked(part) >= expected; });
        return count_logs_locked(part);
    }
    // For wait predicates, which run under the events lock.
    int count_logs_locked(const std::string& part) const {
        int n = 0;
        for (const auto& l : logs) n += l.find(part) != std::string::npos;
        return n;
    }
    std::string all_logs() {
        std::lock_guard<std::mutex> lock(events.mutex);
        std::string s;
        for (const auto& l : logs) s += l + "\n";
        return s;
    }

    Events events;
    std::vector<std::string> logs;
    std::vector<int32_t> numbers;
    std::vector<OKR_DoneRecord> done;
    int progress = 0;
};

// The stage after a get stage: keeps the bytes and the order of what arrives.
class Recording_Sink : public OKR_Task {
  public:
    explicit Recording_Sink(OKR_Task* parent) : OKR_Task("Sink", parent, 50, 9) {}

    bool handle_data(OKR_MB_Handle mb) override {
        std::lock_guard<std::mutex> lock(events.mutex);
        records.emplace_back(mb->rd_ptr(), mb->length());
        kinds.push_back("DATA");
        return false;
    }
    void handle_progress(OKR_MB_Handle mb) override {
        std::unique_ptr<OKR_Progress_Info> p(okr_block_pointer<OKR_Progress_Info>(*mb));
        std::lock_guard<std::mutex> lock(events.mutex);
        progress.push_back(*p);
        kinds.push_back("PROGRESS");
    }
    void begin_operation(OKR_MB_Handle mb) override {
        std::lock_guard<std::mutex> lock(events.mutex);
        operation_description = okr_block_pointer<OKR_Object_Description>(*mb);
        kinds.push_back("BEGIN");
    }
    void end_operation(OKR_MB_Handle mb) override {
        std::lock_guard<std::mutex> lock(events.mutex);
        end_description = okr_block_pointer<OKR_Object_Description>(*mb);
        kinds.push_back("END");
        events.notify();
    }

    Events events;
    std::vector<std::string> records;
    std::vector<OKR_Progress_Info> progress;
    std::vector<std::string> kinds;
    OKR_Object_Description* operation_description = nullptr;
    OKR_Object_Description* end_description = nullptr;
};

// An object set of `files` files, its operation's description (the first file's, or a
// description of its own for an empty set) and its records of header + block bytes.
struct Object_Set {
    static constexpr int32_t kBlock = 4096;

    explicit Object_Set(int files, const std::u16string& mux = u"SAP___2601011200 1.1#001.mux") {
        for (int i = 0; i < files; ++i) own.push_back(make_description(i));
        for (auto& d : own) pointers.push_back(d.get());
        set = std::make_unique<ObjSetDescr>(pointers.empty() ? nullptr : pointers.data(), files, u"DEFAULT",
                                            mux, u"SAP___2601011200 1.1#001", 0);
        for (auto& d : own) d->set_parent(set.get());
        if (files == 0) {
            extra = make_description(0);
            extra->set_parent(set.get());
        }
    }

    OKR_Object_Description* operation() const { return own.empty() ? extra.get() : own.front().get(); }

    // `count` records with valid headers; the last one holds `last_valid` payload bytes.
    std::vector<std::string> records(int count, uint32_t last_valid = kBlock) const {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            std::string r(okr_block_header::kLength + kBlock, '\0');
            auto* base = reinterpret_cast<unsigned char*>(r.data());
            okr_block_header::Fields f;
            f.magic = okr_block_header::kMagic;
            f.index = 0;
            f.length = i + 1 == count ? last_valid : kBlock;
            f.sequence = dsStruct64_t{0, static_cast<uint32_t>(i)};
            okr_block_header::write(base, f);
            for (std::size_t k = okr_block_header::kLength; k < r.size(); ++k)
                r[k] = static_cast<char>((k * 7 + i * 13) % 251);
            out.push_back(std::move(r));
        }
        return out;
    }

    std::vector<std::unique_ptr<OKR_Object_Description>> own;
    std::vector<OKR_Object_Description*> pointers;
    std::unique_ptr<ObjSetDescr> set;
    std::unique_ptr<OKR_Object_Description> extra;

  private:
    static std::unique_ptr<OKR_Object_Description> make_description(int i) {
        const std::u16string n = kvz::widen(std::to_string(i));
        auto d = std::make_unique<OKR_Object_Description>(
            dsStruct64_t{0, 1000}, u"DEFAULT", u"\\\\.\\file" + n + u".dbf", u"/data/file" + n + u".dbf",
            u"SAP___2601011200 1.1#00" + n, dsStruct64_t{0, 0}, OKR_Object_Description::RestoreOrder{});
        d->set_iBlockSizeDisk(kBlock);
        d->set_iHeaderLength(static_cast<int32_t>(okr_block_header::kLength));
        d->set_fl_size(1000 + i, 0);
        d->set_version(31);
        return d;
    }
};

inline OKR_MB_Handle data_block(const std::string& bytes) {
    auto* mb = new ACE_Message_Block(bytes.size());
    std::memcpy(mb->wr_ptr(), bytes.data(), bytes.size());
    mb->wr_ptr(bytes.size());
    return OKR_MB_Handle(mb);
}

}  // namespace kvztest
