// A loopback connection whose service end is served by a dispatcher with every handler of the
// configuration tool, and a temporary registry whose toolpaths names the folder "allowed".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/msg/message-dispatcher.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"
#include "service/core/para.h"
#include "service/core/vornserver.h"
#include "service/handlers/config-tool-handlers.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

// Writes a configuration file at `path` holding `password` for `server`.
inline void storeServerPassword(const std::string& path, const std::u16string& server,
                                const std::u16string& password) {
    kestel::Para para(u"");
    para.parameter.configfile = kvz::fromMultibyte(path);
    para.parameter.servers.push_back(std::make_unique<kestel::Vornserver>(server));
    para.parameter.num_servers = 1;
    para.setVornPassword(server, password);
    ASSERT_EQ(para.savezuqfile(0), 0);
}

// Opens the writing end of a FIFO once when it is not destroyed within the hang guard, so that a
// reader blocked on the FIFO comes free: a test of a handler that must not wait on one ends either
// way.
class FifoRelease {
  public:
    explicit FifoRelease(std::string path)
        : path_(std::move(path)), thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (kvztest::waitUntil(wake_, lock, [this] { return done_; })) return;
              fired_ = true;
              const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
          }) {}
    ~FifoRelease() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// InitOk's body with texts where its ints belong.
class InitOkWithTexts : public OKR_TypedMessage<InitOkWithTexts, 1023> {
    std::u16string port_ = u"5000", interval_ = u"60";

  public:
    template <class V>
    void fields(V& v) {
        v(port_);
        v(interval_);
    }
};

class ConfigToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.path() + "/allowed";
        ::mkdir(root_.c_str(), 0755);
        outside_ = dir_.path() + "/outside";
        ::mkdir(outside_.c_str(), 0755);
        writeRegistry(root_);
        auto listener = kvz::os::Socket::listen("127.0.0.1", 0);
        client_ = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        server_ = listener.accept();
        using namespace kestel;
        dispatcher_.registerHandler(std::make_unique<Cfg_Search_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_InitOk_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_ReadDir_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_GetFile_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_PutFile_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_GetMCs_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_VORNinit_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_ExistsFile_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_GetDirList_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_GetDriveList_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_CheckHostName_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<Cfg_ExistsFileSize_MessageHandler>());
        dispatcher_.registerHandler(std::make_unique<SendInfo_MessageHandler>());
    }
    void TearDown() override {
        ::unsetenv("KVZ_REGISTRY");
        ::unsetenv("KVZ_PROC_ROOT");
        ::unsetenv("KVZ_SYS_ROOT");
    }

    void writeRegistry(const std::string& toolPaths, const std::string& allowedPeers = "") {
        const std::string path = dir_.path() + "/registry.reg";
        std::ofstream(path)
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
            << "\"toolpaths\"=\"" << toolPaths << "\"\n"
            << "\"allowedpeers\"=\"" << allowedPeers << "\"\n";
        ::setenv("KVZ_REGISTRY", path.c_str(), 1);
    }
    // Sends the request and lets the service side handle it: the dispatcher's result.
    int32_t handle(OKR_Message& request) {
        request.sendToSocket(client_.fd());
        OKR_MessageBlock block(u"message");
        block.readFromSocket(server_.fd());
        return dispatcher_.dispatchBlock(block, server_.fd());
    }
    template <class Answer>
    Answer receive() {
        OKR_MessageBlock block(u"message");
        block.readFromSocket(client_.fd());
        OKR_MessageBlock received(u"message");
        received.setReceivedText(block.getText());
        Answer answer;
        received.decodeMessage(answer);
        return answer;
    }
    // Handles the request, which must succeed, and reads its one answer.
    template <class Answer>
    Answer ask(OKR_Message& request) {
        EXPECT_EQ(handle(request), 0);
        return receive<Answer>();
    }
    // True when nothing waits to be read on the tool's end.
    bool nothingSent() { return !client_.waitReadable(0); }

    static void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::u16string wide(const std::string& path) { return kvz::fromMultibyte(path); }

    kvztest::TempDir dir_;
    std::string root_, outside_;
    kvz::os::Socket client_, server_;
    OKR_MessageDispatcher dispatcher_;
};
