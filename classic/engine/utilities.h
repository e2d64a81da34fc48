// Backup ids, object descriptions, time and size texts, paths and random values of the engine.
// Pure functions unless noted; results are new strings.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kvz::classic {

struct RunState;

// "%-6s%02X%02d%02d%02d%02d" (year code = years since 1900 + 54: the format of every program's
// backup ids, storage/run/backup-id.h) and "%-6s%04d%02d%02d%02d%02d" of the local time `when`;
// `second` gets the second of the minute. The id of a run's start, kept by runs that store
// nothing; a backup run takes its id from the hand-out (run-backup-id.h).
std::string makeBid(const std::string& prefix, time_t when, int* second = nullptr);
std::string makeLongBid(const std::string& prefix, time_t when, int* second = nullptr);
// An id of 16 or more characters whose 17th is not "_" without its characters 7 and 8.
std::string shortBid(const std::string& id);

// "%s_%s@%s#%06d %04d", or with copy number c > 0 "%s_%s@%s#%06d %1d.COPY %04d"; the object
// number is `running` + 10000 * start second (+ 5000 for BRARCHIVE).
std::string makeObjectDesc(const std::string& bid, const std::string& server, const std::string& mgmt,
                           int running, int copy, int version, int startSecond, bool brarchive);
std::optional<std::string> descServer(const std::string& desc);
std::optional<std::string> descMgmtClass(const std::string& desc);
int descObjectNumber(const std::string& desc);
int descVersion(const std::string& desc);
int descCopyNumber(const std::string& desc);

std::string elapsedText(long seconds);
std::string hmsText(long seconds);
std::string clockText(long offset);
std::string sizeText(double bytes);

// Path helpers ('/' separates).
std::string baseName(const std::string& path, const std::string& suffix = "");
std::string dirName(const std::string& path);
// The current directory and the path when it is relative; empty when that cannot be read.
std::string makeAbsolutePath(const std::string& path);

// A whole number from 0 to n (0 for n <= 0).
int randomUpto(int n);
// Monotonic seconds with milliseconds, from the installed clock.
double secondsNow();
// The local host's first IPv4 address (network order), 0 when it cannot be found.
uint32_t localIpAddress();
// The local host name, "localhost" when it cannot be read.
std::string localHostName();

// The password asked twice at the terminal (ZUQ0034I, ZUQ0035I, ZUQ0036I); after three rounds
// without a match ZUQ0037I and the run ends (RunEnd{2}).
std::string passwordPrompt(RunState& rs);

}  // namespace kvz::classic
