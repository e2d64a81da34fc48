// A temporary store of the embedded server, made with vrqadm: server "SRV1" in its own
// option file, node NODE1 (and OLDNODE, whose password has expired), a default class
// DEFAULT and a backup-only class BACKONLY. Removed with its folder at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "storage/wrapper/session-description.h"

class TempStore {
  public:
    static constexpr uint16_t kMaxObjectsPerTxn = 3;
    static constexpr const char* kPassword = "Pa55-word";
    static constexpr const char16_t* kPassword16 = u"Pa55-word";

    TempStore() {
        char pattern[] = "/tmp/kvz-storage-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        option_file_ = dir_ + "/SRV1.opt";
        admin({"create", "--store", dir_ + "/store", "--server", "SRV1", "--optfile", option_file_,
               "--max-txn-objects", std::to_string(kMaxObjectsPerTxn)});
        add_node("NODE1", kPassword);
        add_node("OLDNODE", kPassword);
        admin({"expire-password", "--store", store_dir(), "--node", "OLDNODE"});
        admin({"define-mc", "--store", store_dir(), "--name", "DEFAULT", "--default"});
        admin({"define-mc", "--store", store_dir(), "--name", "BACKONLY", "--no-archive"});
    }
    ~TempStore() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    std::string store_dir() const { return dir_ + "/store"; }
    const std::string& option_file() const { return option_file_; }
    std::u16string server() const { return u"SRV1"; }

    void add_node(const std::string& node, const std::string& password) {
        const std::string file = dir_ + "/pw";
        std::ofstream(file) << password << "\n";
        admin({"add-node", "--store", store_dir(), "--node", node, "--password-file", file});
        std::filesystem::remove(file);
    }

    // The description the system's callers build, for this store.
    OKR_Vorn::Session_Description description(const std::u16string& node = u"NODE1",
                                              const std::u16string& password = kPassword16,
                                              const std::u16string& server = u"SRV1",
                                              const std::u16string& owner = u"") const {
        return OKR_Vorn::Session_Description(node, owner, password, u"KVZ ORQ WIN32", widen(option_file_),
                                             u"-se=" + server, server);
    }

    // The output of a vrqadm listing ("list-log", "list-objects", ...).
    std::string listing(const std::string& command) const { return admin({command, "--store", store_dir()}); }
    std::string activity_log() const { return listing("list-log"); }

    std::string admin(const std::vector<std::string>& args) const {
        kvz::os::ProcessOptions options;
        options.argv.push_back(tool());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        auto child = kvz::os::ChildProcess::start(options);
        std::string out = child.readAll();
        const int rc = child.wait();
        if (rc != 0) throw std::runtime_error("vrqadm " + args.at(0) + " failed: " + out);
        return out;
    }

  private:
    static std::string tool() {
        const char* bin = std::getenv("KVZ_BIN_DIR");
        return std::string(bin ? bin : ".") + "/vrqadm";
    }
    static std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    std::string dir_;
    std::string option_file_;
};
