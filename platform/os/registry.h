// The registry file: one text file in the registry export format (registry-data.h).
//
// The path comes from KVZ_REGISTRY, else /etc/kvz/registry.reg; a missing file is an empty
// registry. Reads see one complete version of the file. Every change is a read-modify-write under
// an exclusive flock on "<path>.lock", written to a temporary file in the same directory and
// renamed over the file, so concurrent writers in any processes lose nothing and a crash leaves the
// old or the new file, never a mix. Any thread may use a Registry; failures throw OsError and leave
// the file as it was.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/registry-data.h"

namespace kvz::os {

class Registry {
  public:
    explicit Registry(std::string path);
    // The registry named by KVZ_REGISTRY, else the default path.
    static Registry standard(Env& env = Env::standard());
    static std::string defaultPath(Env& env = Env::standard());

    const std::string& path() const { return path_; }

    // The whole registry as it is now; throws OsError for an unreadable or malformed file.
    RegistryData load() const;

    std::optional<RegistryValue> value(const std::string& key, const std::string& name) const;
    // The value as text (asText), none when the key or the value is missing.
    std::optional<std::string> text(const std::string& key, const std::string& name) const;
    std::vector<std::string> subkeys(const std::string& key) const;
    RegistryData::Values values(const std::string& key) const;
    bool hasKey(const std::string& key) const;

    void setValue(const std::string& key, const std::string& name, const RegistryValue& value);
    void setText(const std::string& key, const std::string& name, const std::string& text);
    bool deleteValue(const std::string& key, const std::string& name);
    bool deleteKey(const std::string& key);

    // Applies change to the current contents and writes the result as one atomic step; an exception
    // from change leaves the file untouched. The directory is created when missing.
    void update(const std::function<void(RegistryData&)>& change);

  private:
    std::string path_;
};

}  // namespace kvz::os
