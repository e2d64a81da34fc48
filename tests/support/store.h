// Test support: a store of the embedded storage server in a temporary folder, made with vrqadm.
//
// The store has one server stanza in its own option file and nothing else; addNode and admin add
// what a test needs. vrqadm is found in KVZ_BIN_DIR, else beside the test program. The folder is
// removed with the object. Header only; the test program links platform_os.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "tests/support/temp-dir.h"

namespace kvztest {

class Store {
  public:
    // `vrqadm create` of server `server` with its option file `optionFileName` in the folder, and
    // the further create options given.
    explicit Store(const std::vector<std::string>& createOptions = {}, const std::string& server = "SRV1",
                   const std::string& optionFileName = "SRV1.opt")
        : tmp_("kvz-store"), storeDir_(tmp_.file("store")), optionFile_(tmp_.file(optionFileName)) {
        std::vector<std::string> create = {"create", "--store",   storeDir_,  "--server",
                                           server,   "--optfile", optionFile_};
        create.insert(create.end(), createOptions.begin(), createOptions.end());
        admin(create);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& folder() const { return tmp_.path(); }
    const std::string& storeDir() const { return storeDir_; }
    const std::string& optionFile() const { return optionFile_; }

    // A node with its password, passed through the password file `passwordFile` (in the folder),
    // which stays when `keepPasswordFile` is set and is removed otherwise.
    void addNode(const std::string& node, const std::string& password, const std::string& passwordFile = "pw",
                 bool keepPasswordFile = false) const {
        const std::string file = tmp_.file(passwordFile);
        std::ofstream(file) << password << "\n";
        admin({"add-node", "--store", storeDir_, "--node", node, "--password-file", file});
        if (!keepPasswordFile) std::filesystem::remove(file);
    }

    // Runs vrqadm with these arguments; its output (standard error joined), or runtime_error
    // with that output when it fails.
    std::string admin(const std::vector<std::string>& args) const {
        kvz::os::ProcessOptions options;
        options.argv.push_back(vrqadm());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        auto child = kvz::os::ChildProcess::start(options);
        std::string out = child.readAll();
        if (child.wait() != 0) throw std::runtime_error("vrqadm " + args.at(0) + " failed: " + out);
        return out;
    }

    // The folder of the built programs: KVZ_BIN_DIR, else the test program's own.
    static std::string binDir() {
        if (const char* d = std::getenv("KVZ_BIN_DIR"); d != nullptr && *d != '\0') return d;
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string(".") : self.parent_path().string();
    }
    static std::string vrqadm() { return binDir() + "/vrqadm"; }

  private:
    TempDir tmp_;
    std::string storeDir_;
    std::string optionFile_;
};

}  // namespace kvztest
