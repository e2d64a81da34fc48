// Test support for the log-file vendor interface: the real libkvzqx4.so loaded with dlopen, as the
// log-file management loads it, and file lists that own their texts and records.
//
// lfmLib() loads the library once per process (from KVZ_LIB_DIR, else "lib"). The first session
// open of the process fixes the front end's local log: a global test environment points
// QX4_DIAGPATH at a folder of this process first (lfmLogPath()).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blapi/okr.h"
#include "dbvendor/lfm-vendor.h"
#include "tests/support/temp-dir.h"

namespace lfmtest {

struct LfmLibrary {
    void* handle = nullptr;
    decltype(&LfmVndSessionOpen) open = nullptr;
    decltype(&LfmVndSessionClose) close = nullptr;
    decltype(&LfmVndGetMsg) getMsg = nullptr;
    decltype(&LfmVndArchive) archive = nullptr;
    decltype(&LfmVndRetrieve) retrieve = nullptr;
    decltype(&LfmVndDelete) remove = nullptr;
    decltype(&LfmVndQuerySingle) querySingle = nullptr;
    decltype(&LfmVndQueryOpen) queryOpen = nullptr;
    decltype(&LfmVndQueryNext) queryNext = nullptr;
    decltype(&LfmVndQueryClose) queryClose = nullptr;
    decltype(&LfmVndDoCommand) doCommand = nullptr;
    std::string error;

    LfmLibrary() {
        const char* dir = std::getenv("KVZ_LIB_DIR");
        const std::string path = std::string(dir ? dir : "lib") + "/libkvzqx4.so";
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = ::dlerror();
            return;
        }
        bind(open, "LfmVndSessionOpen");
        bind(close, "LfmVndSessionClose");
        bind(getMsg, "LfmVndGetMsg");
        bind(archive, "LfmVndArchive");
        bind(retrieve, "LfmVndRetrieve");
        bind(remove, "LfmVndDelete");
        bind(querySingle, "LfmVndQuerySingle");
        bind(queryOpen, "LfmVndQueryOpen");
        bind(queryNext, "LfmVndQueryNext");
        bind(queryClose, "LfmVndQueryClose");
        bind(doCommand, "LfmVndDoCommand");
    }

    template <class F>
    void bind(F& function, const char* name) {
        function = reinterpret_cast<F>(::dlsym(handle, name));
        if (!function) error += std::string(name) + " missing; ";
    }
    bool ok() const { return handle && error.empty(); }
};

inline LfmLibrary& lfmLib() {
    static LfmLibrary l;
    return l;
}

// The folder of this process's front-end log, kept until the process ends.
inline const std::string& lfmDiagDir() {
    static const std::string dir = kvztest::makeTempDir("lfm-diag").string();
    return dir;
}
inline std::string lfmLogPath() {
    return lfmDiagDir() + "/kvzqx4_log.archive";
}

// Points QX4_DIAGPATH at lfmDiagDir() before the first test, so that the first open of the process
// makes its log there.
struct LfmDiagEnvironment : ::testing::Environment {
    void SetUp() override { ::setenv("QX4_DIAGPATH", lfmDiagDir().c_str(), 1); }
    void TearDown() override {
        if (std::getenv("LFM_KEEP_DIAG")) return;  // left for a look at the log
        std::error_code ec;
        std::filesystem::remove_all(lfmDiagDir(), ec);
    }
};
inline const bool lfmDiagRegistered = (::testing::AddGlobalTestEnvironment(new LfmDiagEnvironment), true);

// Opens the session and returns its handle.
inline int lfmSession() {
    int session = -7;
    EXPECT_EQ(lfmLib().open("QX4", "QX4DB", "QX4", nullptr, 0, nullptr, &session), 0);
    return session;
}

// Properties: a pointer value (texts and records too), or a number.
inline LfmVndProperty property(const char* name, const void* pointer) {
    LfmVndProperty p{};
    p.name = const_cast<char*>(name);
    p.value.pointer = const_cast<void*>(pointer);
    return p;
}
inline LfmVndProperty numberProperty(const char* name, uint32_t number) {
    LfmVndProperty p{};
    p.name = const_cast<char*>(name);
    p.value.number = number;
    return p;
}

inline std::string message(int session, int id) {
    char text[1024];
    std::memset(text, 'x', sizeof text);
    lfmLib().getMsg(session, id, text);
    return std::string(text, ::strnlen(text, sizeof text));
}

// A file list that owns its records and their texts. Records are chained in the order added;
// number_given is the count unless set otherwise.
class FileList {
  public:
    FileList() { list_ = LfmVndFileList{}; }
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // A record for directory/name (a null directory when `noDirectory`), node "NODE1".
    LfmVndFileInfo& add(const std::string& directory, const std::string& name, double size = 0,
                        bool noDirectory = false) {
        LfmVndFileInfo& file = records_.emplace_back();
        file = LfmVndFileInfo{};
        file.directory = noDirectory ? nullptr : keep(directory);
        file.filename = keep(name);
        file.nodename = keep("NODE1");
        file.filesize = size;
        file.status[0] = file.status[1] = -9;
        rechain();
        return file;
    }
    LfmVndFileInfo& operator[](size_t i) { return records_.at(i); }
    size_t size() const { return records_.size(); }

    LfmVndFileList* get() { return &list_; }
    LfmVndFileList& list() { return list_; }
    // Counters set to a value that the call must clear.
    void dirtyCounters() {
        for (int32_t* pair : {list_.number_processed, list_.number_OK, list_.number_warnings})
            pair[0] = pair[1] = 77;
    }
    int processed() const { return list_.number_processed[0]; }
    int ok() const { return list_.number_OK[0]; }
    int warnings() const { return list_.number_warnings[0]; }
    bool secondWordsClear() const {
        return list_.number_processed[1] == 0 && list_.number_OK[1] == 0 && list_.number_warnings[1] == 0;
    }

  private:
    char* keep(const std::string& text) { return texts_.emplace_back(text).data(); }
    void rechain() {
        for (size_t i = 0; i < records_.size(); ++i)
            records_[i].next = i + 1 < records_.size() ? &records_[i + 1] : nullptr;
        list_.data = records_.empty() ? nullptr : &records_[0];
        list_.number_given = static_cast<int32_t>(records_.size());
    }

    LfmVndFileList list_;
    std::deque<LfmVndFileInfo> records_;
    std::deque<std::string> texts_;
};

}  // namespace lfmtest
