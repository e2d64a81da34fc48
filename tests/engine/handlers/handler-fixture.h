// The request handlers' tests: the real controller with the library's handlers, driven over
// loopback by a scripted service peer, its loop run on a thread of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/handlers/install-handlers.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/task/object-info.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/object-name.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/transaction.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-store.h"
#include "tests/support/wait.h"

namespace handlertest {

using Peer = kvztest::ServicePeer;

inline StopMessage stop(int32_t code = 0) {
    StopMessage m;
    m.setCode(code);
    return m;
}

inline ZOLT_FilePart filePart(const std::u16string& name, const std::u16string& bid, double size = 0) {
    ZOLT_FilePart p;
    p.setFilename(name);
    p.setDescription(bid);
    p.setSize(size);
    return p;
}

// The frames of one type among those the peer read.
inline std::vector<kvztest::PeerFrame> framesOf(const std::vector<kvztest::PeerFrame>& frames, int32_t type) {
    std::vector<kvztest::PeerFrame> out;
    for (const auto& f : frames)
        if (f.type == type) out.push_back(f);
    return out;
}

// The texts of the ErrorMessages, each with its count.
inline std::multiset<std::string> errorTexts(const std::vector<kvztest::PeerFrame>& frames) {
    std::multiset<std::string> out;
    for (const auto& f : framesOf(frames, ErrorMessage::kType))
        out.insert(kvz::narrow(kvztest::decodeFrame<ErrorMessage>(f).getText()));
    return out;
}

// Types of the frames, progress and trace frames left out.
inline std::vector<int32_t> replyTypes(const std::vector<kvztest::PeerFrame>& frames) {
    std::vector<int32_t> out;
    for (const auto& f : frames)
        if (f.type != ProgressMessage::kType && f.type != TraceMessage::kType && f.type != InfoMessage::kType)
            out.push_back(f.type);
    return out;
}

// The host's output lines (entry 0 of the recording table).
struct HostLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static HostLines& instance() {
        static HostLines h;
        return h;
    }
    bool holds(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};
inline void recordHostLine(const char* text) {
    std::lock_guard lock(HostLines::instance().mutex);
    HostLines::instance().lines.push_back(text ? text : "");
}
inline const ZOLT_HostCallback kRecordingHost[] = {{3, reinterpret_cast<void (*)()>(&recordHostLine)},
                                                   {0, nullptr}};

class HandlerTest : public ctrltest::ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        rows_ = kvz::handlers::requestHandlerRows();
        std::lock_guard lock(HostLines::instance().mutex);
        HostLines::instance().lines.clear();
    }
    void TearDown() override {
        ControlTest::TearDown();
        unsetenv("VLQI_CONFIG");
    }

    // Runs the request loop until the service's Stop (or a failure); its result within 30 s.
    std::optional<int> runLoop(ZOLT_Control& ctrl) {
        auto result = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
        if (result.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
            ::shutdown(ctrl.portal.fd(), SHUT_RDWR);
            result.wait();
            return std::nullopt;
        }
        return result.get();
    }
    // Ends the controller (its connection with it) and returns what the peer read.
    std::vector<kvztest::PeerFrame> finish() {
        ctrl_.reset();
        EXPECT_TRUE(peer_->finish()) << (peer_->failures().empty() ? "" : peer_->failures().front());
        return peer_->received();
    }
    // Plays `requests` then Stop against a library run of function `function`, and collects.
    ZOLT_Control& playLibrary(int32_t function, std::vector<Peer::Step> requests) {
        requests.push_back(Peer::send(stop()));
        requests.push_back(Peer::collect());
        startPeer(std::move(requests));
        ZOLT_Control& ctrl = library(6);
        ctrl.stat_info.type = function;
        return ctrl;
    }
    void useStore() {
        store_ = std::make_unique<kvztest::TempStore>();
        const std::string config = std::filesystem::path(store_->option_file()).parent_path() / "client.opt";
        setenv("VLQI_CONFIG", config.c_str(), 1);
    }

    // One archive object in a transaction of its own, named as the storage stage names it.
    void storeObject(const std::string& fs, const std::u16string& ll, const std::u16string& description,
                     const ObjInfo& info) {
        const auto bytes = info.encode();
        OKR_Vorn::Session s(store_->description());
        s.set_filespace(fs, "ZOLTV3", "rr");
        OKR_Vorn::Transaction t(s);
        {
            OKR_Vorn::Object_Attributes attrs(dsStruct64_t{0, 10}, u"DEFAULT", bytes.size(), bytes.data(),
                                              false);
            OKR_Vorn::Archive_Operation op(t, description, OKR_Vorn::new_file_object_name(fs, u"", ll),
                                           attrs);
        }
        ASSERT_EQ(t.commit(), 0);
    }
    // A file's stub ("\\.\" + file) with its object info.
    void storeStub(const std::u16string& file, const std::u16string& description, int64_t size = 5,
                   int32_t muxIndex = 0, int32_t multiplex = 1, int32_t compress = 0) {
        ObjInfo info;
        info.attributes.fl_size = size;
        info.imuxIndex = muxIndex;
        info.iNumMultiplex = multiplex;
        info.iRlCompression = compress;
        storeObject("kvz", u"\\\\.\\" + file, description, info);
    }
    // The multiplexed data object of the backup id's first 16 characters and index.
    void storeMux(const std::u16string& description, int32_t index = 0) {
        storeObject("kvzmux", u"\\" + description.substr(0, 16) + u"_" + kvz::widen(std::to_string(index)),
                    description, ObjInfo());
    }
    InquireMessage inquire(std::vector<ZOLT_FilePart> parts, const std::u16string& server = u"SRV1") {
        InquireMessage m;
        m.setParts(std::move(parts));
        m.setServer(server);
        m.setNode(u"NODE1");
        m.setPassword(kvztest::TempStore::kPassword16);
        m.setIdx(-1);
        return m;
    }
    // The file names and backup ids of the InquiredMessages, in order.
    static std::vector<std::string> inquired(const std::vector<kvztest::PeerFrame>& frames) {
        std::vector<std::string> out;
        for (const auto& f : framesOf(frames, InquiredMessage::kType)) {
            const auto m = kvztest::decodeFrame<InquiredMessage>(f);
            out.push_back(kvz::narrow(m.getFilename()) + " " + kvz::narrow(m.getBackupId()));
        }
        return out;
    }
    std::vector<std::string> notFound() const {
        std::vector<std::string> out;
        for (const auto& e : ctrl_->notfound_list->items())
            out.push_back(kvz::narrow(e->filename) + " " + kvz::narrow(e->description));
        return out;
    }

    std::unique_ptr<kvztest::TempStore> store_;
};

}  // namespace handlertest
