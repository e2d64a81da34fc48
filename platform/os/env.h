// The few operating-system services that tests replace: file status and environment variables.
//
// Components take an Env& (default Env::standard()) where a test needs to stand in for the machine;
// EnvWrapper forwards everything, so a test overrides just the call it cares about. Env::standard()
// is one process-wide object, safe to call from any thread; implementations must be thread-safe.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace kvz::os {

class Env {
  public:
    Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    virtual ~Env() = default;

    // The process-wide default: the real machine.
    static Env& standard();

    // stat(2) of a path (links followed): 0, or the errno value of the failure.
    virtual int fileStatus(const std::string& path, struct stat& out);

    // The value of an environment variable, none when unset.
    virtual std::optional<std::string> environmentValue(const std::string& name);
};

// Forwards every call to another Env.
class EnvWrapper : public Env {
  public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    int fileStatus(const std::string& path, struct stat& out) override {
        return target_.fileStatus(path, out);
    }
    std::optional<std::string> environmentValue(const std::string& name) override {
        return target_.environmentValue(name);
    }
    Env& target() { return target_; }

  private:
    Env& target_;
};

}  // namespace kvz::os
