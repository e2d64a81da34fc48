/*
 * Reads and extends the file that maps server names to store directories, and parses the option
 * string that may choose a server. Reading is one pass in which a STOREDIR line belongs to the
 * latest SERVERNAME; names are later compared with ASCII case folded. Adding a stanza rereads the
 * file under a lock, then renames a complete new copy over it, so readers, who take no lock, see
 * either the old file or the new one.
 */
#include "platform/vrqapi/option-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The word must be in upper case already. With minLen 2, "SE" and "SERV" match SERVERNAME, while
// "S" is too short and "SERVERNAMES" too long.
bool isPrefixOf(const std::string& word, const char* full, size_t minLen) {
    size_t n = word.size();
    return n >= minLen && n <= std::strlen(full) && std::strncmp(word.c_str(), full, n) == 0;
}

// The whole file; a file that cannot be read (a directory among them) is a missing one.
std::string readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    int err = fd < 0 ? errno : 0;
    while (fd >= 0 && err == 0) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Kept in err because the close below may overwrite errno.
            err = errno;
        }
    }
    if (fd >= 0) ::close(fd);
    if (err != 0)
        fail(VLQ_RC_OPTFILE_NOT_FOUND, "cannot read option file " + path + ": " + std::strerror(err));
    return text;
}

}  // namespace

// A repeated STOREDIR replaces the earlier one of its stanza, and a stanza without one comes back
// with an empty storeDir.
std::vector<Stanza> readOptionFile(const std::string& path) {
    std::istringstream in(readWhole(path));
    std::vector<Stanza> out;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        if (t.empty() || t[0] == '*' || t[0] == '#') continue;
        size_t sp = t.find_first_of(" \t");
        std::string key = upper(t.substr(0, sp));
        // Only the first run of blanks separates keyword and value, so a directory name may
        // contain blanks.
        std::string value = sp == std::string::npos ? std::string() : trim(t.substr(sp));
        if (key == "SERVERNAME" && !value.empty()) {
            out.push_back(Stanza{value, {}});
        } else if (key == "STOREDIR" && !value.empty() && !out.empty()) {
            out.back().storeDir = value;
        } else {
            fail(VLQ_RC_INVALID_OPTION,
                 path + ":" + std::to_string(lineNo) + ": keyword not valid here: " + key);
        }
    }
    return out;
}

// The first match wins. An empty list fails even when no server is asked for.
Stanza pickStanza(const std::vector<Stanza>& stanzas, const std::string& server) {
    if (server.empty()) {
        if (!stanzas.empty()) return stanzas.front();
    } else {
        for (const Stanza& s : stanzas)
            if (upper(s.server) == upper(server)) return s;
    }
    fail(VLQ_RC_SERVER_NOT_IN_OPTFILE, "server not in option file: " + server);
}

// "-se=alpha" gives the key "SE" and the value "alpha". A repeated server option replaces the
// earlier one, and a value cannot hold blanks because they separate the items.
Options parseOptions(const char* options) {
    Options out;
    if (!options) return out;
    std::istringstream in(options);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (item.size() < 2 || item[0] != '-' || eq == std::string::npos)
            fail(VLQ_RC_INVALID_OPTION, "option not valid: " + item);
        std::string key = upper(item.substr(1, eq - 1));
        std::string value = item.substr(eq + 1);
        if (isPrefixOf(key, "SERVERNAME", 2)) {
            out.server = value;
        } else if (isPrefixOf(key, "COMPRESSALWAYS", 8) || isPrefixOf(key, "TRACEFILE", 6)) {
            // Accepted for the callers' sake; the embedded server has no use for them.
        } else {
            fail(VLQ_RC_INVALID_OPTION, "option not valid: " + item);
        }
    }
    return out;
}

void addStanza(const std::string& path, const Stanza& stanza) {
    // A lock file beside the option file serialises concurrent writers.
    std::string lockPath = path + ".lock";
    // The lock is on a file of its own because the rename below puts a new file in the option
    // file's place, and a lock on the old one would no longer keep writers apart.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open " + lockPath + ": " + std::strerror(errno));
    ::flock(lockFd, LOCK_EX);
    // Closing the descriptor releases the lock, also when a fail() below throws.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lockFd};

    std::string old;
    {
        std::ifstream in(path);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            old = ss.str();
            // This also checks the old text: a bad line throws here, before anything is written.
            for (const Stanza& s : readOptionFile(path))
                if (upper(s.server) == upper(stanza.server))
                    fail(VLQ_RC_INVALID_OPTION, "server " + stanza.server + " is already in " + path);
        }
    }
    // Without this newline the new SERVERNAME would run into an unfinished last line.
    if (!old.empty() && old.back() != '\n') old += '\n';
    std::string text = old + "SERVERNAME " + stanza.server + "\n   STOREDIR " + stanza.storeDir + "\n";
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot write " + tmp + ": " + std::strerror(errno));
    // A short write counts as a failure. The fsync comes before the rename, so that a crash does
    // not leave the file's name on data that had not reached the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        fail(VLQ_RC_STORE_ERROR, "cannot write " + path);
    }
}

}  // namespace vrq
