// Test support of the job-dialogue tests: a job folder (profile, configuration file, input list,
// objects), a store of the embedded storage server with server SRV1 (node NODE1, classes DEFAULT
// and BACKONLY), a performance recorder standing in for Norvista, and the service's job loop with
// the real job set-up (InitMessageHandler first) on a loopback listener. A library peer connects
// and plays the job. Header only; one test uses a fixture at a time (it sets the process's TMP
// and tools host).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/config-file.h"
#include "service/core/job-control.h"
#include "service/core/job-setup.h"
#include "service/core/para.h"
#include "service/core/service-state.h"
#include "service/handlers/init-message-handler.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/temp-dir.h"
#include "tests/support/temp-store.h"

namespace kvztest {

// A profile with one server of three sessions and both classes for both callers.
inline std::string serverProfile(const std::string& head = "MAX_SESSIONS 3\n", int sessions = 3) {
    return head + "SERVER srv1\n   VORNNODE node1\n   SESSIONS " + std::to_string(sessions) +
           "\n   BRBACKUPMGTCLASS default backonly\n   BRARCHIVEMGTCLASS default backonly\n";
}

class JobFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = makeTempDir("kvz-job");
        ASSERT_FALSE(dir_.empty());
        if (const char* tmp = std::getenv("TMP")) oldTmp_ = tmp, hadTmp_ = true;
        ::setenv("TMP", dir_.c_str(), 1);
        kestel::ServiceState& state = kestel::serviceState();
        state.toolsHost = "127.0.0.1";
        state.toolsGiven = true;
        state.setMonitorPort(norvista_.port());

        setup_.setParaFactory([this](int32_t jobNumber, kvz::os::Socket& connection) {
            const int fd = ::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw kvz::os::SocketError("dup", errno);
            auto para = std::make_shared<kestel::Para>(kvz::os::Socket(fd));
            para->job_no = jobNumber;
            para->messageSink = [this](const kestel::ParaMessage& m) {
                std::lock_guard<std::mutex> lock(messagesLock_);
                messages_.push_back(m.id);
            };
            return para;
        });
        setup_.addHandler([](kestel::JobContext& job) -> std::unique_ptr<OKR_MessageHandler> {
            return std::make_unique<kestel::InitMessageHandler>(kestel::InitMessageHandler::kType, *job.para,
                                                                job.dispatcher);
        });
        control_ = std::make_unique<kestel::JobControl>(setup_, kestel::JobControl::Limits{4, 20000});
        writeProfile(serverProfile());
        writeConfigFile({{"SRV1", TempStore::kPassword}});
    }
    void TearDown() override {
        control_.reset();  // joins the job threads
        kestel::ServiceState& state = kestel::serviceState();
        state.toolsHost.clear();
        state.toolsGiven = false;
        state.setMonitorPort(0);
        if (hadTmp_)
            ::setenv("TMP", oldTmp_.c_str(), 1);
        else
            ::unsetenv("TMP");
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::u16string wpath(const std::string& name) const { return kvz::widen(path(name)); }

    void writeProfile(const std::string& text) { writeFile(path("initSID.utl"), text); }
    // The configuration file with these servers' passwords.
    void writeConfigFile(const std::vector<std::pair<std::string, std::string>>& passwords) {
        kestel::ZuqContents contents;
        for (const auto& [server, password] : passwords)
            contents.records.push_back({server, kvz::scramblePassword(password, kvz::kDefaultScrambleKey)});
        std::string bytes;
        ASSERT_TRUE(kestel::encodeZuq(contents, bytes));
        writeFile(path("initSID.zuq"), bytes);
        ::chmod(path("initSID.zuq").c_str(), 0600);
    }
    // Objects data/f1 .. data/fN of the sizes given, listed in the input list in.lst.
    void objects(const std::vector<size_t>& sizes) {
        std::string list;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = path("data/f" + std::to_string(i + 1));
            writeFile(name, std::string(sizes[i], 'x'));
            list += name + "\n";
        }
        writeFile(path("in.lst"), list);
    }

    // A job of this folder: profile, input list, the store's option files, working folder.
    JobRequest job(const std::u16string& function = u"backup") const {
        JobRequest r;
        r.function = function;
        r.profile = wpath("initSID.utl");
        r.inFile = wpath("in.lst");
        r.workingDir = kvz::widen(dir_.string());
        r.vlqiConfig =
            kvz::widen((std::filesystem::path(store_.option_file()).parent_path() / "dsm.opt").string());
        r.description = u"job description";
        return r;
    }

    // A library peer on a new job connection of the service (job number `number`).
    LibraryPeer connect(int32_t number = 1) {
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        LibraryPeer peer = LibraryPeer::connect(listener.localAddress().port());
        control_->enqueue(listener.accept(), number);
        return peer;
    }

    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    TempStore store_;
    NorvistaRecorder norvista_;
    std::filesystem::path dir_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    kestel::JobSetup setup_;
    std::unique_ptr<kestel::JobControl> control_;
    // Ids of the jobs' reported messages, in order.
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(messagesLock_);
        return messages_;
    }

    std::mutex messagesLock_;
    std::vector<std::string> messages_;
};

}  // namespace kvztest
