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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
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
#include "service/handlers/reply-handlers.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"
#include "tests/support/temp-store.h"

namespace kvztest {

// A profile with one server of three sessions and both classes for both callers.
inline std::string serverProfile(const std::string& head = "MAX_SESSIONS 3\n", int sessions = 3) {
    return head + "SERVER srv1\n   VORNNODE node1\n   SESSIONS " + std::to_string(sessions) +
           "\n   BRBACKUPMGTCLASS default backonly\n   BRARCHIVEMGTCLASS default backonly\n";
}

// Frames without the parameter printout's lines (log messages 78 to 145).
inline std::vector<std::string> dialogue(const std::vector<LibraryPeer::Frame>& frames) {
    std::vector<std::string> out;
    for (const LibraryPeer::Frame& f : frames) {
        if (f.type == LogMessage::kType) {
            const int32_t number = LibraryPeer::decode<LogMessage>(f).getMsgId();
            if (number >= 78 && number <= 145) continue;
        }
        out.push_back(describeFrame(f));
    }
    return out;
}

// The first frame of class M; throws when there is none.
template <class M>
M first(const std::vector<LibraryPeer::Frame>& frames) {
    for (const LibraryPeer::Frame& f : frames)
        if (f.type == M::kType) return LibraryPeer::decode<M>(f);
    throw std::runtime_error("no message of type " + std::to_string(M::kType));
}

// The job start time of the tests: Tuesday 2026-12-15 12:00:07 UTC (backup id SAP___B412151200).
inline std::chrono::system_clock::time_point jobTime() {
    return std::chrono::system_clock::from_time_t(utcSeconds(2026, 12, 15, 12, 0, 7));
}

class JobFixture : public ::testing::Test {
  protected:
    JobFixture() { clock_.setWall(jobTime()); }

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

  public:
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

    ScopedUtc utc_;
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

// One job's parameter object on the service's end of a loopback pair, with the reply handlers
// registered with a dispatcher of its own; dispatch() handles one message the peer sent. The job
// is a BACKINT backup of BRBACKUP (NEW request) that a test changes as it needs, connected to a
// performance recorder, with servers and objects made by hand.
class DirectJob : public ::testing::Test {
  protected:
    DirectJob() { clock_.setWall(jobTime()); }

    void SetUp() override {
        dir_ = makeTempDir("kvz-direct");
        ASSERT_FALSE(dir_.empty());
        kestel::ServiceState& state = kestel::serviceState();
        state.toolsHost = "127.0.0.1";
        state.toolsGiven = true;
        state.setMonitorPort(norvista_.port());
        auto [peer, serviceEnd] = LibraryPeer::loopbackPair();
        peer_ = std::make_unique<LibraryPeer>(std::move(peer));
        para_ = std::make_unique<kestel::Para>(std::move(serviceEnd));
        kestel::Para& p = *para_;
        p.connected = 1;
        p.parameter.db = kestel::DB_BACKINT;
        p.parameter.bi_function = kestel::FUNCTION_BACKUP;
        p.parameter.bi_caller = kestel::CALLER_BRBACKUP;
        p.parameter.bi_request = kestel::REQUEST_NEW;
        p.parameter.max_sessions = 3;
        p.parameter.bid = u"SAP___B412151200";
        p.parameter.configfile = kvz::widen((dir_ / "initSID.zuq").string());
        p.start_time = std::chrono::system_clock::to_time_t(clock_.wallNow());
        dispatcher_ = std::make_unique<OKR_MessageDispatcher>();  // handlers of this job only
        kestel::registerReplyHandlers(*dispatcher_, p);
        ASSERT_EQ(p.init_perf_mon_socket(), 0);
    }
    void TearDown() override {
        para_.reset();
        dispatcher_.reset();
        kestel::ServiceState& state = kestel::serviceState();
        state.toolsHost.clear();
        state.toolsGiven = false;
        state.setMonitorPort(0);
        std::filesystem::remove_all(dir_);
    }

  public:
    // A server with its session limit and backup classes (available ones).
    kestel::Vornserver& server(const std::u16string& name, int32_t sessions,
                               const std::vector<std::u16string>& classes = {u"DEFAULT"}) {
        auto s = std::make_unique<kestel::Vornserver>(name);
        s->node = u"NODE1";
        s->session_limit = sessions;
        s->assigned_sessions = sessions;
        s->ok = 1;
        for (const auto& c : classes) {
            s->backup_classes.push_back(std::make_unique<kestel::Mgmtclass>(c));
            s->backup_classes.back()->available = 1;
        }
        para_->parameter.servers.push_back(std::move(s));
        para_->servers_ok = static_cast<int32_t>(para_->parameter.servers.size());
        return *para_->parameter.servers.back();
    }
    // Objects /data/o1 .. /data/oN waiting to be saved, of `size` bytes each.
    void waitingObjects(int count, double size = 100) {
        for (int i = 1; i <= count; ++i) {
            auto r = std::make_unique<kestel::Fileinfo>();
            r->setfilename(u"/data/o" + kvz::widen(std::to_string(i)));
            r->size = size;
            r->number = i;
            r->state = kestel::STATE_WAITING_BACKUP;
            para_->total_bytes += size;
            para_->backup_list.push_back(std::move(r));
        }
        para_->num_objects = static_cast<int32_t>(para_->backup_list.size());
    }
    int32_t countInState(int32_t state) const {
        return static_cast<int32_t>(std::count_if(para_->backup_list.begin(), para_->backup_list.end(),
                                                  [state](const auto& r) { return r->state == state; }));
    }

    // Sends the message to the service and dispatches it there.
    template <class M>
    int32_t deliver(M message) {
        peer_->send(message);
        return dispatcher_->dispatch(para_->portal.fd());
    }
    // What the service has sent since the last call.
    std::vector<std::string> sent(int quietMs = 200) { return dialogue(peer_->all(quietMs)); }

    std::filesystem::path dir_;
    ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    NorvistaRecorder norvista_;
    std::unique_ptr<LibraryPeer> peer_;
    std::unique_ptr<kestel::Para> para_;
    std::unique_ptr<OKR_MessageDispatcher> dispatcher_;
};

}  // namespace kvztest
