// The handlers of the application-server client's requests: file backup (1302), restore (1308) and
// delete (1314) through the outside program datamover, database backup (1304) and restore (1310)
// through the database bridge.
//
// Like the configuration tool's handlers they first check the peer: a refused peer gets no answer
// and its connection ends. Every other request gets exactly one answer on its connection, and the
// handler returns 0. Check values and the bridge library are service settings, read per request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/handlers/appserver-messages.h"
#include "service/handlers/config-tool-handlers.h"

namespace kestel {

class JobSetup;

KESTEL_CONFIG_TOOL_HANDLER(KVZOR_BackupMessageHandler, 1302)
KESTEL_CONFIG_TOOL_HANDLER(KVZOR_BackupDBMessageHandler, 1304)
KESTEL_CONFIG_TOOL_HANDLER(KVZOR_RestoreMessageHandler, 1308)
KESTEL_CONFIG_TOOL_HANDLER(KVZOR_RestoreDBMessageHandler, 1310)
KESTEL_CONFIG_TOOL_HANDLER(KVZOR_DeleteMessageHandler, 1314)

// Texts of the answers.
inline constexpr char16_t kCheckMismatch[] = u"check value does not match";
inline constexpr char16_t kInputListFailed[] = u"failed to open the input file";
inline constexpr char16_t kOutputListFailed[] = u"failed to open the output file";
inline constexpr char16_t kNoFilesToRestore[] = u"no files to restore found";
inline constexpr char16_t kNotAllRestored[] = u"could not restore all files";

// The registry key and value of the application server's root folder.
inline constexpr const char* kAppServerKey = "SOFTWARE\\Quarnell\\Orvanta Application Server\\3.5";
inline constexpr const char* kAppServerRootValue = "APPSERVER_ROOT";

// The files a backup request names, in order and once each: regular files as they are, folders by
// their walk (entries whose names begin with "." are not entered), other kinds left out. Appends
// one ZUQ0031W line per name that cannot be found to `text`.
std::vector<std::string> appServerBackupFiles(const std::vector<std::u16string>& names, std::u16string& text);

// The five handlers for every job, after the configuration tool's, and the start step that points
// the in-process vendor library at this service (pointLibraryAtService).
void addAppServerHandlers(JobSetup& setup);

}  // namespace kestel
