// The answer of a backint inquiry for the calling host, from the run's lists: backup
// lines, saved-file lines and not-found lines, one listing callback per line.
#pragma once

#include "storage/run/run-lists.h"

// 1 when the file list is empty (nothing written), else 0. The form of the whole
// listing follows from the first requested file; the lists are not changed.
int printFiles(const RunContext& run);

// "unlimited" for year 65535, else the date and time ("%x %X") as local time.
std::u16string expirationText(const OKR_Expiration& e);
