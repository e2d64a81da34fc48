// Test support of the storage-API tests: child programs, helpers over the C API, and the shared
// store (tests/support/store.h) holding one server stanza and one node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace vrqtest {

using kvztest::TempDir;

struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell), feeding `input` on its
// standard input; extraEnv entries ("NAME=value") are added to ours.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& extraEnv = {});

// A started child whose standard output is read line by line.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Next line of its output (without the newline); empty at end of output.
    std::string readLine();
    void kill(int signal);
    // Waits for it; exit code or 128 + signal.
    int wait();

  private:
    int pid_ = -1;
    int outFd_ = -1;
    std::string buffer_;
};

std::string binDir();  // KVZ_BIN_DIR, else the test program's folder
std::string vrqadm();
std::string childProgram();

using kvztest::readFile;
using kvztest::writeFile;
// Regular files below a folder, recursively.
std::vector<std::string> filesBelow(const std::string& dir);

// A store in a temporary folder: server SRV1 in srv1.opt, node NODE1 with password "secret-1"
// (its password file stays for further nodes).
struct StoreFixture : kvztest::Store {
    StoreFixture(const std::vector<std::string>& createOptions = {});
    std::string storeDir, optFile, passwordFile;
    static constexpr const char* kServer = "SRV1";
    static constexpr const char* kNode = "NODE1";
    static constexpr const char* kPassword = "secret-1";

    // Signs on; fails the test on a non-zero code.
    uint32_t signOn() const;
    int16_t signOn(const char* node, const char* password, const char* options, uint32_t& handle) const;
    void adm(const std::vector<std::string>& args) const;  // vrqadm with --store appended
};

// Helpers over the C API.
vlqObjName objName(const std::string& fs, const std::string& hl, const std::string& ll);
int16_t registerFs(uint32_t h, const std::string& name);
// Sends one archive object in the open transaction; returns the first non-zero code.
int16_t sendArchive(uint32_t h, const vlqObjName& name, const std::string& descr, const std::string& data,
                    const std::string& objInfo = {}, uint32_t piece = 65536, const char* mc = nullptr);

struct Found {
    uint64_t id;
    std::string fs, hl, ll, descr, mc, objInfo;
    uint64_t sizeEstimate;
    vlqDate insDate, expDate;
};
// Runs an archive query; rc is the code that ended it (121 or 2, or an error).
std::vector<Found> queryArchive(uint32_t h, const std::string& fs, const std::string& hl,
                                const std::string& ll, const char* descr, int16_t* rc = nullptr);
// Reads one archive object in pieces of `piece` bytes.
std::string readArchive(uint32_t h, uint64_t id, uint32_t piece, int16_t* rc = nullptr);
std::string randomBytes(size_t n, unsigned seed);

}  // namespace vrqtest
