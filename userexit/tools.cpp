#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "userexit/userexit.h"

namespace uext {

namespace {
// The user exit's banner: its own text under the id the service's banner also uses.
constexpr UserMessage kBanner{
    253, u"ZUQ8020X", u'X',
    u"\n\t   Kavzen for Orvanta Application Server\n\n\t\t    - Version %d, Release %d, Level %d -\n\n"};
}  // namespace

std::string banner() {
    return msg(kBanner, 1, 1, 1);
}

std::string internalError(const std::string& where, const std::string& detail) {
    return msg(zuq::ZUQ8999E, where, detail);
}

namespace tools {

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string getFileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

time_t now() {
    return std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
}

std::string dateToTimestamp(time_t t) {
    if (t == 0) return "TTTTTTTTTTTTT";
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string localeTime(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[128];
    const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    const size_t n =
        c ? strftime_l(buf, sizeof buf, "%c", &tm, c) : std::strftime(buf, sizeof buf, "%c", &tm);
    if (c) freelocale(c);
    return std::string(buf, n);
}

bool isDecimal(const std::string& text) {
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    return true;
}

std::string cutAtLineEnd(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string systemMessage(int code) {
    char buf[1000];
    const char* text = strerror_r(code, buf, sizeof buf);
    return cutAtLineEnd(text ? text : "unknown error");
}

std::string envGet(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return {};
    if (std::strlen(v) >= 1024) {
        logctx::logMessage(internalError("Qx4uext2Environment::get()", "1"), 0, 1);
        return {};
    }
    return v;
}

int envSet(const std::string& assignment) {
    logctx::traceMessage("Qx4uext2Environment::set(" + assignment + ")", 1);
    const auto eq = assignment.find('=');
    const std::string name = assignment.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
    int result = 0;
    if (envGet(name) != value && ::setenv(name.c_str(), value.c_str(), 1) != 0) {
        logctx::logMessage(msg(zuq::ZUQ8944E, assignment, systemMessage(errno)), 0, 1);
        result = 2;
    }
    logctx::traceMessage("Qx4uext2Environment::set(): " + std::to_string(result), 2);
    return result;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        const size_t b = line.find_first_not_of(" \t\r\n", i);
        if (b == std::string::npos) break;
        const size_t e = line.find_first_of(" \t\r\n", b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        i = e;
    }
    return out;
}

}  // namespace tools

namespace files {

namespace {
constexpr size_t kCopyBuffer = 10100000;
}  // namespace

std::string addTimestamp(const std::string& name, time_t t) {
    const std::string r = name + ".T" + tools::dateToTimestamp(t);
    logctx::traceMessage("Qx4uext2File::addTimestamp(): " + r, 2);
    return r;
}

bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

int openUnique(const std::string& base, std::string& name, mode_t permissions) {
    for (int i = 0; i < 100; ++i) {
        name = base + "." + std::to_string(i);
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (fd >= 0) {
            logctx::traceMessage("Qx4uext2File::makeUnique(): " + name, 2);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

std::string createUnique(const std::string& base, const std::string& text) {
    std::string name;
    const int fd = openUnique(base, name, 0600);
    if (fd < 0) return {};
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int e = ok ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) return name;
    ::unlink(name.c_str());
    errno = e;
    return {};
}

int copyFile(const std::string& from, const std::string& to, int mode) {
    logctx::traceMessage("Qx4uext2File::copyFile(" + from + "," + to + ")", 1);
    if (mode == 0 && exists(to)) throw Qx4uext2FileWriteException(msg(zuq::ZUQ8926E, to));
    Qx4uext2File_s in(from, "rb");
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0)
        throw Qx4uext2FileStatusException(msg(zuq::ZUQ8919E, from, tools::systemMessage(errno)));
    // Nobody else may read a copy that is still growing: at most 0600 until it is complete.
    const mode_t permissions = st.st_mode & 0777;
    Qx4uext2File_s out(to, mode == 0 ? "wbx" : mode == 2 ? "ab" : "wb", permissions & 0600);
    std::string failure;
    try {
        std::vector<char> buf(kCopyBuffer);
        do {
            const size_t n = in.Read(buf.data(), 1, buf.size());
            if (n > 0) out.Write(buf.data(), 1, n);
        } while (!in.eof());
        if (mode == 0 && ::fchmod(out.fd(), permissions) != 0)
            failure = msg(zuq::ZUQ8921E, to, okr_errno_text(errno));
        if (!out.close() && failure.empty()) failure = msg(zuq::ZUQ8921E, to, okr_errno_text(errno));
    } catch (const OKR_Exception& e) {
        failure = exceptionText(e);
    } catch (...) {
        failure = internalError("Qx4uext2File::copyFile()", "0");
    }
    if (!failure.empty()) {
        ::unlink(to.c_str());
        throw Qx4uext2Exception(failure);
    }
    return 1;
}

static struct stat statOf(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        throw Qx4uext2FileStatusException(msg(zuq::ZUQ8919E, name, tools::systemMessage(errno)));
    return st;
}

time_t getLastModified(const std::string& name) {
    const time_t t = statOf(name).st_mtime;
    logctx::traceMessage("Qx4uext2File::getLastModified: " + std::to_string(t), 1);
    return t;
}

int64_t getSize(const std::string& name) {
    const int64_t s = statOf(name).st_size;
    logctx::traceMessage("Qx4uext2File::getSize: " + std::to_string(s), 1);
    return s;
}

}  // namespace files
}  // namespace uext
