// Real stage threads around the file stages: a supervisor that keeps the progress records it
// gets, a sink that records what a stage sends downstream (and can hold it back), descriptions of
// real files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/task/block-header.h"
#include "framework/task/counted-ptr.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"
#include "framework/text/wide.h"
#include "tests/storage/stages/stage-fixture.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace kvztest {

// Polls a condition nobody signals, within the hang guard (wait.h).
template <class Pred>
bool poll(Pred pred) {
    if (kvztest::waitUntil(pred)) return true;
    return pred();
}

// A folder under /tmp (or another root), removed with everything in it.
class Scratch {
  public:
    Scratch() : dir_(makeTempDir("kvz-files")) {}
    explicit Scratch(const std::string& root) {
        std::string pattern = root + "/kvz-files-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

    // The names in the folder.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::filesystem::path dir_;
};

// `size` bytes of a pattern that differs from block to block.
inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) * 7 + seed * 17) % 253);
    return s;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A description of one file: read from `source` on backup, written to `target` on restore.
inline std::unique_ptr<OKR_Object_Description> describe(const std::string& source, const std::string& target,
                                                        int32_t block, int64_t size = 0) {
    auto d = std::make_unique<OKR_Object_Description>(
        dsStruct64_t{0, 0}, u"DEFAULT", kvz::fromMultibyte(target), kvz::fromMultibyte(source), u"file",
        dsStruct64_t{0, 0}, OKR_Object_Description::RestoreOrder{});
    d->set_iBlockSizeDisk(block);
    d->set_iBlockSizeVorn(block);
    d->set_iHeaderLength(static_cast<int32_t>(okr_block_header::kLength));
    d->set_fl_size(static_cast<uint32_t>(size), static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32));
    return d;
}

// A data block as the stages carry it: header + block bytes, `valid` payload bytes of `payload`.
inline OKR_MB_Handle block(const std::string& payload, uint32_t block_size, uint32_t valid) {
    auto* mb = new ACE_Message_Block(okr_block_header::kLength + block_size);
    std::memset(mb->base(), 0, mb->size());
    std::memcpy(mb->base() + okr_block_header::kLength, payload.data(),
                std::min<size_t>(payload.size(), block_size));
    okr_set_h_length(*mb, valid);
    mb->wr_ptr(mb->size());
    return OKR_MB_Handle(mb);
}

}  // namespace kvztest

// A supervisor that also keeps each progress record.
class Progress_Supervisor : public Recording_Supervisor {
  public:
    using Recording_Supervisor::Recording_Supervisor;
    void handle_progress(OKR_MB_Handle mb) override {
        std::unique_ptr<OKR_Progress_Info> p(okr_block_pointer<OKR_Progress_Info>(*mb));
        std::lock_guard<std::mutex> lock(events.mutex);
        records.push_back(*p);
        ++progress;
        events.notify();
    }
    std::vector<OKR_Progress_Info> records;
};

// What a stage sends downstream, in order. With keep_payload off only the counts stay. While
// the gate is closed, the sink holds its thread at the first data block.
class Block_Sink : public OKR_Task {
  public:
    struct Entry {
        std::string kind;
        size_t length = 0;        // rd_ptr to wr_ptr
        uint32_t valid = 0;       // header's valid length (data)
        bool header_zero = true;  // the header words other than the valid length are 0
        bool tail_zero = true;    // the payload past the valid bytes is 0
        OKR_Object_Description* description = nullptr;
        OKR_Progress_Info progress;
    };

    explicit Block_Sink(OKR_Task* parent, bool keep_payload = true)
        : OKR_Task("Sink", parent, 50, 9), keep_payload_(keep_payload) {}

    bool handle_data(OKR_MB_Handle mb) override {
        {
            std::unique_lock<std::mutex> lock(events.mutex);
            events.cv.wait(lock, [&] { return open_; });
        }
        Entry e;
        e.kind = "DATA";
        e.length = mb->length();
        if (mb->size() >= okr_block_header::kLength) {
            const auto f = okr_block_header::read(reinterpret_cast<const unsigned char*>(mb->base()));
            e.valid = f.length;
            e.header_zero = f.magic == 0 && f.index == 0 && f.sequence.hi == 0 && f.sequence.lo == 0;
            const char* payload = mb->base() + okr_block_header::kLength;
            const size_t capacity = mb->size() - okr_block_header::kLength;
            for (size_t i = e.valid; i < capacity; ++i) {
                if (payload[i] != 0) {
                    e.tail_zero = false;
                    break;
                }
            }
            std::lock_guard<std::mutex> lock(events.mutex);
            if (keep_payload_) bytes.append(payload, std::min<size_t>(e.valid, capacity));
            total += e.valid;
        }
        add(e);
        return false;
    }
    void handle_progress(OKR_MB_Handle mb) override {
        std::unique_ptr<OKR_Progress_Info> p(okr_block_pointer<OKR_Progress_Info>(*mb));
        Entry e;
        e.kind = "PROGRESS";
        e.progress = *p;
        add(e);
    }
    void begin_operation(OKR_MB_Handle mb) override { add_pointer("BEGIN", mb); }
    void end_operation(OKR_MB_Handle mb) override { add_pointer("END", mb); }
    bool handle_user(OKR_MB_Handle mb) override {
        if (mb->msg_type() == EOS && stopping_) return true;
        if (mb->msg_type() == EOS) {
            add_pointer("EOS", mb);
            return false;
        }
        return OKR_Task::handle_user(mb);
    }
    int stop() override {
        stopping_ = true;
        open_gate();
        return OKR_Task::stop();
    }

    void close_gate() {
        std::lock_guard<std::mutex> lock(events.mutex);
        open_ = false;
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(events.mutex);
        open_ = true;
        events.notify();
    }

    bool wait_kind(const std::string& kind, size_t n = 1) {
        return events.wait([&] {
            size_t k = 0;
            for (const auto& e : entries) k += e.kind == kind;
            return k >= n;
        });
    }
    std::vector<std::string> kinds() {
        std::lock_guard<std::mutex> lock(events.mutex);
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.kind);
        return out;
    }
    // The kinds with runs of DATA shown as one "DATA*<n>".
    std::string summary() {
        std::lock_guard<std::mutex> lock(events.mutex);
        std::string s;
        size_t run = 0;
        auto flush = [&] {
            if (run) s += "DATA*" + std::to_string(run) + " ";
            run = 0;
        };
        for (const auto& e : entries) {
            if (e.kind == "DATA") {
                ++run;
                continue;
            }
            flush();
            s += e.kind + " ";
        }
        flush();
        return s;
    }

    Events events;
    std::vector<Entry> entries;
    std::string bytes;
    uint64_t total = 0;

  private:
    void add(const Entry& e) {
        std::lock_guard<std::mutex> lock(events.mutex);
        entries.push_back(e);
        events.notify();
    }
    void add_pointer(const char* kind, OKR_MB_Handle& mb) {
        Entry e;
        e.kind = kind;
        e.length = mb.get() ? mb->length() : 0;
        e.description = mb.get() ? okr_block_pointer<OKR_Object_Description>(*mb) : nullptr;
        add(e);
    }

    bool keep_payload_;
    bool open_ = true;
    std::atomic<bool> stopping_{false};
};
