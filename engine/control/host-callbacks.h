// The caller functions through which the library talks to its calling host: one per callback type.
//
// Each takes the host's table (ended by an entry of type 0) and the caller kind of the run
// (stat_info.database: 5 a backint run, any other value a library run); the overloads on a
// controller read both from it at each call. The first entry of the wanted type is used; later ones
// of the same type are never reached. Functions are cast per type:
//   3  void(const char*)                                   listing lines (narrow text)
//   5  void(char*)                                         the operator's reply, into 1024 bytes
//   6  void(std::u16string*)                               a password
//   7  void(const std::u16string&)                         output lines of a backint host
//   9  int(const ZOLT_FilePart*, int)                      set files online
//   10 int(OKR_Object_Description* const*, int)           saved or failed objects
// Text outputs without an entry of their type fall back to the table's first entry, called as
// type 3. No lock is taken: the host's functions must accept calls from any thread. A null table,
// or one whose first entry is the end entry, receives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/control/host-callback.h"

class OKR_Object_Description;
class ZOLT_Control;
class ZOLT_FilePart;

namespace zolt_host {
inline constexpr int32_t kListOutput = 3;
inline constexpr int32_t kGetReply = 5;
inline constexpr int32_t kGetPassword = 6;
inline constexpr int32_t kOutput = 7;
inline constexpr int32_t kSetFileOnline = 9;
inline constexpr int32_t kFileDone = 10;
inline constexpr int32_t kBackintCaller = 5;
inline constexpr size_t kReplyBufferSize = 1024;

// The first entry of the type, or null.
const ZOLT_HostCallback* findCallback(const ZOLT_HostCallback* table, int32_t type);
}  // namespace zolt_host

// Backint run: the first type-7 entry gets the text itself, else entry 0 its multibyte form.
// Library run: entry 0 gets the multibyte form.
void callHostOutput(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& text);
// Backint run: the first type-3 entry, else entry 0, gets the multibyte form: listing lines
// carry file names, which keep their bytes. Library run: entry 0 gets the multibyte form.
void callHostListOutput(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& text);
// The host's reply (up to its first zero within the 1024 bytes), or none without a type-5 entry
// (after ZUQ2002E to the process-wide log context).
std::optional<std::string> callHostGetReply(const ZOLT_HostCallback* table);
// The ASCII form of the password the host writes into the library's string, or none without a
// type-6 entry (after ZUQ2002E). The library's string is wiped before it is freed.
std::optional<std::string> callHostGetPassword(const ZOLT_HostCallback* table);
// Backint run: the first type-9 entry's result; 0 without one and in a library run.
int callHostSetFileOnline(const ZOLT_HostCallback* table, int32_t callerKind, const ZOLT_FilePart* parts,
                          int count);
// Backint run: the first type-10 entry's result; 0 without one and in a library run.
int callHostFileDone(const ZOLT_HostCallback* table, int32_t callerKind,
                     OKR_Object_Description* const* objects, int count);
// Reports one object that was not saved: a description with only the file name (size 0, the other
// texts empty) through callHostFileDone.
int callHostFileFailed(const ZOLT_HostCallback* table, int32_t callerKind, const std::u16string& fileName);

// The same with the controller's table and caller kind.
void callHostOutput(const ZOLT_Control& control, const std::u16string& text);
void callHostListOutput(const ZOLT_Control& control, const std::u16string& text);
std::optional<std::string> callHostGetReply(const ZOLT_Control& control);
std::optional<std::string> callHostGetPassword(const ZOLT_Control& control);
int callHostSetFileOnline(const ZOLT_Control& control, const ZOLT_FilePart* parts, int count);
int callHostFileDone(const ZOLT_Control& control, OKR_Object_Description* const* objects, int count);
int callHostFileFailed(const ZOLT_Control& control, const std::u16string& fileName);
