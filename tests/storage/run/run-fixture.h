// A temporary store with VLQI_CONFIG naming its option file, a log capture, the run's
// lists and helpers that store stubs and multiplexed data objects the way the send
// stage names them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/msg/file-part.h"
#include "framework/task/object-info.h"
#include "storage/run/run-lists.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/transaction.h"
#include "tests/storage/wrapper/log-capture.h"
#include "tests/storage/wrapper/temp-store.h"

// Sets up what a test of the storage run needs on both sides: a store to ask and a RunContext to
// fill. SetUp names the store's option file in the environment and wires the context to the
// fixture's lists and output vectors. A test then stores objects with storeStub and storeMux, each
// through a session and a committed transaction, may build its request with partsRequest, and runs
// the code under test on run_. Afterwards it reads found_, directly or through stubFiles, and
// error_, output_ and listing_.
class RunFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VLQI_CONFIG", store_.option_file().c_str(), 1);
        run_.file_list = &files_;
        run_.inquire_list = &found_;
        run_.inquire_set_list = &sets_;
        run_.caller_kind = kBackintCaller;
        run_.function = kFunctionInquire;
        run_.set_error = [this](int32_t flag) { error_ = flag; };
        run_.host_output = [this](const std::u16string& l) { output_.push_back(kvz::toMultibyte(l)); };
        run_.host_list_output = [this](const std::u16string& l) { listing_.push_back(kvz::toMultibyte(l)); };
    }
    void TearDown() override {
        unsetenv("VLQI_CONFIG");
        // SetUp does not set this variable; removing it here keeps a test that sets it from
        // affecting the next one in the process.
        unsetenv("V2RESTORE");
    }

    static ObjInfo::Bytes info31(int64_t size) {
        ObjInfo info;
        info.attributes.fl_size = size;
        return info.encode();
    }

    // One archive object per call, in a transaction of its own.
    void storeObject(const std::string& fs, const std::u16string& ll, const std::u16string& description,
                     const unsigned char* info, uint32_t info_length) {
        OKR_Vorn::Session s(store_.description());
        s.set_filespace(fs, "ZOLTV3", "rr");
        OKR_Vorn::Transaction t(s);
        {
            // The operation lives in this inner block, so its destructor has run before the
            // transaction is committed.
            OKR_Vorn::Object_Attributes attrs(dsStruct64_t{0, 10}, u"DEFAULT", info_length, info, false);
            OKR_Vorn::Archive_Operation op(t, description, OKR_Vorn::new_file_object_name(fs, u"", ll),
                                           attrs);
        }
        // A failed assertion returns from this helper alone; the calling test goes on with the
        // failure recorded.
        ASSERT_EQ(t.commit(), 0);
    }
    void storeStub(const std::u16string& file, const std::u16string& description, int64_t size = 5) {
        const auto bytes = info31(size);
        // The stored name carries the device prefix: /d/x becomes \\.\/d/x.
        storeObject("kvz", u"\\\\.\\" + file, description, bytes.data(), bytes.size());
    }
    void storeMux(const std::u16string& key, int index = 0) {
        const auto bytes = info31(0);
        // Key K with index 0 is stored as \K_0 under the description "K data".
        storeObject("kvzmux", u"\\" + key + u"_" + kvz::widen(std::to_string(index)), key + u" data",
                    bytes.data(), bytes.size());
    }

    // A request for the (file name, description) pairs, to the store's server and node.
    template <class Request>
    static Request partsRequest(const std::vector<std::pair<std::u16string, std::u16string>>& parts) {
        // Any message type with setParts, setServer, setNode and setPassword will do.
        Request m;
        std::vector<ZOLT_FilePart> list;
        for (const auto& [name, bid] : parts) {
            ZOLT_FilePart p;
            p.setFilename(name);
            p.setDescription(bid);
            list.push_back(p);
        }
        m.setParts(list);
        m.setServer(u"SRV1");
        m.setNode(u"NODE1");
        m.setPassword(TempStore::kPassword16);
        return m;
    }

    std::vector<std::string> stubFiles() const {
        std::vector<std::string> out;
        // The names come in the order of the inquired list, not in the order they were stored.
        for (const auto& e : found_.items()) out.push_back(kvz::toMultibyte(e.description->fileName()));
        return out;
    }

    TempStore store_;
    LogCapture log_{70};
    FileList files_;
    InquireList found_;
    InquireSetList sets_;
    RunContext run_;
    // Holds the flag of the latest set_error call, and 0 as long as there was none.
    int32_t error_ = 0;
    std::vector<std::string> output_;
    std::vector<std::string> listing_;
};
