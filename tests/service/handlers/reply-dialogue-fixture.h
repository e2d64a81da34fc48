// Test support of this folder: one job set up as its opening leaves it (profile, configuration
// file and input list in a temporary folder, the servers checked against a store of the
// embedded server, the reply handlers registered), the library's end a scripted peer on a
// loopback pair and Norvista a recorder. Replies are dispatched to the job's handlers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/message-dispatcher.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/config-file.h"
#include "service/core/para-setup.h"
#include "service/core/para.h"
#include "service/core/profile-parse.h"
#include "service/core/service-state.h"
#include "service/core/vornserver.h"
#include "service/handlers/reply-handlers.h"
#include "storage/run/backup-id.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"
#include "tests/support/temp-store.h"

namespace replytest {

namespace fs = std::filesystem;
using kestel::Fileinfo;
using kestel::Para;
using kvztest::LibraryPeer;

inline const std::string P = okr_message_prefix();

// What the caller's InitMessage names.
struct Caller {
    std::u16string function = u"backup";
    std::u16string caller = u"BRBACKUP";
    std::u16string backup = u"FULL";
    std::u16string request = u"NEW";
    std::u16string db = u"BACKINT";
};

// One storage server of the profile; every one is a stanza of the same store, signed on to as
// node NODE1.
struct ServerSpec {
    std::string name;
    int32_t sessions = 2;
    std::string backupClasses = "default";
    std::string node = "node1";
};

class JobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        storeDir_ = fs::path(store().option_file()).parent_path();  // before TMP names the job's folder
        dir_ = kvztest::makeTempDir("kvz-job");
        ASSERT_FALSE(dir_.empty());
        if (!savedTmp_) {
            if (const char* tmp = std::getenv("TMP")) oldTmp_ = tmp, hadTmp_ = true;
            savedTmp_ = true;
        }
        setenv("TMP", dir_.c_str(), 1);
        kestel::serviceState().toolsHost = "127.0.0.1";
        kestel::serviceState().toolsGiven = true;
        kestel::serviceState().setMonitorPort(recorder_.port());
        // A Tuesday noon: every server takes backups.
        clock_.setWall(std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 12, 15, 12, 0, 0)));
    }
    void TearDown() override {
        dispatcher_.reset();
        para_.reset();
        peer_.reset();
        messages_.clear();
        kestel::serviceState().toolsHost.clear();
        kestel::serviceState().toolsGiven = false;
        kestel::serviceState().setMonitorPort(0);
        if (hadTmp_)
            setenv("TMP", oldTmp_.c_str(), 1);
        else
            unsetenv("TMP");
        savedTmp_ = false;
        fs::remove_all(dir_);
    }
    // A new job in a new folder, for the next row of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // The profile's lines before the servers, and the servers. The profile takes the statements
    // of one server only: open() enters the further ones the same way.
    std::string profile(const std::string& head, const std::vector<ServerSpec>& servers) {
        std::string text = head;
        extraServers_.clear();
        for (const ServerSpec& s : servers) {
            std::ofstream(storeDir_ / (s.name + ".opt"))
                << "SERVERNAME " << s.name << "\nSTOREDIR " << store().store_dir() << "\n";
            if (&s != &servers.front()) {
                extraServers_.push_back(s);
                continue;
            }
            text += "SERVER " + s.name + "\n   VORNNODE " + s.node + "\n   SESSIONS " +
                    std::to_string(s.sessions) + "\n   BRBACKUPMGTCLASS " + s.backupClasses +
                    "\n   BRARCHIVEMGTCLASS default\n";
        }
        return text;
    }

    // The configuration file: the version counter and each server's password.
    void configFile(int32_t version, const std::vector<std::pair<std::string, std::string>>& passwords) {
        kestel::ZuqContents contents;
        contents.version = version;
        for (const auto& [server, password] : passwords)
            contents.records.push_back({server, kvz::scramblePassword(password, kvz::kDefaultScrambleKey)});
        std::string bytes;
        ASSERT_TRUE(kestel::encodeZuq(contents, bytes));
        std::ofstream(zuqPath(), std::ios::binary) << bytes;
        ::chmod(zuqPath().c_str(), 0600);
    }
    fs::path zuqPath() const { return dir_ / "initSID.zuq"; }

    // The job as its opening leaves it, up to the input list: profile read, servers checked,
    // the set-up checks passed, tracing into dir_/trace.txt at `verbosity`.
    void open(const Caller& c, const std::string& profileText, int32_t verbosity = 50) {
        const fs::path path = dir_ / "initSID.utl";
        std::ofstream(path) << profileText;
        if (!fs::exists(zuqPath())) configFile(0, {});
        auto [peer, serviceEnd] = LibraryPeer::loopbackPair();
        peer_ = std::make_unique<LibraryPeer>(std::move(peer));
        para_ = std::make_unique<Para>(std::move(serviceEnd));
        Para& p = *para_;
        p.messageSink = [this](const kestel::ParaMessage& m) {
            messages_.push_back(m.id);
            texts_.push_back(kvz::narrow(m.text));
        };
        p.set_db(c.db);
        p.set_bi_function(c.function);
        p.set_bi_caller(c.caller);
        p.set_bi_backup(c.backup);
        p.set_bi_request(c.request);
        p.vlqi_config = kvz::widen((storeDir_ / "dsm.opt").string());
        p.workdir = kvz::widen(dir_.string());
        p.init_int1 = static_cast<int32_t>(::getuid());
        {
            std::lock_guard<std::mutex> lock(kestel::parserLock());
            ASSERT_EQ(p.parse(kvz::widen(path.string())), 0) << ::testing::PrintToString(messages_);
        }
        for (const ServerSpec& s : extraServers_) {
            auto entry = std::make_unique<kestel::Vornserver>(std::string_view(s.name));
            entry->node = kestel::upperName(kvz::widen(s.node));
            entry->session_limit = s.sessions;
            entry->backup_classes.push_back(std::make_unique<kestel::Mgmtclass>(std::string_view("DEFAULT")));
            entry->archive_classes.push_back(
                std::make_unique<kestel::Mgmtclass>(std::string_view("DEFAULT")));
            p.parameter.servers.push_back(std::move(entry));
        }
        p.parameter.num_servers = static_cast<int32_t>(p.parameter.servers.size());
        if (!extraServers_.empty()) {
            ASSERT_EQ(p.loadzuqfile(), 0);
        }
        if (p.parameter.bi_function != kestel::FUNCTION_PASSWORD) {  // a password job checks nothing
            {
                std::lock_guard<std::mutex> lock(kestel::jobInitLock());
                ASSERT_EQ(p.vorn_init(), 0);
            }
            ASSERT_EQ(p.check_setup(), 0) << ::testing::PrintToString(texts_);
            ASSERT_GT(p.servers_ok, 0);
        }
        ASSERT_TRUE(p.joinJob(static_cast<int32_t>(++runKeys()) + 720000) == false);
        p.parameter.bid = kestel::GetNewBID(p.getBackupIdPrefix());
        p.connected = 1;
        p.start_time = std::chrono::system_clock::to_time_t(clock_.wallNow());
        ASSERT_TRUE(p.trace_file.open(tracePath().string(), false));
        p.log->attach(tracePath().string(), p.trace_file);
        p.log->setVerbosity(verbosity);
        dispatcher_ = std::make_unique<OKR_MessageDispatcher>();
        kestel::registerReplyHandlers(*dispatcher_, p);
        ASSERT_EQ(p.init_perf_mon_socket(), 0);
        ++perfConnections_;
    }

    // A file of `bytes` bytes in the folder; its full name.
    std::string dataFile(const std::string& name, size_t bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << std::string(bytes, 'x');
        return path.string();
    }
    // An input list of these lines.
    std::u16string inputList(const std::vector<std::string>& lines) {
        const fs::path path = dir_ / "input.lst";
        std::ofstream out(path);
        for (const std::string& l : lines) out << l << "\n";
        return kvz::widen(path.string());
    }

    // A library reply, dispatched on the service's side.
    void reply(OKR_Message& message) {
        peer_->send(message);
        ASSERT_EQ(dispatcher_->dispatch(para_->portal.fd()), 0);
    }
    template <class M>
    void replyIdx(int32_t index) {
        M m;
        m.setIdx(index);
        reply(m);
    }

    // The frames that come until the line is quiet; the summary line (its rates depend on the
    // clock) as "summary".
    std::vector<std::string> frames(int quietMs = 100) {
        std::vector<std::string> out = kvztest::describeFrames(peer_->all(quietMs));
        for (std::string& f : out) {
            if (f.starts_with("log 161 " + P + "1215I: Average transmission rate was ")) f = "summary";
        }
        return out;
    }

    // What the job's performance connection (the newest) has delivered: the handlers have sent
    // their records before this is asked, so everything that reached the recorder.
    std::string norvista() {
        if (perfConnections_ == 0) return {};
        const size_t last = perfConnections_ - 1;
        EXPECT_TRUE(recorder_.waitDrained(last));
        return recorder_.received(last);
    }
    fs::path tracePath() const { return dir_ / "trace.txt"; }
    std::string trace() const {
        std::ifstream in(tracePath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The store every job of the program uses (made once; its folder goes at exit), with a
    // second node NODE2.
    static kvztest::TempStore& store() {
        static const std::unique_ptr<kvztest::TempStore> shared = [] {
            auto made = std::make_unique<kvztest::TempStore>();
            made->add_node("NODE2", kvztest::TempStore::kPassword);
            return made;
        }();
        return *shared;
    }
    static int& runKeys() {
        static int n = 0;
        return n;
    }

    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    kvztest::NorvistaRecorder recorder_;
    size_t perfConnections_ = 0;  // made by the jobs of this case
    fs::path dir_;
    fs::path storeDir_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    bool savedTmp_ = false;
    std::unique_ptr<LibraryPeer> peer_;
    std::unique_ptr<Para> para_;
    std::unique_ptr<OKR_MessageDispatcher> dispatcher_;
    std::vector<std::string> messages_;
    std::vector<std::string> texts_;
    std::vector<ServerSpec> extraServers_;
};

}  // namespace replytest
