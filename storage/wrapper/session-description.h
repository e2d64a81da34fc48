// The seven texts that open one storage session, and the no-value placeholder.
//
// A plain, copyable value; it holds the password, so it is never printed whole: the
// stream printer masks it. Built by whoever opens a session and copied freely (it travels
// by value in the block that hands a session to a storage stage).
#pragma once

#include <ostream>
#include <string>

namespace OKR_Vorn {

// A fresh "<OKR_Vorn::String_NULL>": passed as node, owner or application type, the
// session hands the API no value (a null pointer) instead of a text.
std::u16string String_NULL();

// True when `text` is the no-value placeholder.
bool is_String_NULL(const std::u16string& text);

class Session_Description {
  public:
    Session_Description() = default;
    Session_Description(const std::u16string& node, const std::u16string& owner,
                        const std::u16string& password, const std::u16string& app_type,
                        const std::u16string& config_file, const std::u16string& options,
                        const std::u16string& server);

    const std::u16string& node() const { return node_; }
    const std::u16string& owner() const { return owner_; }
    const std::u16string& password() const { return password_; }
    const std::u16string& app_type() const { return app_type_; }
    const std::u16string& config_file() const { return config_file_; }
    const std::u16string& options() const { return options_; }
    const std::u16string& server() const { return server_; }

  private:
    std::u16string node_;
    std::u16string owner_;
    std::u16string password_;
    std::u16string app_type_;
    std::u16string config_file_;
    std::u16string options_;
    std::u16string server_;
};

// The password as traces show it: never its text, nor its length.
const char* masked_password();

// "SessionDescription[node=..., owner=..., password=********, ...]" for traces.
std::ostream& operator<<(std::ostream& os, const Session_Description& sd);

}  // namespace OKR_Vorn
