// A database host for the end-to-end tests: the vendor entries of libkvzqx4.so as loaded into this
// process (the same copy the simulated database's engine loads here), driven as a database drives
// them, one session per Session object. Header only.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qx4db/qx4-vendor.h"

namespace e2e {

struct VendorEntries {
    void* handle = nullptr;
    sqluvint_fn init = nullptr;
    sqluvput_fn put = nullptr;
    sqluvget_fn get = nullptr;
    sqluvend_fn end = nullptr;

    explicit VendorEntries(const std::string& library) {
        handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        init = reinterpret_cast<sqluvint_fn>(::dlsym(handle, "sqluvint"));
        put = reinterpret_cast<sqluvput_fn>(::dlsym(handle, "sqluvput"));
        get = reinterpret_cast<sqluvget_fn>(::dlsym(handle, "sqluvget"));
        end = reinterpret_cast<sqluvend_fn>(::dlsym(handle, "sqluvend"));
    }
    bool loaded() const { return init && put && get && end; }

    // One session start of `action` ('R' or 'W') on the image `ts` of `alias` in instance inst1, in
    // an operation of `sessions` sessions: the session numbered `number` there.
    int start(char action, const std::string& alias, const std::string& ts, uint16_t sessions,
              SessionInitOutput& out, ReturnCode& rc, int number = 1) const {
        std::string act(1, action), instance = "inst1", name = alias, stamp = ts,
                                    sequence = std::to_string(number), type = "0", empty;
        QX4SessionInfo info{};
        info.action = act.data();
        info.qx4instance = instance.data();
        info.alias = name.data();
        info.dbname = name.data();
        info.timestamp = stamp.data();
        info.sequence = sequence.data();
        info.type = type.data();
        info.filename = info.server_id = info.image_filename = info.nodename = info.owner = info.mcNameP =
            empty.data();
        info.max_bytes_per_txn = 1 << 20;
        SessionInitInput in{};
        in.QX4_session = &info;
        in.num_sessions = sessions;
        return init(&in, &out, &rc);
    }
    // The same for a restore of SAMPLE.
    int start(const std::string& ts, uint16_t sessions, SessionInitOutput& out, ReturnCode& rc,
              int number = 1) const {
        return start('R', "SAMPLE", ts, sessions, out, rc, number);
    }
};

// One session as a database runs it: start, reads (or writes), end.
class Session {
  public:
    explicit Session(const VendorEntries& vendor) : vendor_(vendor) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // A session left open by a failed test is aborted.
    ~Session() {
        if (out_.pVendorCB) end(QX4_VENDOR_ABORT);
    }

    int start(char action, const std::string& alias, const std::string& ts, uint16_t sessions,
              int number = 1) {
        return vendor_.start(action, alias, ts, sessions, out_, rc_, number);
    }
    // The block the database holds; null before a start and after the end.
    void* block() const { return out_.pVendorCB; }
    bool started() const { return out_.pVendorCB != nullptr; }
    const ReturnCode& rc() const { return rc_; }

    // One buffer of the image appended to `got`: the entry's code.
    int readSome(std::string& got) {
        std::vector<char> buffer(256 * 1024);
        DataBuffer data{1, static_cast<int32_t>(buffer.size()), 0, buffer.data(), nullptr};
        const int code = vendor_.get(out_.pVendorCB, &data, &rc_);
        if (data.actual_buff_size > 0) got.append(buffer.data(), static_cast<size_t>(data.actual_buff_size));
        return code;
    }
    // Reads to the end of the image (22 or 23): 0 then, else the failing code.
    int readAll(std::string& got) {
        for (int i = 0; i < 1 << 20; ++i) {
            const int code = readSome(got);
            if (code == QX4_VENDOR_NO_MORE_DATA || code == QX4_VENDOR_MORE_DATA) return 0;
            if (code != 0) return code;
        }
        return -1;
    }
    int write(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += 256 * 1024) {
            std::string part = bytes.substr(at, 256 * 1024);
            DataBuffer data{1, static_cast<int32_t>(part.size()), 0, part.data(), nullptr};
            if (const int code = vendor_.put(out_.pVendorCB, &data, &rc_)) return code;
        }
        return 0;
    }
    int end(int32_t action = QX4_VENDOR_COMMIT) {
        ReturnCode rc{};
        const int code = vendor_.end(action, out_.pVendorCB, &out_, &rc);
        rc_ = rc;
        return code;
    }

  private:
    const VendorEntries& vendor_;
    SessionInitOutput out_{};
    ReturnCode rc_{};
};

}  // namespace e2e
