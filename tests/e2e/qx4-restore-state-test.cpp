// The restore-state file through the simulated database, libkvzqx4.so and one real service: a file
// the library cannot use fails a restore of several sessions at once and names the file; a usable
// one, even one that ended sessions left raised, lets the database come back byte-exact; a restore
// that ended at its first start blocks no later one, and one in progress keeps another out with
// ZUQ1226E; restores of 1, 2 and 3 sessions are byte-exact.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/qx4db/engine.h"
#include "platform/qx4db/qx4-vendor.h"
#include "tests/e2e/qx4-vendor-driver.h"
#include "tests/support/okr-host.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Result = kvztest::Qx4Instance::Result;

// The files of the database SAMPLE that the tests back up and compare.
const std::vector<std::string> files = {"t1", "data/t2"};

// Starts the instance, creates SAMPLE with its files (file f: `size + step * f` pattern bytes of
// seed `seed + f`) and backs it up in two sessions; `ts` is the backup's time stamp.
void backUpSample(kvztest::Qx4Instance& db, size_t size, size_t step, uint32_t seed, std::string& ts) {
    db.start();
    const Result created = db.qx4({"create", "SAMPLE"});
    ASSERT_EQ(created.code, 0) << created.output;
    for (size_t f = 0; f < files.size(); ++f) {
        fs::create_directories(fs::path(db.dbFolder() + "/" + files[f]).parent_path());
        std::ofstream(db.dbFolder() + "/" + files[f], std::ios::binary)
            << kvztest::patternBytes(size + step * f, seed + static_cast<uint32_t>(f));
    }
    const Result backup = db.qx4({"backup", "SAMPLE", "-n", "2"});
    ASSERT_EQ(backup.code, 0) << backup.output << db.kestel().output();
    ts = kvztest::Qx4Instance::timestampOf(backup.output);
    ASSERT_EQ(ts.size(), 14u) << backup.output;
}

TEST(Qx4RestoreState, AnUnusableFileFailsTheRestoreAndAUsableOneRestoresByteExact) {
    kvztest::Qx4Instance db(4);
    std::string ts;
    ASSERT_NO_FATAL_FAILURE(backUpSample(db, 2 * 1024 * 1024, 13, 77, ts));

    const std::string state = db.temp() + "/.kvzqx4_res.inst1.SAMPLE";
    const std::string into = db.kestel().file("restored");
    const std::vector<std::string> restore = {"restore", "SAMPLE", "-t", ts, "-n", "3", "--into", into};
    struct Row {
        const char* what;
        std::function<bool()> make;  // false: the row cannot be made here
    };
    const Row unusable[] = {
        {"a folder in its place", [&] { return fs::create_directory(state); }},
        {"another user's file",
         [&] {
             kvztest::writeFile(state, std::string(16, '\0'));
             return ::chown(state.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
         }},
    };
    for (const Row& row : unusable) {
        fs::remove_all(state);
        if (!row.make()) {
            std::cout << "[ SKIPPED  ] " << row.what << ": cannot give a file away without CAP_CHOWN\n";
            continue;
        }
        const Result failed = db.qx4(restore);
        EXPECT_NE(failed.code, 0) << row.what << failed.output;
        EXPECT_NE(failed.output.find("vendor code 11: .kvzqx4_res.inst1.SAMPLE"), std::string::npos)
            << row.what << failed.output;
        EXPECT_EQ(failed.output.find("SQL2546N"), std::string::npos) << row.what << failed.output;
    }

    // Usable: a record of this user that sessions which died long ago left raised.
    fs::remove_all(state);
    kvztest::writeFile(state, std::string("\2\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0", 16));
    const Result restored = db.qx4(restore);
    ASSERT_EQ(restored.code, 0) << restored.output << db.kestel().output();
    for (const std::string& f : files)
        EXPECT_TRUE(kvztest::readFile(into + "/" + f) == kvztest::readFile(db.dbFolder() + "/" + f)) << f;
    EXPECT_EQ(kvztest::readFile(state), std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));
}

// A restore whose first of two sessions failed at its start (no image of that time stamp) and that
// opened no second session keeps no later restore out: the next restore of the database, in the
// same process and in a second one while the first lives, takes its place and is byte-exact. A restore in
// progress in a live process still keeps another restore of the database out, and once it ended restores of
// 1, 2 and 3 sessions are byte-exact.
TEST(Qx4RestoreState, ARestoreThatEndedAtItsFirstStartBlocksNoLaterOne) {
    kvztest::Qx4Instance db(4);
    std::string ts;
    ASSERT_NO_FATAL_FAILURE(backUpSample(db, 3 * 1024 * 1024, 7, 91, ts));

    kvztest::ScopedEnv env;
    for (const std::string& e : db.environment())
        env.set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    const std::string library = kvztest::Qx4Instance::libDir() + "/libkvzqx4.so";
    const VendorEntries vendor(library);
    ASSERT_TRUE(vendor.loaded()) << ::dlerror();
    const std::string state = db.temp() + "/.kvzqx4_res.inst1.SAMPLE";
    const std::string initial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);
    auto byteExact = [&](const std::string& into) {
        for (const std::string& f : files)
            EXPECT_TRUE(kvztest::readFile(into + "/" + f) == kvztest::readFile(db.dbFolder() + "/" + f))
                << into << "/" << f;
    };
    auto failedFirstStart = [&] {
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(vendor.start("19990101000000", 2, out, rc), 2) << rc.description << db.kestel().output();
        EXPECT_EQ(out.pVendorCB, nullptr);
        // Nothing of its restore lives: the record is put back, whether its second session comes
        // or not.
        EXPECT_EQ(kvztest::readFile(state), initial);
    };

    // The next restore in this process.
    failedFirstStart();
    const std::string here = db.kestel().file("restored-here");
    try {
        kvz::qx4db::restoreDatabase("SAMPLE", ts, here, kvz::qx4db::Medium{library, 2}, true);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the restore in this process: " << e.what() << db.kestel().output();
    }
    byteExact(here);

    // The next restore in a second process, this one still living.
    failedFirstStart();
    const std::string there = db.kestel().file("restored-there");
    const Result second = db.qx4({"restore", "SAMPLE", "-t", ts, "-n", "2", "--into", there});
    ASSERT_EQ(second.code, 0) << second.output << db.kestel().output();
    byteExact(there);
    EXPECT_EQ(kvztest::readFile(state), initial);

    // A restore in progress here: its session has read data and is still open.
    SessionInitOutput reading{};
    ReturnCode rc{};
    ASSERT_EQ(vendor.start(ts, 1, reading, rc), 0) << rc.description << db.kestel().output();
    std::vector<char> buffer(1 << 20);
    DataBuffer data{1, static_cast<int32_t>(buffer.size()), 0, buffer.data(), nullptr};
    const int got = vendor.get(reading.pVendorCB, &data, &rc);
    EXPECT_TRUE(got == 0 || got == 23) << got << " " << rc.description;
    EXPECT_GT(data.actual_buff_size, 0);
    const std::string keptOut = db.kestel().file("kept-out");
    const Result blocked = db.qx4({"restore", "SAMPLE", "-t", ts, "-n", "1", "--into", keptOut});
    EXPECT_NE(blocked.code, 0) << blocked.output;
    EXPECT_NE(blocked.output.find("vendor code 11: a restore runs: retry at end"), std::string::npos)
        << blocked.output;
    EXPECT_FALSE(fs::exists(keptOut + "/t1"));
    SessionInitOutput ended{};
    EXPECT_EQ(vendor.end(QX4_VENDOR_ABORT, reading.pVendorCB, &ended, &rc), 0) << rc.description;

    // Restores of 1, 2 and 3 sessions, one after another.
    for (const char* sessions : {"1", "2", "3"}) {
        const std::string after = db.kestel().file(std::string("restored-after-") + sessions);
        const Result next = db.qx4({"restore", "SAMPLE", "-t", ts, "-n", sessions, "--into", after});
        ASSERT_EQ(next.code, 0) << sessions << next.output << db.kestel().output();
        byteExact(after);
        EXPECT_EQ(kvztest::readFile(state), initial) << sessions;
    }
}

}  // namespace
}  // namespace e2e
