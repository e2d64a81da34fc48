// The two archive queries of the run-level operations: stubs (one per saved file) into
// the inquire list, multiplexed data objects into the set list.
//
// Both query the session's current file space with an empty high-level name, the
// given low-level name pattern and description pattern, any owner and any date.
// Storage errors arrive as OKR_Vorn::Exception; a stub whose object info has an
// unknown version (or is shorter than its version's fields) throws
// UnknownObjectInfoVersion, and the list keeps what was added before it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "storage/run/run-lists.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/session.h"

struct UnknownObjectInfoVersion : std::runtime_error {
    UnknownObjectInfoVersion() : std::runtime_error("Unknown backint version") {}
};

// The device prefix of stub names: backslash, backslash, full stop, backslash.
inline constexpr char16_t kDevicePrefix[] = u"\\\\.\\";

// 2 when nothing matched, else 0. With `keep_duplicates` false a stub whose file name
// and description are already in the list is dropped. A non-empty `dest` makes the
// save name dest + "/" + the last component of the stored name. `tries`: what the earlier tries
// of this query had (storage/wrapper/query.h).
int archiveQueryStub(OKR_Vorn::Session& session, InquireList& list, const std::u16string& savename,
                     const std::u16string& description, const std::u16string& dest, bool keep_duplicates,
                     OKR_Vorn::QueryTries* tries = nullptr);

// Always 0 (also when nothing matched).
int archiveQueryMux(OKR_Vorn::Session& session, InquireSetList& list, const std::u16string& savename,
                    const std::u16string& description, OKR_Vorn::QueryTries* tries = nullptr);

// The stored object info of a stub into the description (versions 30 and 31).
bool convertObjectInfo(const unsigned char* bytes, std::size_t length, OKR_Object_Description& od);
