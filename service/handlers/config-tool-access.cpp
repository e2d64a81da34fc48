/*
 * Judges who may send a configuration-tool request and turns the path it names into an open
 * descriptor. configToolPeerAllowed decides from the two end addresses of the connection. For
 * files, allowedToolPath comes first and gives a canonical path, and openAllowed then takes that
 * result and walks down from the folder's descriptor. Both steps read the folder list anew, so a
 * folder dropped from the setting between them can make the open fail.
 */
#include "service/handlers/config-tool-access.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "platform/os/disks.h"
#include "platform/os/open-beneath.h"
#include "platform/os/registry.h"
#include "platform/os/socket-owner.h"
#include "platform/os/socket.h"
#include "service/core/peer-filter.h"
#include "service/core/service-settings.h"
#include "service/core/service-state.h"

namespace kestel {

namespace {

// Gives the remote end when peer is true, else the local one. On failure the result is a default
// address, which configToolPeerAllowed looks for with empty().
kvz::os::SocketAddress endOf(int socket, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    const int rc = peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length);
    if (rc != 0) return {};
    return kvz::os::SocketAddress(raw, length);
}

std::optional<std::string> canonical(const std::string& path) {
    char buffer[PATH_MAX];
    // realpath resolves links and ".." and fails if any part of the path is missing.
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

}  // namespace

bool configToolPeerAllowed(int socket, int32_t type) {
    const kvz::os::SocketAddress peer = endOf(socket, true);
    const kvz::os::SocketAddress self = endOf(socket, false);
    // Starts as refused, so an unknown address or a failed lookup ends in refusal.
    bool allowed = false;
    if (!peer.empty() && !self.empty()) {
        if (peer.isLocalMachine()) {
            const auto owner =
                kvz::os::connectedSocketOwner(peer, self, kvz::os::DiskSettings::fromEnvironment().procRoot);
            // An owner that could not be determined counts as refused, not as the service's own
            // user.
            allowed = owner && (*owner == 0 || *owner == ::geteuid());
        } else {
            const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
            PeerFilter filter(serviceState().toolsHost, settings.allowedPeers);
            allowed = filter.accepts(peer);
        }
    }
    if (!allowed)
        std::cerr << "configuration-tool request " << type << " refused for "
                  << (peer.empty() ? std::string("?") : peer.host()) << std::endl;
    return allowed;
}

std::vector<std::string> configToolFolders() {
    const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
    std::vector<std::string> folders;
    size_t pos = 0;
    const std::string& text = settings.toolPaths;
    // For "/a;tmp;/b" the parts start at 0, 3 and 7; "tmp" is dropped as relative, and pos then
    // becomes 10, past the size of 9. An empty setting gives no folders, so no path is allowed.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(pos, end - pos);
        if (!part.empty() && part[0] == '/') {
            if (auto c = canonical(part)) folders.push_back(*c);
        }
        pos = end + 1;
    }
    return folders;
}

namespace {

// The part of canonical `path` below `folder`: "" for the folder itself, none when outside.
std::optional<std::string> belowFolder(const std::string& path, const std::string& folder) {
    if (path == folder) return std::string();
    // The root already ends in a slash, so the general test below, which expects one after the
    // folder's text, would not match.
    if (folder == "/")
        return path.size() > 1 && path[0] == '/' ? std::optional(path.substr(1)) : std::nullopt;
    // The slash test keeps siblings out: for folder "/opt/tool", "/opt/tool/x" gives "x" but
    // "/opt/toolbox" gives none.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        path[folder.size()] == '/')
        return path.substr(folder.size() + 1);
    return std::nullopt;
}

}  // namespace

bool insideFolders(const std::string& path, const std::vector<std::string>& folders) {
    for (const auto& f : folders)
        if (f == "/" || belowFolder(path, f)) return true;
    return false;
}

int openAllowed(const std::string& path, int flags, mode_t mode) {
    // The first folder that contains the path decides; if it cannot be opened, later ones are not
    // tried.
    for (const auto& folder : configToolFolders()) {
        const auto rest = belowFolder(path, folder);
        if (!rest) continue;
        // O_NOFOLLOW with O_DIRECTORY makes this fail if the folder itself has been replaced by a
        // link.
        FdGuard root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() < 0) return -1;
        return kvz::os::openBeneath(root.get(), *rest, flags, mode);
    }
    return -1;
}

std::optional<std::string> allowedToolPath(const std::string& path, bool mayBeNew) {
    if (path.empty()) return std::nullopt;
    std::optional<std::string> resolved = canonical(path);
    if (!resolved) {
        // A path that does not exist: its folder must, and its last part must be a plain name.
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const size_t slash = trimmed.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
        const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        // The last part is joined on without being resolved, so ".." would climb out of the
        // checked folder. A trailing slash, as in "/a/new/", is refused through the changed size.
        if (last.empty() || last == "." || last == ".." || trimmed.size() != path.size()) return std::nullopt;
        const auto dir = canonical(folder);
        if (!dir) return std::nullopt;
        // For the root the folder text is left out, giving "/x" instead of "//x".
        resolved = (*dir == "/" ? "" : *dir) + "/" + last;
        if (!insideFolders(*resolved, configToolFolders())) {
            std::cerr << "configuration-tool path refused: " << path << std::endl;
            return std::nullopt;
        }
        // Comes after the folder check, so a missing path outside the folders is still logged.
        if (!mayBeNew) return std::nullopt;
        return resolved;
    }
    if (!insideFolders(*resolved, configToolFolders())) {
        std::cerr << "configuration-tool path refused: " << path << std::endl;
        return std::nullopt;
    }
    return resolved;
}

}  // namespace kestel
