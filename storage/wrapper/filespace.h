// A file space of the storage server: name, type and info, and its registration and
// update on a session's server.
//
// A plain value; constructing it checks the lengths (a violated one is an internal error
// whose condition text is thrown) and touches no server. register_in and update_in report
// the API's code and never throw. The registration outlives every session.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace OKR_Vorn {

class Session;

// The file spaces of the stages: data objects of the multiplexed stream, and one stub per
// file; both registered with the same application type and info.
inline constexpr char kMuxFilespace[] = "kvzmux";
inline constexpr char kStubFilespace[] = "kvz";
inline constexpr char kFilespaceType[] = "ZOLTV3";
inline constexpr char kFilespaceInfo[] = "rr";

class Filespace {
  public:
    Filespace(const std::string& name, const std::string& type, const std::string& info);

    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& info() const { return info_; }

    // Registers the file space; 0 also when the server knew it already.
    int16_t register_in(const Session& session) const;
    // Updates the registered file space; `action` selects what the server updates.
    int16_t update_in(const Session& session, uint32_t action) const;

  private:
    std::string name_;
    std::string type_;
    std::string info_;
};

// "Filespace[name, type, info]"
std::ostream& operator<<(std::ostream& os, const Filespace& fs);

}  // namespace OKR_Vorn
