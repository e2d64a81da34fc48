// A local user who may write inside a toolpaths folder swaps a sub-folder for a link to a folder
// outside while the configuration tool writes and reads files below it, against the real service:
// no write and no read ever reaches outside, and no temporary file is left on either side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/text/wide.h"
#include "platform/os/registry.h"
#include "service/core/service-settings.h"
#include "tests/support/kestel-process.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tool-peer.h"

namespace {

using namespace kestel;
namespace fs = std::filesystem;

TEST(ConfigToolSwap, AFolderSwappedForALinkLeadsNoRequestOutside) {
    kvztest::KestelProcess kestel;
    kestel.writeProfile();
    const std::string allowed = kestel.file("allowed");
    const std::string outside = kestel.file("outside");
    kvz::os::Registry(kestel.file("registry.reg")).setText(parametersKeyPath(), "toolpaths", allowed);
    kvztest::writeFile(allowed + "/sub/read.utl", "inside\n");
    kvztest::writeFile(outside + "/read.utl", "OUTSIDE\n");
    fs::create_directory_symlink(outside, allowed + "/link");
    kestel.start();

    // The swap: sub and link change places, atomically, over and over.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread racer([&] {
        const std::string a = allowed + "/sub", b = allowed + "/link";
        for (int i = 0; i < 2'000'000 && !stop; ++i) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });

    kvztest::ToolConnection c(kestel.port());
    // Requests during at most 30 s: the length of the race, not a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int written = 0, read = 0, outsideRead = 0;
    for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < deadline; ++i) {
        Cfg_PutFile_Message put;
        put.setFileName(kvz::fromMultibyte(allowed + "/sub/put-" + std::to_string(i % 50) + ".utl"));
        put.setContent(u"written\n");
        const int32_t rc = c.ask<Cfg_PutFileResult_Message>(put).getRc();
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        written += rc == 0;

        Cfg_GetFile_Message get;
        get.setFileName(kvz::fromMultibyte(allowed + "/sub/read.utl"));
        const auto content = c.ask<Cfg_GetFileResult_Message>(get).getContent();
        outsideRead += content == u"OUTSIDE\n";
        read += content == u"inside\n";
    }
    stop = true;
    racer.join();
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(written, 0);
    EXPECT_GT(read, 0);
    EXPECT_EQ(outsideRead, 0);

    // Outside holds its one file, unchanged; neither side keeps a temporary file.
    std::vector<std::string> outsideNames;
    for (const auto& e : fs::directory_iterator(outside)) outsideNames.push_back(e.path().filename());
    EXPECT_EQ(outsideNames, std::vector<std::string>{"read.utl"});
    EXPECT_EQ(kvztest::readFile(outside + "/read.utl"), "OUTSIDE\n");
    for (const auto& e : fs::recursive_directory_iterator(allowed))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    EXPECT_TRUE(kestel.running()) << kestel.output();
}

}  // namespace
