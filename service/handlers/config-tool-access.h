// Who may use the configuration tool's requests, and which paths they may name.
//
// A remote peer must have an address of the tools host or of a host in allowedpeers; a local
// peer (loopback or an address of this machine) must own its socket as root or as the
// service's own user. Paths must lie, once made canonical, inside one of the toolpaths folders.
// The settings come from the registry at each check, so a changed setting applies to the next
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestel {

// True when the peer of the connected socket may send configuration-tool requests. Otherwise
// writes the refusal line naming the type and the peer's address.
bool configToolPeerAllowed(int socket, int32_t type);

// The folders of the toolpaths setting, canonical; relative or missing ones are dropped.
std::vector<std::string> configToolFolders();

// The canonical form of `path` (multibyte form) when it lies in an allowed folder: realpath of
// the path, or for a path that does not exist (allowed only with mayBeNew) realpath of its
// folder joined with its last part. None, with a log line when it lies outside, otherwise.
std::optional<std::string> allowedToolPath(const std::string& path, bool mayBeNew = false);

// True when canonical `path` is one of `folders` or lies below one.
bool insideFolders(const std::string& path, const std::vector<std::string>& folders);

}  // namespace kestel
