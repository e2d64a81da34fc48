// The BACKINT lists of a run: the four list readers, found and deleted objects, result lines, and
// the work on the lists while agents run (next files, status changes, retries, redo-log copies,
// the end-of-run report and the file_online switch protocol with BRBACKUP).
#pragma once

#include <array>
#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

// Readers: 0, or -1 when nothing was read (or, for deletes, the operator declined).
int readBackupList(RunState& rs);
int readInquireList(RunState& rs);
int readRestoreList(RunState& rs);
int readDeleteList(RunState& rs);

void addFoundObject(RunState& rs, const std::string& server, const std::string& desc, const std::string& name,
                    const std::string& insDate, const std::string& expDate, double size);
void addDeletedObject(RunState& rs, const std::string& desc, const std::string& name);
void numberFoundObjects(RunState& rs);
void writeResultLines(RunState& rs);
void buildRestoreList(RunState& rs);
void writeDeletedLines(RunState& rs);
void dumpFileList(const FileList& list);

// Result lines.
void resultLine(RunState& rs, const std::string& line);
std::string savedLine(const RunState& rs, const std::string& name);
std::string errorLine(const std::string& name);

// The list a function works on: the send list for a backup, the restore list otherwise.
FileList& workList(RunState& rs);

using Slots = std::array<std::string, 8>;

using Records = std::array<FileRecord*, 8>;

// Files for one backup request: the number of slots filled, 0 when nothing is left, -1 after a
// failed switch step. `records`, if given, receives the records chosen.
int getNextBackupFiles(RunState& rs, Slots& names, std::array<double, 8>& sizes, std::array<int, 8>& copies,
                       Records* records = nullptr);
// Files for one restore request and the records chosen: the number of slots filled.
int getNextRestoreFiles(RunState& rs, const std::string& host, Slots& names, Slots& paths,
                        std::array<double, 8>& sizes, Slots& descs, std::string& server, Records& records);

int markFile(RunState& rs, const std::string& name, int status, int copy);
// Sets this record's status as markFile does: 0, or -1 when it has that status already.
int markRecord(RunState& rs, FileRecord& r, int status);
int markAllFiles(RunState& rs, int status);
int countDoneCopies(RunState& rs, const std::string& name);
int getPreferredRedoLogCopy(RunState& rs, const std::string& name);
int switchRestoreCopy(RunState& rs, const std::string& name);
int getCopyNumberFromMgmtReleased(RunState& rs);
bool sessionAvailableForCopyNumber(RunState& rs, int copy);
void writeRunReport(RunState& rs);

// The exit-on-error rule: counts a final error; when the count reaches EXITONERROR every waiting
// file is failed with an "#ERROR" line and the result is true.
bool exitOnErrorFired(RunState& rs);

// The switch protocol's steps: 0, or -1 on failure.
int writeSwitchList(RunState& rs, const std::string& file, bool begin);
int waitSwitchSemaphore(RunState& rs);
int readSwitchLog(RunState& rs);

}  // namespace kvz::classic
