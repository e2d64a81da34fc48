// The message catalog: optional texts for the internal message numbers, in the user's language.
//
// The catalog is a plain text file named by the environment variable ZUQ_CATALOG, one message a
// line: the number, a TAB, the text ("\n", "\t" and "\\" are escapes; a trailing CR is dropped;
// lines of another form are ignored; the first line of a number counts). Texts are read in the
// multibyte form. Message 2 is the catalog's version text, message 3 its build text; every other
// number's text takes the same arguments as the message's built-in format, and a text whose
// conversions differ from the built-in format's is not used (the built-in format serves instead).
//
// The catalog state is process-wide and guarded by a mutex: the open, check and close calls of a
// program's initialisation change it, formatting reads it from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* OKR_CATALOG_ENV = "ZUQ_CATALOG";
inline constexpr const char* OKR_CATALOG_NAME = "zuqmsgv3";  // shown when ZUQ_CATALOG is not set
inline constexpr int32_t OKR_CATALOG_LANGUAGE = 1024;
inline constexpr std::u16string_view OKR_CATALOG_VERSION_DEFAULT = u"3206";
inline constexpr std::u16string_view OKR_CATALOG_BUILD_DEFAULT = u"build_0_151_G";

// Sets the message prefix (three characters, else "ZUQ" with a notice on standard output) and
// loads the catalog. Returns 0 when loaded; 1 when it cannot be read, after printing the warning
// box to standard output when `warn` is set.
int32_t okr_open_message_catalog(bool warn, std::string_view prefix);

// Compares the program version "%d%d%d%d" with the catalog's version text. On a mismatch prints
// the warning box, unloads the catalog and returns -1; otherwise returns 0.
int32_t okr_check_message_catalog(int32_t v1, int32_t v2, int32_t v3, int32_t v4);

// The same over the version digits followed by `build` against the catalog's version and build.
int32_t okr_check_message_catalog_build(int32_t v1, int32_t v2, int32_t v3, int32_t v4,
                                        std::u16string_view build);

void okr_close_message_catalog();

bool okr_message_catalog_loaded();
std::string okr_message_prefix();
int32_t okr_message_language();

// What formatting a message needs from the catalog: whether one is loaded, whether it has the
// number, and the format to use (the catalog's text when it has one that matches the built-in
// format, else the built-in format).
struct OKR_CatalogText {
    bool loaded = false;
    bool found = false;
    std::u16string format;
};
OKR_CatalogText okr_catalog_lookup(int32_t number, std::u16string_view defaultFormat);

// True when both formats take the same sequence of argument kinds (integer, floating, string,
// pointer), so one may stand in for the other.
bool okr_conversions_match(std::u16string_view a, std::u16string_view b);

// The catalog checked against the user-message table (zuq::allMessages()) when it is loaded: the
// numbers of the rows whose catalog text takes other arguments than the row's built-in format, in
// table order. Those rows keep their built-in format. Empty without a catalog.
std::vector<int32_t> okr_catalog_unusable_rows();
