// The database vendor entries of the loaded library against a real service and store, called as
// the database calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qx4db/qx4-vendor.h"
#include "tests/support/okr-host.h"

namespace {

// Runs one backup and one restore through the library's four exported entries, resolved by name
// and called through plain function pointers. A session begins in start(), whose returned control
// block is passed to each put or get call and then to end(). The fixture owns the service, and
// SetUp points the environment at that service's folder before any entry is called.
class VendorEntriesHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        env_.set("TEMP", service_.kestel().folder());
        env_.set("QX4_DIAGPATH", service_.kestel().folder());
        init_ = reinterpret_cast<sqluvint_fn>(x_.symbol("sqluvint"));
        put_ = reinterpret_cast<sqluvput_fn>(x_.symbol("sqluvput"));
        get_ = reinterpret_cast<sqluvget_fn>(x_.symbol("sqluvget"));
        end_ = reinterpret_cast<sqluvend_fn>(x_.symbol("sqluvend"));
        // A fatal failure here keeps the test body from running, so no null entry is ever called.
        ASSERT_TRUE(init_ && put_ && get_ && end_);
    }

    // One session of an operation on the image `ts` of the instance's database SAMPLE.
    void* start(char action, const std::string& instance, const std::string& ts) {
        // These strings give the session info writable storage; its pointers hold only until
        // start() returns.
        std::string a(1, action), alias = "SAMPLE", db = "SAMPLE", inst = instance, stamp = ts, seq = "1",
                                  type = "0";
        QX4SessionInfo info{};
        info.action = a.data();
        info.qx4instance = inst.data();
        info.alias = alias.data();
        info.dbname = db.data();
        info.timestamp = stamp.data();
        info.sequence = seq.data();
        info.type = type.data();
        SessionInitInput in{};
        in.QX4_session = &info;
        in.num_sessions = 1;
        SessionInitOutput out{};
        ReturnCode rc{};
        // ASSERT needs a void function, so a refused init is only recorded here and callers check
        // the returned block for null.
        EXPECT_EQ(init_(&in, &out, &rc), 0) << rc.description << service_.kestel().output();
        return out.pVendorCB;
    }
    void end(void* cb) {
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(end_(0, cb, &out, &rc), 0) << rc.description;
    }

    // Declared before env_, so it is destroyed after it.
    kvztest::OkrService service_;
    kvztest::ScopedEnv env_;
    const kvztest::OkrExports& x_ = kvztest::OkrExports::get();
    sqluvint_fn init_ = nullptr;
    sqluvput_fn put_ = nullptr;
    sqluvget_fn get_ = nullptr;
    sqluvend_fn end_ = nullptr;
};

// The backup names its object from the full instance name; the restore must name the same one,
// although the control block keeps only 8 characters of it.
TEST_F(VendorEntriesHost, ATwelveCharacterInstanceIsBackedUpAndRestored) {
    const std::string instance = "instance12ch";
    std::vector<char> data(300000);
    // The i / 777 term breaks the 256-byte period of i * 31, so a piece put back at the wrong
    // offset shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 777);
    void* w = start('W', instance, "20261215120000");
    ASSERT_NE(w, nullptr);
    // Three full buffers: offsets 0, 100000 and 200000.
    for (size_t off = 0; off < data.size(); off += 100000) {
        DataBuffer buffer{0, 100000, 0, data.data() + off, nullptr};
        ReturnCode rc{};
        ASSERT_EQ(put_(w, &buffer, &rc), 0) << rc.description;
    }
    end(w);

    void* r = start('R', instance, "20261215120000");
    ASSERT_NE(r, nullptr);
    std::vector<char> back;
    std::vector<char> piece(65536);
    // 300000 bytes need at least five pieces of 65536; the bound stops a read that never reports
    // its end.
    for (int i = 0; i < 100; ++i) {
        DataBuffer buffer{0, 65536, 0, piece.data(), nullptr};
        ReturnCode rc{};
        const int code = get_(r, &buffer, &rc);
        // Appended before the code is looked at, because the call that ends the read may also
        // deliver bytes.
        back.insert(back.end(), piece.begin(), piece.begin() + buffer.actual_buff_size);
        if (code != 0) {
            EXPECT_TRUE(code == 22 || code == 23) << code << " " << rc.description;
            break;
        }
    }
    end(r);
    ASSERT_GE(back.size(), data.size());
    // The image may come back longer than what was put; only the first 300000 bytes are compared.
    back.resize(data.size());
    EXPECT_TRUE(back == data);
}

}  // namespace
