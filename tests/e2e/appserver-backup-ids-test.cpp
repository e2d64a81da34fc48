// The application-server client's file backups against the real service, datamover and store,
// across a restart of the service: a burst of backups takes ids ahead of the clock, and a backup
// after the restart gets none of them, so every restore by id brings back its own files only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "service/handlers/appserver-handlers.h"
#include "tests/e2e/datamover-run.h"
#include "tests/support/appserver-client.h"
#include "tests/support/kestel-process.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kestel::KVZOR_BackupMessage;
using kestel::KVZOR_BackupResultMessage;
using kestel::KVZOR_RestoreMessage;
using kestel::KVZOR_RestoreResultMessage;

// A service that is an application-server host: its folder (ImagePath) holds initORQ.utl, the
// registry names the application server's root with its admin.config, datamover is on PATH, and the
// node's password is in the configuration file.
class AppServerBackupIds : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (kvztest::KestelProcess::program("") + ":" + savedPath_).c_str(), 1);
        kestel_.writeProfile();
        fs::create_directories(kestel_.file("svc"));
        fs::copy_file(kestel_.profile(), kestel_.file("svc/initORQ.utl"));
        kvztest::writeFile(kestel_.file("as/bin/admin.config"), "admin settings\n");
        std::ofstream(kestel_.file("registry.reg"))
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]\n"
            << "\"ImagePath\"=\"" << kestel_.file("svc/kestel") << "\"\n"
            << "[HKEY_LOCAL_MACHINE\\" << kestel::kAppServerKey << "]\n"
            << "\"APPSERVER_ROOT\"=\"" << kestel_.file("as") << "\"\n";
        kestel_.start();
        std::ofstream(kestel_.file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        DatamoverCall call;
        call.input = kestel_.file("pw");
        const kvztest::ProgramResult signOn = runDatamover(kestel_, {"-f", "password"}, call);
        ASSERT_LE(signOn.code, 1) << signOn.out << signOn.err;
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    std::string file(int backup) const {
        return kestel_.file("data/b" + std::to_string(backup) + "/file.txt");
    }
    static std::string bytes(int backup) {
        return "backup " + std::to_string(backup) + std::string(50 * backup, 'x');
    }

    // Backs up the folder of `backup`'s file; its id.
    std::string backUp(int backup) {
        kvztest::writeFile(file(backup), bytes(backup));
        KVZOR_BackupMessage request;
        request.append(kvz::fromMultibyte(fs::path(file(backup)).parent_path().string()));
        kvztest::AppServerClient client(kestel_.port());
        const auto answer = client.ask<KVZOR_BackupResultMessage>(request);
        // 1 at most: the service warns that it reaches no performance monitor.
        EXPECT_LE(answer.getRc(), 1) << kvz::toMultibyte(answer.getText()) << kestel_.output();
        return kvz::toMultibyte(answer.getBackupKey());
    }
    KVZOR_RestoreResultMessage restore(const std::string& id) {
        KVZOR_RestoreMessage request;
        request.setFiles(kvz::fromMultibyte(id));
        kvztest::AppServerClient client(kestel_.port());
        return client.ask<KVZOR_RestoreResultMessage>(request);
    }

    kvztest::KestelProcess kestel_;
    std::string savedPath_;
};

TEST_F(AppServerBackupIds, ABackupAfterARestartGetsNoIdOfTheBurstBeforeIt) {
    constexpr int kBurst = 3;
    std::vector<std::string> ids;
    for (int i = 0; i < kBurst; ++i) ids.push_back(backUp(i));
    ASSERT_TRUE(kestel_.stop().has_value());
    kestel_.start();
    ids.push_back(backUp(kBurst));
    for (const std::string& id : ids) ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << ::testing::PrintToString(ids);

    // Newer bytes everywhere; each restore brings back its own backup's file and leaves the others.
    for (size_t i = 0; i < ids.size(); ++i) kvztest::writeFile(file(static_cast<int>(i)), "changed later");
    std::set<size_t> restored;
    for (const size_t r : {ids.size() - 1, size_t{0}}) {
        SCOPED_TRACE(ids[r]);
        const auto answer = restore(ids[r]);
        EXPECT_LE(answer.getRc(), 1) << kvz::toMultibyte(answer.getText());
        restored.insert(r);
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(kvztest::readFile(file(static_cast<int>(i))),
                      restored.count(i) ? bytes(static_cast<int>(i)) : "changed later")
                << i;
    }
}

}  // namespace
}  // namespace e2e
