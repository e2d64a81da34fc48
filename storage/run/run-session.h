// The storage session of a run-level operation (delete, inquire, file-space marks):
// the request's node and password, no owner, the system's application type, the
// option file of the request's server and "-se=<server>".
//
// A server name reaches a path and an option string only after validServerName.
#pragma once

#include <memory>
#include <string>

#include "storage/wrapper/session.h"

// Letters, digits, "_", "." and "-", not beginning with ".".
bool validServerName(const std::u16string& server);

// DirName(VLQI_CONFIG) + "/" + server + ".opt"; empty, after ZUQ0059E to the log,
// when VLQI_CONFIG is not set. The server name must have passed validServerName.
std::string serverOptionFile(const std::u16string& server);

// Opens the session (the wrapper's sign-on with its retries). An invalid server
// name is reported as ZUQ9001E naming it and thrown as OKR_Vorn::Exception; so is
// every refusal of the server.
std::unique_ptr<OKR_Vorn::Session> openRunSession(const std::u16string& node, const std::u16string& password,
                                                  const std::u16string& server);

// The file spaces of the system: one stub per saved file, and the multiplexed data.
OKR_Vorn::Filespace stubFilespace();
OKR_Vorn::Filespace muxFilespace();
