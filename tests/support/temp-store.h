// Test support: the store the storage tests share: server "SRV1" in its own option file, node
// NODE1 (and OLDNODE, whose password has expired), a default class DEFAULT and a backup-only class
// BACKONLY, at most three objects a transaction. Removed with its folder at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/wrapper/session-description.h"
#include "tests/support/store.h"

namespace kvztest {

class TempStore : public Store {
  public:
    static constexpr uint16_t kMaxObjectsPerTxn = 3;
    static constexpr const char* kPassword = "Pa55-word";
    static constexpr const char16_t* kPassword16 = u"Pa55-word";

    TempStore() : Store({"--max-txn-objects", std::to_string(kMaxObjectsPerTxn)}) {
        add_node("NODE1", kPassword);
        add_node("OLDNODE", kPassword);
        admin({"expire-password", "--store", store_dir(), "--node", "OLDNODE"});
        admin({"define-mc", "--store", store_dir(), "--name", "DEFAULT", "--default"});
        admin({"define-mc", "--store", store_dir(), "--name", "BACKONLY", "--no-archive"});
    }

    std::string store_dir() const { return storeDir(); }
    const std::string& option_file() const { return optionFile(); }
    std::u16string server() const { return u"SRV1"; }

    void add_node(const std::string& node, const std::string& password) { addNode(node, password); }

    // The description the system's callers build, for this store.
    OKR_Vorn::Session_Description description(const std::u16string& node = u"NODE1",
                                              const std::u16string& password = kPassword16,
                                              const std::u16string& server = u"SRV1",
                                              const std::u16string& owner = u"") const {
        return OKR_Vorn::Session_Description(node, owner, password, u"KVZ ORQ WIN32", widen(optionFile()),
                                             u"-se=" + server, server);
    }

    // The output of a vrqadm listing ("list-log", "list-objects", ...).
    std::string listing(const std::string& command) const { return admin({command, "--store", store_dir()}); }
    std::string activity_log() const { return listing("list-log"); }

  private:
    static std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
};

}  // namespace kvztest
