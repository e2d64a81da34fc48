// Test helper: a library for LD_PRELOAD that makes named files fail in the process it is loaded
// into, so that a test can place a fault between a check of a file and its use. KVZ_FILE_FAULTS
// holds rules separated by ';', each naming one path as its last field:
//   open:<errno>:<path>                   every open of <path> fails with <errno>
//   read:<errno>:<offset>:<times>:<path>  a read of an open <path> that starts at <offset> or later
//                                         fails with <errno>, the first <times> such reads (-1: all)
// Only opens by that exact name (absolute, or relative to the working folder) are seen; a
// descriptor keeps its rule until it is closed. Counts are the process's, over all its threads.
// The library defines open() and read() itself: no inline wrappers of the headers.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rule {
    bool open = false;
    int code = 0;
    off_t offset = 0;
    std::atomic<long> left{0};  // reads still to fail; < 0: every one
    std::string path;
};

constexpr int kMaxFd = 4096;

// The rule index + 1 of each open descriptor of a named path; 0: none.
std::atomic<int> fdRule[kMaxFd];

constexpr size_t kMaxRules = 32;

struct Rules {
    Rule rule[kMaxRules];
    size_t count = 0;
};

Rules& rules() {
    static Rules* all = [] {
        auto* list = new Rules;
        const char* text = std::getenv("KVZ_FILE_FAULTS");
        std::string rest = text ? text : "";
        while (!rest.empty() && list->count < kMaxRules) {
            const size_t end = rest.find(';');
            const std::string item = rest.substr(0, end);
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
            std::vector<std::string> fields;
            size_t from = 0;
            const size_t wanted = item.rfind("open:", 0) == 0 ? 2 : 4;
            while (fields.size() < wanted) {
                const size_t colon = item.find(':', from);
                if (colon == std::string::npos) break;
                fields.push_back(item.substr(from, colon - from));
                from = colon + 1;
            }
            if (fields.size() != wanted) continue;
            Rule& r = list->rule[list->count++];
            r.open = fields[0] == "open";
            r.code = std::atoi(fields[1].c_str());
            if (!r.open) {
                r.offset = static_cast<off_t>(std::atoll(fields[2].c_str()));
                r.left = std::atol(fields[3].c_str());
            }
            r.path = item.substr(from);
        }
        return list;
    }();
    return *all;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// -1 with errno set when an open rule refuses `path`; else the index + 1 of its read rule, or 0.
int beforeOpen(int dirfd, const char* path) {
    if (path == nullptr || (dirfd != AT_FDCWD && path[0] != '/')) return 0;
    Rules& all = rules();
    int read = 0;
    for (size_t i = 0; i < all.count; ++i) {
        if (all.rule[i].path != path) continue;
        if (all.rule[i].open) {
            errno = all.rule[i].code;
            return -1;
        }
        read = static_cast<int>(i) + 1;
    }
    return read;
}

int afterOpen(int fd, int rule) {
    if (fd >= 0 && fd < kMaxFd) fdRule[fd] = rule;
    return fd;
}

// True (errno set) when the read of `fd` at `offset` is to fail.
bool readFails(int fd, off_t offset) {
    if (fd < 0 || fd >= kMaxFd) return false;
    const int rule = fdRule[fd];
    if (rule == 0) return false;
    Rule& r = rules().rule[rule - 1];
    if (offset < r.offset) return false;
    long left = r.left;
    do {
        if (left == 0) return false;
        if (left < 0) break;
    } while (!r.left.compare_exchange_weak(left, left - 1));
    errno = r.code;
    return true;
}

off_t positionOf(int fd) {
    static auto realLseek = next<off_t (*)(int, off_t, int)>("lseek");
    return realLseek(fd, 0, SEEK_CUR);
}

mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    const int rule = beforeOpen(AT_FDCWD, path);
    if (rule < 0) return -1;
    return afterOpen(real(path, flags, mode), rule);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    const int rule = beforeOpen(AT_FDCWD, path);
    if (rule < 0) return -1;
    return afterOpen(real(path, flags, mode), rule);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    const int rule = beforeOpen(dirfd, path);
    if (rule < 0) return -1;
    return afterOpen(real(dirfd, path, flags, mode), rule);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    const int rule = beforeOpen(dirfd, path);
    if (rule < 0) return -1;
    return afterOpen(real(dirfd, path, flags, mode), rule);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    return open(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    return open64(path, flags);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags);
}

__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char* path, int flags) {
    return openat64(dirfd, path, flags);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (fd >= 0 && fd < kMaxFd && fdRule[fd] != 0 && readFails(fd, positionOf(fd))) return -1;
    return real(fd, buffer, size);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t size, size_t) {
    return read(fd, buffer, size);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (readFails(fd, offset)) return -1;
    return real(fd, buffer, size, offset);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (readFails(fd, offset)) return -1;
    return real(fd, buffer, size, offset);
}

__attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void* buffer, size_t size, off_t offset,
                                                           size_t) {
    return pread(fd, buffer, size, offset);
}

__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void* buffer, size_t size, off_t offset,
                                                             size_t) {
    return pread64(fd, buffer, size, offset);
}

__attribute__((visibility("default"))) int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) fdRule[fd] = 0;
    return real(fd);
}

}  // extern "C"
