// The application-server client's database jobs on the real service: kestel -console loads the real
// libkvzor.so, which runs the simulated database's backup and restore in the service's own process
// with libkvzqx4.so as the medium, into the store and back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/registry.h"
#include "service/core/service-settings.h"
#include "service/handlers/appserver-messages.h"
#include "service/handlers/config-tool-messages.h"
#include "tests/support/appserver-client.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tool-peer.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

using namespace kestel;
using kvztest::Qx4Instance;

constexpr int32_t kDbCheck = 13041310;

std::string narrow(const std::u16string& text) {
    return kvz::toMultibyte(text);
}

// Starts the service of the instance with a registry that names the real bridge library and the
// database's folder (whose bin holds qx4ilist); QX4INSTANCE as given, and the entries added. An
// installed service has no ZOLT_PROFILE: `ownProfile` leaves it empty and puts the profile as
// initORQ.utl beside the service's program (ImagePath).
void startService(Qx4Instance& instance, const std::optional<std::string>& qx4instance,
                  const std::vector<std::string>& add = {}, bool ownProfile = false) {
    std::ofstream registry(instance.kestel().file("registry.reg"));
    if (ownProfile)
        registry << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]\n"
                 << "\"ImagePath\"=\"" << instance.kestel().file("kestel") << "\"\n";
    registry << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
             << "\"kvzorlibrary\"=\"" << Qx4Instance::libDir() << "/libkvzor.so\"\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarnell\\QX4]\n"
             << "\"QX4 Path Name\"=\"" << kvztest::Store::binDir() << "/..\"\n";
    registry.close();
    std::vector<std::string> env;
    for (const std::string& entry : instance.serviceEnvironment(qx4instance))
        if (!ownProfile || entry.rfind("ZOLT_PROFILE=", 0) != 0) env.push_back(entry);
    if (ownProfile) env.push_back("ZOLT_PROFILE=");
    env.insert(env.end(), add.begin(), add.end());
    if (ownProfile) instance.kestel().writeProfile("", 1, instance.kestel().file("initORQ.utl"));
    instance.start(env);
}

KVZOR_BackupResultMessage backup(Qx4Instance& instance, const std::string& alias = "SAMPLE") {
    kvztest::AppServerClient client(instance.kestel().port());
    KVZOR_BackupDBMessage request;
    request.setAlias(kvz::widen(alias));
    request.setUser(u"dbuser");
    request.setPassword(u"dbpw");
    request.setCheck(kDbCheck);
    return client.ask<KVZOR_BackupResultMessage>(request);
}

KVZOR_RestoreResultMessage restore(Qx4Instance& instance, const std::u16string& timestamp, int rollforward,
                                   const std::string& alias = "SAMPLE") {
    kvztest::AppServerClient client(instance.kestel().port());
    KVZOR_RestoreDBMessage request;
    request.setCheck(kDbCheck);
    request.setAlias(kvz::widen(alias));
    request.setInstance(u"inst1");
    request.setUser(u"dbuser");
    request.setPassword(u"dbpw");
    request.setTimestamp(timestamp);
    request.setStopTime(u"20991231235959");
    request.setRollforward(rollforward);
    return client.ask<KVZOR_RestoreResultMessage>(request);
}

// What the service and the vendor library inside it wrote.
std::string logs(Qx4Instance& instance) {
    std::string all = instance.kestel().output();
    for (const auto& e : fs::directory_iterator(instance.diag())) all += kvztest::readFile(e.path().string());
    return all;
}

TEST(DatabaseRoad, BackupIntoTheStoreAndRestoreWithAndWithoutRollForward) {
    Qx4Instance instance{1};
    startService(instance, "inst1", {}, true);
    const auto created = instance.qx4({"create", "SAMPLE"});
    ASSERT_EQ(created.code, 0) << created.output;
    const std::string folder = instance.dbFolder();
    fs::create_directories(folder + "/tables");
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
    std::ofstream(folder + "/tables/orders.dat", std::ios::binary) << data;
    std::ofstream(folder + "/tables/orders.idx", std::ios::binary) << "index\n";

    const auto b = backup(instance);
    ASSERT_EQ(b.getRc(), 0) << narrow(b.getText()) << logs(instance);
    const std::string stamp = narrow(b.getBackupKey());
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_EQ(b.getEndTime().size(), 14u);
    EXPECT_GE(narrow(b.getEndTime()), stamp);
    EXPECT_EQ(b.getInstance(), u"inst1");
    EXPECT_EQ(b.getFlag(), 0);
    const auto& store = instance.kestel().store();
    const std::string objects = store.admin({"list-objects", "--store", store.storeDir()});
    EXPECT_NE(objects.find("inst1.SAMPLE.NODE0000." + stamp + ".1"), std::string::npos) << objects;

    for (const int rollforward : {0, 1}) {
        SCOPED_TRACE("roll forward " + std::to_string(rollforward));
        std::ofstream(folder + "/tables/orders.dat", std::ios::binary | std::ios::trunc) << "damaged";
        fs::remove(folder + "/tables/orders.idx");
        const auto r = restore(instance, b.getBackupKey(), rollforward);
        ASSERT_EQ(r.getRc(), 0) << narrow(r.getText()) << logs(instance);
        EXPECT_TRUE(kvztest::readFile(folder + "/tables/orders.dat") == data);
        EXPECT_EQ(kvztest::readFile(folder + "/tables/orders.idx"), "index\n");
    }
}

// Without QX4INSTANCE the service searches the instances (the database is in the second one
// listed); an empty QX4INSTANCE is used as it is, without a search. The database's backup is
// injected (the bridge's own calls are the real ones) and its calls logged with the instance seen.
TEST(DatabaseRoad, TheBackupsInstanceIsTheServicesOrTheSearchs) {
    struct Row {
        std::optional<std::string> qx4instance;
        std::string instance;
    };
    for (const Row& row : {Row{std::nullopt, "inst1"}, Row{"", ""}}) {
        SCOPED_TRACE(row.qx4instance ? "QX4INSTANCE empty" : "no QX4INSTANCE");
        Qx4Instance instance{1};
        fs::create_directories(instance.home() + "/inst0");
        std::ofstream(instance.home() + "/inst0/databases") << "OTHER OTHER 0 /tmp/none\n";
        ASSERT_EQ(instance.qx4({"create", "SAMPLE"}).code, 0);
        const std::string calls = instance.kestel().file("calls.log");
        startService(instance, row.qx4instance, {"QX4_FAULTS=log=" + calls + ";sqlubkp=stamp"});
        const auto b = backup(instance);
        EXPECT_EQ(b.getRc(), 0) << narrow(b.getText()) << logs(instance);
        EXPECT_EQ(b.getBackupKey(), u"20020221134501");
        EXPECT_EQ(narrow(b.getInstance()), row.instance);
        const auto seen = kvztest::lines(calls);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "sqlubkp SAMPLE repeat=0 instance=" + row.instance);
    }
}

// Two database backups and the configuration tool's requests at the same time on one service that
// runs the database in its own process. The service has no QX4INSTANCE: each backup's instance is
// found by the search and handed to the database for that request alone, and the database's
// session threads take it too (the stored objects are named after it). Built with
// KVZ_SANITIZE=thread, the service reports any data race it meets into its output.
TEST(DatabaseRoad, TwoBackupsAndAToolRequestRunAtTheSameTime) {
    Qx4Instance instance{1};
    startService(instance, std::nullopt);
    kvz::os::Registry(instance.kestel().file("registry.reg"))
        .setText(kestel::parametersKeyPath(), "toolpaths", instance.kestel().folder());
    const std::array<std::string, 2> aliases = {"SAMPLE", "SECOND"};
    for (const std::string& alias : aliases) {
        const auto created = instance.qx4({"create", alias});
        ASSERT_EQ(created.code, 0) << created.output;
        fs::create_directories(instance.dbFolder(alias) + "/tables");
        std::ofstream(instance.dbFolder(alias) + "/tables/data.dat", std::ios::binary)
            << std::string(256 * 1024, alias[1]);
    }

    std::array<KVZOR_BackupResultMessage, 2> results;
    std::array<std::string, 2> failures;
    std::atomic<int> finished{0};
    std::vector<std::thread> jobs;
    for (size_t i = 0; i < aliases.size(); ++i)
        jobs.emplace_back([&, i] {
            try {
                results[i] = backup(instance, aliases[i]);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
            ++finished;
        });
    // The tool asks for the server's archive classes until both backups have answered.
    std::vector<std::u16string> classes;
    try {
        kvztest::ToolConnection tool(instance.kestel().port());
        EXPECT_TRUE(kvztest::waitUntil([&] {
            Cfg_GetMCs_Message mcs;
            mcs.setUtlFileName(kvz::fromMultibyte(instance.kestel().profile()));
            mcs.setServerName(u"srv1");
            classes.push_back(tool.ask<Cfg_GetMCsResult_Message>(mcs).getMcsList());
            if (finished == 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the step between asks
            return false;
        }));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "configuration tool: " << e.what();
    }
    for (auto& job : jobs) job.join();

    const auto& store = instance.kestel().store();
    const std::string objects = store.admin({"list-objects", "--store", store.storeDir()});
    for (size_t i = 0; i < aliases.size(); ++i) {
        SCOPED_TRACE(aliases[i]);
        ASSERT_TRUE(failures[i].empty()) << failures[i] << logs(instance);
        EXPECT_EQ(results[i].getRc(), 0) << narrow(results[i].getText()) << logs(instance);
        EXPECT_EQ(results[i].getInstance(), u"inst1");
        const std::string stamp = narrow(results[i].getBackupKey());
        ASSERT_EQ(stamp.size(), 14u);
        EXPECT_NE(objects.find("inst1." + aliases[i] + ".NODE0000." + stamp + ".1"), std::string::npos)
            << objects;
    }
    ASSERT_FALSE(classes.empty());
    for (const std::u16string& list : classes) EXPECT_EQ(list, u"DEFAULT\nSAPMC\n");
    EXPECT_EQ(instance.kestel().output().find("ThreadSanitizer"), std::string::npos)
        << instance.kestel().output();
    EXPECT_EQ(instance.kestel().stop(), 0) << instance.kestel().output();
}

// Two database restores at the same time on one service that runs the database in its own
// process, each from its own backup. Built with KVZ_SANITIZE=thread, the service reports any data
// race it meets into its output.
TEST(DatabaseRoad, TwoRestoresRunAtTheSameTime) {
    Qx4Instance instance{1};
    startService(instance, "inst1");
    const std::array<std::string, 2> aliases = {"SAMPLE", "SECOND"};
    std::array<std::string, 2> data;
    std::array<std::u16string, 2> stamps;
    for (size_t i = 0; i < aliases.size(); ++i) {
        SCOPED_TRACE(aliases[i]);
        const auto created = instance.qx4({"create", aliases[i]});
        ASSERT_EQ(created.code, 0) << created.output;
        fs::create_directories(instance.dbFolder(aliases[i]) + "/tables");
        data[i] = std::string(300 * 1024 + 77 * i, static_cast<char>('a' + i));
        std::ofstream(instance.dbFolder(aliases[i]) + "/tables/data.dat", std::ios::binary) << data[i];
        const auto b = backup(instance, aliases[i]);
        ASSERT_EQ(b.getRc(), 0) << narrow(b.getText()) << logs(instance);
        stamps[i] = b.getBackupKey();
        std::ofstream(instance.dbFolder(aliases[i]) + "/tables/data.dat", std::ios::binary | std::ios::trunc)
            << "damaged";
    }

    std::array<KVZOR_RestoreResultMessage, 2> results;
    std::array<std::string, 2> failures;
    std::vector<std::thread> jobs;
    for (size_t i = 0; i < aliases.size(); ++i)
        jobs.emplace_back([&, i] {
            try {
                results[i] = restore(instance, stamps[i], 0, aliases[i]);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& job : jobs) job.join();
    for (size_t i = 0; i < aliases.size(); ++i) {
        SCOPED_TRACE(aliases[i]);
        ASSERT_TRUE(failures[i].empty()) << failures[i] << logs(instance);
        EXPECT_EQ(results[i].getRc(), 0) << narrow(results[i].getText()) << logs(instance);
        EXPECT_TRUE(kvztest::readFile(instance.dbFolder(aliases[i]) + "/tables/data.dat") == data[i]);
    }
    EXPECT_EQ(instance.kestel().output().find("ThreadSanitizer"), std::string::npos)
        << instance.kestel().output();
    EXPECT_EQ(instance.kestel().stop(), 0) << instance.kestel().output();
}

}  // namespace
