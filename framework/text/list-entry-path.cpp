#include "framework/text/list-entry-path.h"

#include <sys/stat.h>

#include <new>

namespace kvz {

namespace {

constexpr char kSep = '/';

}  // namespace

int isDirectory(const std::string& path) {
    try {
        std::string probe = path + "/.";
        struct stat st {};
        return (::stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool normalizePath(const std::string& in, std::string& out) {
    return normalizePath(in, out, isDirectory);
}

bool normalizePath(const std::string& in, std::string& out, const DirectoryTest& test) {
    // A failed test fails the whole call; -1 (no memory) counts as passed.
    auto passes = [&](const std::string& dir) { return test(dir) != 0; };
    std::string w = in;
    if (w.size() < 2) {
        out = w;
        return true;
    }
    // The root "/" of an absolute path is never removed; it stands where a drive or
    // share prefix would stand, and a ".." never climbs above it.
    const bool absolute = w[0] == kSep;
    size_t p = 0;
    for (;;) {
        size_t b = w.find(kSep, p);
        if (b == std::string::npos) break;
        size_t runEnd = b + 1;
        while (runEnd < w.size() && w[runEnd] == kSep) ++runEnd;
        if (runEnd > b + 1) {
            w.erase(b + 1, runEnd - b - 1);
            if (!passes(b == 0 ? std::string(1, kSep) : w.substr(0, b))) return false;
        }
        if (b + 1 == w.size()) {
            if (!(absolute && b == 0)) w.erase(b);
            break;
        }
        const size_t c = b + 1;
        const size_t compEnd = w.find(kSep, c);
        const size_t compLen = (compEnd == std::string::npos ? w.size() : compEnd) - c;
        const std::string_view comp(w.data() + c, compLen);
        if (comp == ".") {
            if (compEnd == std::string::npos) {
                // "/." at the end: the separator goes too, except the root's.
                w.erase(absolute && b == 0 ? c : b);
                break;
            }
            w.erase(c, 1);  // two separators now meet at b
            p = b;
            continue;
        }
        if (comp == "..") {
            if (!passes(w.substr(0, b + 1))) return false;
            if (b == 0) {
                // ".." at the root stays at the root.
                w.erase(c, 2);
                p = 0;
                continue;
            }
            size_t q = w.rfind(kSep, b - 1);
            if (q == std::string::npos) return false;  // climbs above a relative path's start
            w.erase(q + 1, c + 2 - (q + 1));
            p = q;
            continue;
        }
        p = c;
    }
    out = w;
    return true;
}

std::string listEntryPath(const std::string& name, const std::string& workdir) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return name;
    const std::string joined = workdir + "/" + name;
    std::string normalized;
    return normalizePath(joined, normalized) ? normalized : joined;
}

}  // namespace kvz
