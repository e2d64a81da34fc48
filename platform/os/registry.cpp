/*
 * Queries parse the whole file afresh and put their question to the resulting RegistryData, so two
 * calls in a row may see different versions; a caller needing answers that agree takes one load()
 * and asks that. Readers take no lock and rely on the file being replaced whole. The changing
 * methods all end in update, which locks, reloads, applies the change and writes the result.
 */
#include "platform/os/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/os/file-util.h"
#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

constexpr const char* kDefaultPath = "/etc/kvz/registry.reg";

// Holds an exclusive flock for the lifetime of the object.
class FileLock {
  public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throwLastError("cannot open registry lock " + path);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // errno is kept because close may overwrite it. The descriptor is closed by hand,
            // since no destructor runs for an object whose constructor throws.
            int code = errno;
            ::close(fd_);
            throw OsError(code, "cannot lock " + path);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { ::close(fd_); }

  private:
    int fd_ = -1;
};

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

std::string Registry::defaultPath(Env& env) {
    auto value = env.environmentValue("KVZ_REGISTRY");
    return value && !value->empty() ? *value : std::string(kDefaultPath);
}

Registry Registry::standard(Env& env) {
    return Registry(defaultPath(env));
}

RegistryData Registry::load() const {
    auto text = readWholeFile(path_);
    if (!text) return RegistryData();
    try {
        return RegistryData::parse(*text);
    } catch (const OsError& e) {
        throw OsError(e.code(), path_ + ": " + e.what());
    }
}

std::optional<RegistryValue> Registry::value(const std::string& key, const std::string& name) const {
    return load().value(key, name);
}

std::optional<std::string> Registry::text(const std::string& key, const std::string& name) const {
    auto v = value(key, name);
    if (!v) return std::nullopt;
    return v->asText();
}

std::vector<std::string> Registry::subkeys(const std::string& key) const {
    return load().subkeys(key);
}

RegistryData::Values Registry::values(const std::string& key) const {
    return load().values(key);
}

bool Registry::hasKey(const std::string& key) const {
    return load().hasKey(key);
}

void Registry::setValue(const std::string& key, const std::string& name, const RegistryValue& value) {
    update([&](RegistryData& data) { data.setValue(key, name, value); });
}

void Registry::setText(const std::string& key, const std::string& name, const std::string& text) {
    setValue(key, name, RegistryValue::string(text));
}

bool Registry::deleteValue(const std::string& key, const std::string& name) {
    // The result is set inside update, under the lock; the file is rewritten even when nothing was
    // removed.
    bool removed = false;
    update([&](RegistryData& data) { removed = data.deleteValue(key, name); });
    return removed;
}

bool Registry::deleteKey(const std::string& key) {
    bool removed = false;
    update([&](RegistryData& data) { removed = data.deleteKey(key); });
    return removed;
}

void Registry::update(const std::function<void(RegistryData&)>& change) {
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    // A bare file name such as "registry.reg" has an empty parent path, and there is no folder to
    // make.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw OsError(ec.value(), "cannot create " + dir.string());
    }
    // The lock has a file of its own because replacing path_ would leave a lock on the old file
    // behind. Loading comes after locking, or two writers could start from the same contents and
    // the later would drop the earlier one's change. change must not modify the same registry
    // through a Registry: a second open of the lock file conflicts even within one process and
    // would wait for ever.
    FileLock lock(path_ + ".lock");
    RegistryData data = load();
    change(data);
    replaceFile(path_, data.serialize(), 0644);
}

}  // namespace kvz::os
