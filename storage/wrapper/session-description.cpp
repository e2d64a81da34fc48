/*
 * Stores the texts for opening a session, marks a missing value with a reserved text, and prints a
 * description with its password masked.
 */
#include "storage/wrapper/session-description.h"

#include "framework/text/wide.h"

namespace OKR_Vorn {

namespace {
const char16_t kStringNull[] = u"<OKR_Vorn::String_NULL>";
}

std::u16string String_NULL() {
    return kStringNull;
}

// Compares the whole text by content, so an empty string is not the placeholder and counts as a
// real value.
bool is_String_NULL(const std::u16string& text) {
    return text == kStringNull;
}

// All seven parameters have the same type, so swapped arguments still compile; keep to this order,
// with server last.
Session_Description::Session_Description(const std::u16string& node, const std::u16string& owner,
                                         const std::u16string& password, const std::u16string& app_type,
                                         const std::u16string& config_file, const std::u16string& options,
                                         const std::u16string& server)
    : node_(node),
      owner_(owner),
      password_(password),
      app_type_(app_type),
      config_file_(config_file),
      options_(options),
      server_(server) {}

const char* masked_password() {
    return "********";
}

// The stream is narrow, so the UTF-16 texts are converted first. A placeholder node is printed
// literally, as <OKR_Vorn::String_NULL>.
std::ostream& operator<<(std::ostream& os, const Session_Description& sd) {
    return os << "SessionDescription[node=" << kvz::toMultibyte(sd.node())
              << ", owner=" << kvz::toMultibyte(sd.owner()) << ", password=" << masked_password()
              << ", app_type=" << kvz::toMultibyte(sd.app_type())
              << ", config_file=" << kvz::toMultibyte(sd.config_file())
              << ", options=" << kvz::toMultibyte(sd.options())
              << ", server=" << kvz::toMultibyte(sd.server()) << "]";
}

}  // namespace OKR_Vorn
