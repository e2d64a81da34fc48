/*
 * Loads message texts from a file into one process-wide state and picks the format for each
 * message number. Opening reads and checks the file into local containers, then publishes the
 * result under the mutex in one step. Lookups copy what they need out of the state, so their
 * results stay valid after a later unload. The version checks go through the same lookup and drop
 * the catalog on a mismatch, after which messages use their built-in formats again.
 */
#include "framework/log/message-catalog.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"

namespace {

// The mutex guards all the other fields. The texts and the unusable rows belong to the same load,
// so they are replaced or cleared together with the loaded flag.
struct CatalogState {
    std::mutex mutex;
    std::string prefix = "ZUQ";
    bool loaded = false;
    int32_t language = 0;
    std::unordered_map<int32_t, std::u16string> texts;
    std::vector<int32_t> unusable;  // rows of the table whose catalog text does not fit
};

// A function-local static is built on first use, so it is ready even for calls made during static
// initialisation, and its construction is thread-safe.
CatalogState& state() {
    static CatalogState s;
    return s;
}

// ZUQ_CATALOG, none when unset or empty.
std::optional<std::string> catalogPath() {
    auto path = kvz::os::Env::standard().environmentValue(OKR_CATALOG_ENV);
    if (path && path->empty()) path.reset();
    return path;
}

// Serves only the printed boxes. The default name is never opened as a file: without a path from
// the environment there is no catalog.
std::string catalogName() {
    return catalogPath().value_or(OKR_CATALOG_NAME);
}

// Works left to right and consumes both characters of a known escape, so a doubled backslash
// followed by n gives a backslash and an n, not a line feed. An unknown escape or a lone backslash
// at the end stays as written.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[i + 1];
            if (c == 'n' || c == 't' || c == '\\') {
                out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : '\\');
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Returns false when the file cannot be opened or a read error occurs; the map may then hold the
// lines read so far.
bool readCatalog(const std::string& path, std::unordered_map<int32_t, std::u16string>* texts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t tab = line.find('\t');
        // At most nine digits are accepted, so an all-digit number fits in int32_t: 999999999 is
        // below 2147483647. A line that starts with the TAB has no number.
        if (tab == 0 || tab == std::string::npos || tab > 9) continue;
        int32_t number = 0;
        bool digits = true;
        for (std::size_t i = 0; i < tab; ++i) {
            if (line[i] < '0' || line[i] > '9') digits = false;
            number = number * 10 + (line[i] - '0');
        }
        if (!digits) continue;
        // emplace leaves an existing entry alone, which is what makes the first line of a number
        // win.
        texts->emplace(number, kvz::fromMultibyte(unescape(std::string_view(line).substr(tab + 1))));
    }
    // Tests bad() and not fail(), because reaching the end of the file also sets the fail bit.
    return !in.bad();
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Takes the mutex, which is not recursive, so a caller must not hold it. The prefix and the
// language keep their values.
void unload() {
    CatalogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded = false;
    s.texts.clear();
    s.unusable.clear();
}

// The argument kinds a format takes, one letter each: i integer (also a `*`), f floating, s string,
// p pointer, n count, ? an unknown conversion.
std::string conversionKinds(std::u16string_view f) {
    // Example: "%-*.3f of %s%%" gives "ifs": the star takes an integer, then come the floating
    // value and the string, and the doubled percent sign takes nothing.
    std::string kinds;
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i++] != u'%') continue;
        while (i < f.size() && std::u16string_view(u"-+ #0").find(f[i]) != std::u16string_view::npos) ++i;
        // A star takes its width or precision from the argument list, so it counts as an argument
        // of its own ahead of the value.
        if (i < f.size() && f[i] == u'*') {
            kinds += 'i';
            ++i;
        }
        while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') ++i;
        if (i < f.size() && f[i] == u'.') {
            ++i;
            if (i < f.size() && f[i] == u'*') {
                kinds += 'i';
                ++i;
            }
            while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') ++i;
        }
        // Size modifiers are skipped, not recorded, so "%d" and "%lld" count as the same kind. The
        // loop also takes doubled letters and the I, I32 and I64 forms.
        for (;;) {
            if (i < f.size() && std::u16string_view(u"hlLqjztw").find(f[i]) != std::u16string_view::npos) {
                ++i;
            } else if (i < f.size() && f[i] == u'I') {
                ++i;
                if (f.substr(i, 2) == u"32" || f.substr(i, 2) == u"64") i += 2;
            } else {
                break;
            }
        }
        // The format ends inside a conversion. The mark keeps it from matching a format whose
        // conversions are all complete.
        if (i >= f.size()) {
            kinds += '?';
            break;
        }
        const char16_t c = f[i++];
        if (c == u'%') continue;
        if (std::u16string_view(u"diuoxXcC").find(c) != std::u16string_view::npos) {
            kinds += 'i';
        } else if (std::u16string_view(u"fFeEgGaA").find(c) != std::u16string_view::npos) {
            kinds += 'f';
        } else if (c == u's' || c == u'S') {
            kinds += 's';
        } else if (c == u'p' || c == u'n') {
            kinds += static_cast<char>(c);
        } else {
            kinds += '?';
        }
    }
    return kinds;
}

// The rows of the user-message table whose catalog text takes other arguments than their format.
std::vector<int32_t> rowsNotFitting(const std::unordered_map<int32_t, std::u16string>& texts) {
    std::vector<int32_t> numbers;
    for (const UserMessage& row : zuq::allMessages()) {
        const auto it = texts.find(row.number);
        // Rows without a catalog text are not reported; only a text that is present and takes
        // other arguments counts.
        if (it != texts.end() && !okr_conversions_match(it->second, row.format))
            numbers.push_back(row.number);
    }
    return numbers;
}

void wrongCatalogBox(bool withDefaultLine, std::u16string_view program, std::u16string_view catalog) {
    std::string box =
        "\n\n    ***********************************************************************\n" +
        kvz::format("        * You have installed a wrong message catalog file '%S'                *\n",
                    catalogName()) +
        kvz::format("        * Pgm: '%S', Cat: '%S'                                                *\n",
                    program, catalog);
    if (withDefaultLine)
        box += "        *          Now we use the default language settings                   *\n";
    box += "        ***********************************************************************\n\n";
    print(box);
}

}  // namespace

// A call replaces whatever was loaded before, also when the new catalog cannot be read; the prefix
// is set in both cases.
int32_t okr_open_message_catalog(bool warn, std::string_view prefix) {
    CatalogState& s = state();
    // The length must be three because identified texts join this prefix to the identifier from
    // its fourth character on.
    if (prefix.size() != 3) {
        print(kvz::format("invalid message prefix: using default %s\n", "ZUQ"));
        prefix = "ZUQ";
    }
    const std::optional<std::string> path = catalogPath();
    std::unordered_map<int32_t, std::u16string> texts;
    // File reading and the table check run on local data before the lock is taken, so threads that
    // format messages do not wait for the disk.
    const bool ok = path && readCatalog(*path, &texts);
    std::vector<int32_t> unusable;
    if (ok) unusable = rowsNotFitting(texts);
    {
        // One lock covers all the fields, so a lookup sees either the old catalog or the new one,
        // never a mixture.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.prefix = std::string(prefix);
        s.loaded = ok;
        s.texts = std::move(texts);
        s.unusable = std::move(unusable);
        // The language changes only on a successful load; after a failure the earlier value stays.
        if (ok) s.language = OKR_CATALOG_LANGUAGE;
    }
    if (ok) return 0;
    if (warn) {
        print("\n\n        ***********************************************************\n" +
              kvz::format("        * Warning: Cannot open the message-catalog '%S'          *\n",
                          catalogName()) +
              "        *          Now we use the default language settings       *\n"
              "        ***********************************************************\n\n");
    }
    return 1;
}

int32_t okr_check_message_catalog(int32_t v1, int32_t v2, int32_t v3, int32_t v4) {
    const std::u16string program = kvz::wformat(u"%d%d%d%d", v1, v2, v3, v4);
    // Without a catalog this yields the built-in version, so 3, 2, 0, 6 gives "3206" and passes. A
    // loaded catalog that lacks message 2 yields "VERSION" and a line feed, which counts as a
    // mismatch.
    const std::u16string catalog = okr_catalog_message_text(u"VERSION", 2, OKR_CATALOG_VERSION_DEFAULT);
    if (program == catalog) return 0;
    wrongCatalogBox(true, program, catalog);
    unload();
    return -1;
}

int32_t okr_check_message_catalog_build(int32_t v1, int32_t v2, int32_t v3, int32_t v4,
                                        std::u16string_view build) {
    const std::u16string program = kvz::wformat(u"%d%d%d%d%S", v1, v2, v3, v4, build);
    // Joins two separate lookups, so either a different version or a different build makes the
    // comparison fail.
    const std::u16string catalog =
        kvz::wformat(u"%s%s", okr_catalog_message_text(u"VERSION", 2, OKR_CATALOG_VERSION_DEFAULT),
                     okr_catalog_message_text(u"BUILD", 3, OKR_CATALOG_BUILD_DEFAULT));
    if (program == catalog) return 0;
    wrongCatalogBox(false, program, catalog);
    unload();
    return -1;
}

void okr_close_message_catalog() {
    unload();
}

bool okr_message_catalog_loaded() {
    CatalogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.loaded;
}

std::string okr_message_prefix() {
    CatalogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.prefix;
}

int32_t okr_message_language() {
    CatalogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.language;
}

// The caller must tell three cases apart. Not loaded: use the built-in format. Loaded and found:
// use the returned format. Loaded but not found: the caller shows the identifier instead of a
// formatted text.
OKR_CatalogText okr_catalog_lookup(int32_t number, std::u16string_view defaultFormat) {
    OKR_CatalogText result;
    {
        CatalogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        result.loaded = s.loaded;
        if (s.loaded) {
            const auto it = s.texts.find(number);
            if (it != s.texts.end()) {
                result.found = true;
                // The text is copied while the lock is held, since another thread may clear the
                // map as soon as it is released.
                result.format = it->second;
            }
        }
    }
    // found stays true when the text is rejected here, so the message is still formatted, with its
    // built-in format, and not treated as missing.
    if (!result.found || !okr_conversions_match(result.format, defaultFormat)) {
        result.format = std::u16string(defaultFormat);
    }
    return result;
}

// Order matters, widths and literal text do not: "%5d items" matches "Count %d", but "%s %d" gives
// "si" and "%d %s" gives "is", so these two differ.
bool okr_conversions_match(std::u16string_view a, std::u16string_view b) {
    return conversionKinds(a) == conversionKinds(b);
}

std::vector<int32_t> okr_catalog_unusable_rows() {
    CatalogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.unusable;
}
