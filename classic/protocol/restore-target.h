// Where a restore of the earlier engine puts a stored file, and how long its names may be. Pure
// functions, any thread.
//
// The rule, for the engine's list readers and its agents alike: a stored name and a target
// folder each travel in a text field of the agents' requests, which carries kRequestText
// bytes; the destination (the folder, "/" and the stored name's bytes behind its last "/", a
// backslash being part of a name; or the stored name itself) must be shorter than PATH_MAX (its
// terminator included). A file beyond either is refused with targetRefusal's reason: it gets
// "#ERROR" and exit code 2, never "#NOTFOUND" and never a cut name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kvz::classic {

// Characters of a name or path field of the parent-agent requests (256 bytes with the NUL).
inline constexpr size_t kRequestText = 255;

// The destination of a stored file restored into `folder` (none: the stored name itself); empty
// when its last component is empty, "." or "..".
std::string restoreDestination(const std::string& storedName, const std::string& folder);

// Why a stored name (with a target folder, possibly empty) cannot be asked for or restored by
// length; none when it can.
std::optional<std::string> targetRefusal(const std::string& storedName, const std::string& folder);

}  // namespace kvz::classic
