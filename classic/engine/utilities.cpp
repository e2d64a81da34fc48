/*
 * Builds and takes apart the texts the engine works with, such as backup ids, object descriptions,
 * times, sizes and paths, and adds small helpers for waits, the clock, the host and the password
 * prompt. The desc functions read back the layout that makeObjectDesc writes, so its separators
 * and the 16 characters of the backup id can only be changed together with them. The generator in
 * randomUpto is the one state kept between calls.
 */
#include "classic/engine/utilities.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>

#include "classic/engine/messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/password-prompt.h"
#include "storage/run/backup-id.h"

namespace kvz::classic {

namespace {

struct tm localTime(time_t when) {
    struct tm t {};
    ::localtime_r(&when, &t);
    return t;
}

// Fills up to six characters with blanks on the right but does not cut a longer prefix; shortBid
// counts on the date starting at position 6.
std::string padded(const std::string& prefix) {
    return kvz::format("%-6s", prefix);
}

}  // namespace

std::string makeBid(const std::string& prefix, time_t when, int* second) {
    if (second) *second = localTime(when).tm_sec;
    return kvz::narrow(kestel::backupIdAt(kvz::widen(prefix), when));
}

std::string makeLongBid(const std::string& prefix, time_t when, int* second) {
    const struct tm t = localTime(when);
    if (second) *second = t.tm_sec;
    return padded(prefix) + kvz::format("%04d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                        t.tm_hour, t.tm_min);
}

std::string shortBid(const std::string& id) {
    // An underscore at position 16 shows that a short id with more text behind it was passed, so
    // it is returned unchanged.
    if (id.size() < 16 || (id.size() > 16 && id[16] == '_')) return id;
    // Drops the two century digits: "ABCDEF" followed by yyyymmddhhmm, 18 characters, becomes
    // "ABCDEF" followed by yymmddhhmm, 16 characters.
    return id.substr(0, 6) + id.substr(8);
}

std::string makeObjectDesc(const std::string& bid, const std::string& server, const std::string& mgmt,
                           int running, int copy, int version, int startSecond, bool brarchive) {
    // Packs three values into six digits: running 12, second 34 and brarchive give 12 + 340000 +
    // 5000 = 345012. The parts stay apart only while running is below 5000.
    const int number = running + 10000 * startSecond + (brarchive ? 5000 : 0);
    writeStdout(kvz::format("********* Startsekunde: %02d\n", startSecond));
    if (copy == 0) return kvz::format("%s_%s@%s#%06d %04d", bid, server, mgmt, number, version);
    return kvz::format("%s_%s@%s#%06d %1d.COPY %04d", bid, server, mgmt, number, copy, version);
}

std::optional<std::string> descServer(const std::string& desc) {
    const size_t at = desc.rfind('@');
    // The server's name starts at 17, behind a 16-character backup id and its underscore; an "@"
    // before that position cannot end it.
    if (desc.size() < 17 || at == std::string::npos || at < 17) return std::nullopt;
    return desc.substr(17, at - 17);
}

std::optional<std::string> descMgmtClass(const std::string& desc) {
    const size_t at = desc.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    const size_t hash = desc.rfind('#');
    // The class lies between the last "@" and the last "#", so a "#" in front of the "@" means
    // another layout.
    if (hash == std::string::npos || hash < at) return std::nullopt;
    return desc.substr(at + 1, hash - at - 1);
}

int descObjectNumber(const std::string& desc) {
    const size_t hash = desc.rfind('#');
    // atoi stops at the blank behind the number, so "#345012 0001" gives 345012. A missing "#"
    // gives 0.
    return hash == std::string::npos ? 0 : std::atoi(desc.c_str() + hash + 1);
}

int descVersion(const std::string& desc) {
    const size_t blank = desc.rfind(' ');
    return blank == std::string::npos ? 0 : std::atoi(desc.c_str() + blank + 1);
}

int descCopyNumber(const std::string& desc) {
    const size_t dot = desc.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    // Reads the one digit in front of ".COPY": "#345012 2.COPY 0001" gives 2, and a description
    // without a dot gives 0.
    const char c = desc[dot - 1];
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

// Leading units that are zero are left out: 65 gives "01 min 05 sec", 90061 gives "01 day 01 h 01
// min 01 sec".
std::string elapsedText(long seconds) {
    const long days = seconds / 86400;
    const long rest = seconds % 86400;
    const long h = rest / 3600, m = rest % 3600 / 60, s = rest % 60;
    if (days > 0)
        return kvz::format("%02ld %s %02ld h %02ld min %02ld sec", days, days > 1 ? "days" : "day", h, m, s);
    if (h > 0) return kvz::format("%02ld h %02ld min %02ld sec", h, m, s);
    if (m > 0) return kvz::format("%02ld min %02ld sec", m, s);
    return kvz::format("%02ld sec", s);
}

// Hours are not split into days: 90061 gives "25 h 01 min 01 sec".
std::string hmsText(long seconds) {
    return kvz::format("%02ld h %02ld min %02ld sec", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

std::string clockText(long offset) {
    const time_t when = ::time(nullptr) + offset;
    struct tm t {};
    if (!::localtime_r(&when, &t)) return "--:--:--";
    return kvz::format("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

std::string sizeText(double bytes) {
    // The unit is chosen by the absolute value, so negative sizes scale alike. The limits lie well
    // above the divisors: 9999 stays "9999 Bytes", 10240 becomes "10.000 KB".
    const double a = std::fabs(bytes);
    if (a > 2147483648.0) return kvz::format("%.3f GB", bytes / 1073741824.0);
    if (a > 9999999.0) return kvz::format("%.3f MB", bytes / 1048576.0);
    if (a > 9999.0) return kvz::format("%.3f KB", bytes / 1024.0);
    return kvz::format("%.0f Bytes", bytes);
}

std::string baseName(const std::string& path, const std::string& suffix) {
    const size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!suffix.empty()) {
        // Cuts at the first place the suffix occurs, not only at the end: "a.utl.bak" with ".utl"
        // gives "a".
        const size_t at = base.find(suffix);
        if (at != std::string::npos) base.resize(at);
    }
    return base;
}

std::string dirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string makeAbsolutePath(const std::string& path) {
    if (path.empty()) return {};
    if (path[0] == '/') return path;
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) {
        printSysError("getcwd(..) failed:", "STD", errno);
        return {};
    }
    std::string dir = buffer;
    // The root directory already ends in a slash, which must not be doubled.
    if (dir.back() != '/') dir += '/';
    return dir + path;
}

int randomUpto(int n) {
    if (n <= 0) return 0;
    static std::mutex lock;
    static std::mt19937 generator(static_cast<unsigned>(::time(nullptr)));
    // The generator is shared by all callers and changes with each draw, so threads have to take
    // turns. Both 0 and n can come out.
    std::lock_guard<std::mutex> guard(lock);
    return std::uniform_int_distribution<int>(0, n)(generator);
}

// Counts from an arbitrary start on a monotonic clock: only differences between two calls mean
// anything.
double secondsNow() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(kvz::clock().monotonicNow().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}

std::string localHostName() {
    char name[256] = {};
    // One byte is held back because gethostname need not terminate a name it had to shorten; the
    // zeroed array then ends it.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Gives the first IPv4 address found for the host's own name, in network byte order, or 0 when the
// lookup fails.
uint32_t localIpAddress() {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(localHostName().c_str(), nullptr, &hints, &found) != 0 || !found) return 0;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

std::string passwordPrompt(RunState& rs) {
    std::ostringstream notices;
    os::PasswordPromptTexts texts;
    texts.first = kvz::toMultibyte(zuq_classic::ZUQ0034I.id) + ": " + msgText(zuq_classic::ZUQ0034I);
    texts.again = kvz::toMultibyte(zuq_classic::ZUQ0035I.id) + ": " + msgText(zuq_classic::ZUQ0035I);
    texts.mismatch = idText(zuq_classic::ZUQ0036I);
    texts.none = idText(zuq_classic::ZUQ0037I);
    // The prompt goes through std::cout, so output still waiting in the C streams is written first
    // to keep the order.
    std::fflush(stdout);
    std::fflush(stderr);
    std::optional<std::string> password = os::promptPassword(std::cout, texts);
    std::cout.flush();
    // No password ends the run through the exception, so a caller never sees an empty optional.
    if (!password) throw RunEnd{2};
    (void)rs;
    return *password;
}

}  // namespace kvz::classic
