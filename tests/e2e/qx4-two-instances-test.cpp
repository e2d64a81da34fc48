// Two instances of the simulated database that each hold a database of the same alias, through
// libkvzqx4.so and one real service: backed up at once and restored at once with several
// sessions, each database comes back byte-exact and keeps its own restore state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Result = kvztest::Qx4Instance::Result;

// Bytes that differ between the two databases and along the file.
std::string content(size_t size, int seed) {
    return kvztest::patternBytes(size, 2463534242u + static_cast<uint32_t>(seed));
}

// Runs the two qx4 commands at the same time, one per instance.
std::vector<Result> atOnce(const kvztest::Qx4Instance& db, const std::vector<std::string>& instances,
                           const std::vector<std::vector<std::string>>& commands) {
    std::vector<Result> results(instances.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < instances.size(); ++i)
        threads.emplace_back([&, i] { results[i] = db.qx4(commands[i], {"QX4INSTANCE=" + instances[i]}); });
    for (std::thread& t : threads) t.join();
    return results;
}

TEST(Qx4TwoInstances, SameAliasInTwoInstancesRestoresSideBySide) {
    kvztest::Qx4Instance db(6);
    db.start();
    const std::vector<std::string> instances = {"inst1", "inst2"};
    const std::vector<std::string> files = {"t1", "data/t2"};
    for (size_t i = 0; i < instances.size(); ++i) {
        const Result created = db.qx4({"create", "SAMPLE"}, {"QX4INSTANCE=" + instances[i]});
        ASSERT_EQ(created.code, 0) << created.output;
        const std::string folder = db.home() + "/" + instances[i] + "/SAMPLE";
        for (size_t f = 0; f < files.size(); ++f) {
            fs::create_directories(fs::path(folder + "/" + files[f]).parent_path());
            std::ofstream(folder + "/" + files[f], std::ios::binary)
                << content(3 * 1024 * 1024 + 17 * f + i, static_cast<int>(10 * i + f));
        }
    }

    const std::vector<Result> backups =
        atOnce(db, instances, {{"backup", "SAMPLE", "-n", "2"}, {"backup", "SAMPLE", "-n", "2"}});
    std::vector<std::vector<std::string>> restores;
    for (size_t i = 0; i < instances.size(); ++i) {
        ASSERT_EQ(backups[i].code, 0) << instances[i] << backups[i].output << db.kestel().output();
        const std::string ts = kvztest::Qx4Instance::timestampOf(backups[i].output);
        ASSERT_EQ(ts.size(), 14u) << backups[i].output;
        restores.push_back({"restore", "SAMPLE", "-t", ts, "-n", "3", "--into",
                            db.kestel().file("restored-" + instances[i])});
    }

    const std::vector<Result> restored = atOnce(db, instances, restores);
    for (size_t i = 0; i < instances.size(); ++i) {
        SCOPED_TRACE(instances[i]);
        EXPECT_EQ(restored[i].code, 0) << restored[i].output;
        const std::string from = db.home() + "/" + instances[i] + "/SAMPLE";
        for (const std::string& f : files)
            EXPECT_TRUE(kvztest::readFile(db.kestel().file("restored-" + instances[i]) + "/" + f) ==
                        kvztest::readFile(from + "/" + f))
                << f;
        // Each restore put its own record back to the start.
        const std::string state = kvztest::readFile(db.temp() + "/.kvzqx4_res." + instances[i] + ".SAMPLE");
        EXPECT_EQ(state, std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));
    }
    EXPECT_FALSE(fs::exists(db.temp() + "/.kvzqx4_res.SAMPLE"));
}

}  // namespace
}  // namespace e2e
