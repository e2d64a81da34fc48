// The job's side of the configuration file: reading it into the parameter object, writing it
// back, and the server passwords and command lines it serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "service/core/config-file.h"
#include "service/core/para-setup.h"
#include "service/core/para.h"

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

// std::copy moves the reserved bytes between the parameter object and the file contents without a
// length check, so a differing size has to stop the build.
static_assert(sizeof(Parameter::zuq_reserved) == kZuqReservedSize);

// The whole file; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no error; the same read
            // is tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The 8-bit form the file keeps; false when a character does not fit in 8 bits.
bool eightBit(const std::u16string& text, std::string& out) {
    for (char16_t c : text) {
        // Checked before narrowing, so that a name or password with a wider character is refused
        // rather than stored altered.
        if (c > 0xFF) return false;
    }
    out = kvz::narrow(text);
    return true;
}

std::u16string commandLine(const std::u16string& program, int32_t argc,
                           const std::vector<std::u16string>& argv) {
    std::u16string line = program;
    // The smaller count wins: argc 3 with two words in argv adds two. A negative argc becomes 0
    // before the cast, which would otherwise turn it into a huge number.
    const size_t n = std::min(argv.size(), static_cast<size_t>(std::max(argc, 0)));
    for (size_t i = 0; i < n; ++i) line += u" " + argv[i];
    return line;
}

}  // namespace

int32_t Para::loadzuqfile() {
    Parameter& p = parameter;
    std::string bytes;
    if (!readWhole(kvz::toMultibyte(p.configfile), bytes)) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1012E, p.configfile));
        return -1;
    }
    const ZuqDecoded decoded = decodeZuq(bytes);
    if (decoded.status == ZuqDecoded::Status::Damaged) {
        report(setupMessage(Kind::Stop, zuq::ZUQ1211E, p.configfile));
        return -1;
    }
    // An unknown layout counts as success but changes nothing: version numbers, reserved bytes and
    // passwords stay as they were.
    if (decoded.status == ZuqDecoded::Status::UnknownLayout) return 0;

    const ZuqContents& file = decoded.contents;
    std::copy(file.reserved.begin(), file.reserved.end(), p.zuq_reserved.begin());
    int32_t counter = file.version;
    // A stored counter of 7 gives old_version 7 and akt_version 8 for a new version, or 7 for both
    // without one. A counter of 0 without a new version makes both 1.
    if (p.versioning && p.max_versions > 0) {
        p.old_version = counter;
        if (p.new_version) ++counter;
        p.akt_version = counter;
        if (p.akt_version == 0) p.akt_version = p.old_version = 1;
    } else {
        p.akt_version = 0;
        // The counter is kept here even without versioning, because savezuqfile then writes
        // old_version back.
        p.old_version = counter;
    }
    const std::string key = kvz::scrambleKey();
    for (const ZuqRecord& record : file.records) {
        // savezuqfile applies the same scrambling, so a second pass with the same key has to give
        // back the plain text. A record whose server is not in parameter.servers has no effect
        // here, and the next save does not write it.
        setVornPassword(kvz::widen(record.servername),
                        kvz::widen(kvz::scramblePassword(record.password, key)));
    }
    return 0;
}

int32_t Para::savezuqfile(int32_t error) {
    Parameter& p = parameter;
    // Jobs that end badly, and redo-log and database-library jobs, change nothing that the file
    // keeps; a late write of theirs would only undo a newer one.
    if (error != 0 || p.bi_caller == CALLER_BRARCHIVE || p.db == DB_BLAPI) return 0;

    // The local reference keeps the mutex alive until runGuard, declared later and so destroyed
    // first, has unlocked it.
    std::shared_ptr<JobMutex> mutex = job_mutex;
    std::unique_lock<JobMutex> runGuard;
    if (mutex) runGuard = std::unique_lock<JobMutex>(*mutex);

    const std::string path = kvz::toMultibyte(p.configfile);
    auto failed = [&] {
        report(setupMessage(Kind::Warning, zuq::ZUQ1012E, p.configfile));
        return -1;
    };

    ZuqContents file;
    std::copy(p.zuq_reserved.begin(), p.zuq_reserved.end(), file.reserved.begin());
    // The counterpart of the choice in loadzuqfile: with versioning the current number is stored,
    // otherwise the counter as it was read.
    file.version = p.versioning && p.max_versions > 0 ? p.akt_version : p.old_version;
    const std::string key = kvz::scrambleKey();
    for (const auto& server : p.servers) {
        ZuqRecord record;
        std::string password;
        // The file has not been touched yet, so a refused name or password leaves its old contents
        // in place.
        if (!eightBit(server->name, record.servername) || !eightBit(server->password, password))
            return failed();
        record.password = kvz::scramblePassword(password, key);
        file.records.push_back(std::move(record));
    }
    std::string bytes;
    if (!encodeZuq(file, bytes)) return failed();

    // Taken after the run's mutex; code that needs both locks must keep this order, or two threads
    // can block each other.
    std::lock_guard<std::mutex> fileGuard(configFileLock(path));
    if (replaceFile(path, bytes) != 0) return failed();
    return 0;
}

// The first entry with the name decides. An unknown server gives an empty text, just as an empty
// password does.
std::u16string Para::getVornPassword(const std::u16string& name) const {
    for (const auto& server : parameter.servers) {
        if (server->name == name) return server->getPasswd();
    }
    return {};
}

std::u16string Para::getVornNodename(const std::u16string& name) const {
    for (const auto& server : parameter.servers) {
        if (server->name == name) return server->getNodename();
    }
    return {};
}

void Para::setVornPassword(const std::u16string& name, const std::u16string& password) {
    // Sets every entry of that name, while the getters stop at the first.
    for (const auto& server : parameter.servers) {
        if (server->name == name) server->setPasswd(password);
    }
}

std::u16string Para::getFrontend() const {
    return commandLine(parameter.frontend, parameter.frontend_argc, parameter.frontend_argv);
}

std::u16string Para::getBackend() const {
    return commandLine(parameter.backend, parameter.backend_argc, parameter.backend_argv);
}

}  // namespace kestel
