// A host callback table whose functions record every call, for the control task's tests.
//
// Entries are given by type; each position has its own functions, so a call names the entry it
// reached. Entries of the types the library never calls (1, 2, 4, 8) record narrow text, which is
// how a fallback to the first entry calls them. One table is live at a time (the last built).
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control/host-callback.h"
#include "framework/msg/file-part.h"
#include "framework/task/object-description.h"
#include "framework/text/wide.h"

namespace ctrltest {

// One recorded callback. The four-argument constructor fills what every kind of call has; count,
// objects and size keep their zero or empty defaults unless the callback sets them afterwards.
struct HostCall {
    HostCall() = default;
    HostCall(int32_t e, int32_t t, std::string n, std::u16string w)
        : entry(e), type(t), narrow(std::move(n)), wide(std::move(w)) {}

    int32_t entry = -1;                   // position in the table
    int32_t type = 0;                     // the entry's type
    std::string narrow;                   // text of a narrow call
    std::u16string wide;                  // text of a type-7 call
    int count = 0;                        // types 9 and 10
    std::vector<std::u16string> objects;  // type 10: "file name|description" per object
    int64_t size = 0;                     // type 10: the first object's estimated size

    // Leaves size out, so two type 10 calls that differ only in the estimated size compare equal;
    // a test that cares must check size itself.
    bool operator==(const HostCall& o) const {
        return entry == o.entry && type == o.type && narrow == o.narrow && wide == o.wide &&
               count == o.count && objects == o.objects;
    }
    // Lets GoogleTest print calls in failure messages. The file names and the size are not
    // printed, so calls that differ only there look the same.
    friend std::ostream& operator<<(std::ostream& os, const HostCall& c) {
        return os << "{entry " << c.entry << ", type " << c.type << ", \"" << c.narrow << "\", \""
                  << kvz::narrow(c.wide) << "\", count " << c.count << "}";
    }
};

class RecordingHost {
  public:
    // Builds the table first and publishes this host last. Types {3} give two rows, the type 3
    // entry and the {0, nullptr} row that closes the table. Types beyond the fourth get no row.
    explicit RecordingHost(std::vector<int32_t> types) : types_(std::move(types)) {
        for (size_t i = 0; i < types_.size() && i < kMaxEntries; ++i)
            table_.push_back({types_[i], functionFor(types_[i], i)});
        table_.push_back({0, nullptr});
        std::lock_guard lock(mutex());
        current() = this;
    }
    ~RecordingHost() {
        std::lock_guard lock(mutex());
        // When a unique_ptr is assigned a new host, the new one is built before the old one is
        // destroyed. The test keeps the old destructor from clearing the pointer to its successor.
        if (current() == this) current() = nullptr;
    }
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // Points into table_, which does not change after construction, so it is valid for as long as
    // this host lives.
    const ZOLT_HostCallback* table() const { return table_.data(); }
    // Returns a copy made under the lock, since callbacks may append from another thread while the
    // test looks at the result.
    std::vector<HostCall> calls() const {
        std::lock_guard lock(mutex());
        return calls_;
    }
    // Narrow and wide texts of all calls, in order, as one narrow text each.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex());
        std::vector<std::string> out;
        // Types 5, 6, 9 and 10 carry no text of their own and are skipped, so an index into the
        // result can differ from the index in calls().
        for (const HostCall& c : calls_)
            if (c.type != 5 && c.type != 6 && c.type != 9 && c.type != 10)
                out.push_back(c.type == 7 ? kvz::narrow(c.wide) : c.narrow);
        return out;
    }
    // Forgets the calls only; replies, password and results stay set.
    void clear() {
        std::lock_guard lock(mutex());
        calls_.clear();
    }
    // Replies are taken in order; the last one repeats.
    void setReplies(std::vector<std::string> replies) {
        std::lock_guard lock(mutex());
        replies_ = std::move(replies);
    }
    void setReply(const std::string& reply) { setReplies({reply}); }
    void setPassword(std::u16string p) {
        std::lock_guard lock(mutex());
        password_ = std::move(p);
    }
    // Only types 9 and 10 return a value, so a result stored for another type has no effect.
    void setResult(int32_t type, int result) {
        std::lock_guard lock(mutex());
        results_[type] = result;
    }

  private:
    // Must match the number of cases in functionFor(). With a larger limit, position 4 would share
    // the functions of position 3 and be recorded as entry 3.
    static constexpr size_t kMaxEntries = 4;

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static RecordingHost*& current() {
        static RecordingHost* host = nullptr;
        return host;
    }
    // Takes no lock itself: callers already hold the mutex, which is not recursive.
    static RecordingHost* host() { return current(); }

    template <int I>
    static void narrowFn(const char* text) {
        std::lock_guard lock(mutex());
        // The type is looked up by position because several types share this function. A null text
        // is recorded as an empty one.
        if (RecordingHost* h = host()) h->calls_.push_back({I, h->types_[I], text ? text : "", u""});
    }
    template <int I>
    static void wideFn(const std::u16string& text) {
        std::lock_guard lock(mutex());
        if (RecordingHost* h = host()) h->calls_.push_back({I, 7, "", text});
    }
    template <int I>
    static void replyFn(char* buffer) {
        std::lock_guard lock(mutex());
        RecordingHost* h = host();
        if (!h) return;
        h->calls_.push_back({I, 5, "", u""});
        std::string reply;
        if (!h->replies_.empty()) {
            reply = h->replies_.front();
            // The last reply is never removed: {"a", "b"} answers a, b, b and so on. With no
            // replies set the answer is an empty string.
            if (h->replies_.size() > 1) h->replies_.erase(h->replies_.begin());
        }
        // The caller's buffer must hold 1024 bytes: a reply of 2000 bytes is cut to 1023, and the
        // terminator goes to buffer[1023].
        const size_t n = std::min<size_t>(reply.size(), 1023);
        std::memcpy(buffer, reply.data(), n);
        buffer[n] = '\0';
    }
    template <int I>
    static void passwordFn(std::u16string* out) {
        std::lock_guard lock(mutex());
        if (RecordingHost* h = host()) {
            h->calls_.push_back({I, 6, "", u""});
            *out = h->password_;
        }
    }
    template <int I>
    static int onlineFn(const ZOLT_FilePart*, int count) {
        std::lock_guard lock(mutex());
        RecordingHost* h = host();
        if (!h) return 0;
        // Only the number of file parts is kept; the parts themselves are not read.
        HostCall c{I, 9, "", u""};
        c.count = count;
        h->calls_.push_back(c);
        // A type without a stored result yields 0, because the map creates a zero entry on first
        // access.
        return h->results_[9];
    }
    template <int I>
    static int doneFn(OKR_Object_Description* const* objects, int count) {
        std::lock_guard lock(mutex());
        RecordingHost* h = host();
        if (!h) return 0;
        HostCall c{I, 10, "", u""};
        c.count = count;
        for (int k = 0; k < count; ++k)
            c.objects.push_back(objects[k]->fileName() + u"|" + objects[k]->description());
        // With a count of 0 there is no first object to read, and size stays 0.
        if (count > 0) c.size = static_cast<int64_t>(objects[0]->estsize().lo);
        h->calls_.push_back(c);
        return h->results_[10];
    }

    // Erases the signature so that all functions fit one table column. The entry's type is what
    // tells a caller which signature to cast back to; calling through another one is undefined
    // behaviour.
    template <int I>
    static void (*pick(int32_t type))() {
        switch (type) {
            case 5:
                return reinterpret_cast<void (*)()>(&replyFn<I>);
            case 6:
                return reinterpret_cast<void (*)()>(&passwordFn<I>);
            case 7:
                return reinterpret_cast<void (*)()>(&wideFn<I>);
            case 9:
                return reinterpret_cast<void (*)()>(&onlineFn<I>);
            case 10:
                return reinterpret_cast<void (*)()>(&doneFn<I>);
            default:
                return reinterpret_cast<void (*)()>(&narrowFn<I>);
        }
    }
    // Turns the run-time position into a template argument, which needs one written-out case per
    // position.
    static void (*functionFor(int32_t type, size_t i))() {
        switch (i) {
            case 0:
                return pick<0>(type);
            case 1:
                return pick<1>(type);
            case 2:
                return pick<2>(type);
            default:
                return pick<3>(type);
        }
    }

    std::vector<int32_t> types_;
    std::vector<ZOLT_HostCallback> table_;
    std::vector<HostCall> calls_;
    std::vector<std::string> replies_;
    std::u16string password_;
    std::map<int32_t, int> results_;
};

}  // namespace ctrltest
