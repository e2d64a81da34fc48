// Disk numbers of the files of a backup and the use count of each disk, so that parallel agents
// read from different physical disks: fixed drives, the manual sorting file, logical disks.
#pragma once

#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

inline constexpr int32_t kLogicalDisk = 10000, kSortDisk = 100000;

void addDisk(RunState& rs, int32_t number, const std::string* name, int32_t value);
void addSortFile(RunState& rs, int32_t number, const std::string& name);
int readSortFileList(RunState& rs);
int scanLocalDrives(RunState& rs);
// The physical disk of a path's file system: ordinal + 1, 0 when unknown.
int32_t driveToDisk(const std::string& path);
int32_t getFileDisk(const FileRecord& r);
int32_t getSortFileDisk(RunState& rs, const FileRecord& r);
void markUsedDisks(RunState& rs, FileList& list);
int diskUse(RunState& rs, int32_t number);
int diskRelease(RunState& rs, int32_t number);
int diskUseCount(const RunState& rs, int32_t number);
std::string diskName(const RunState& rs, int32_t number);
int32_t diskNumber(const RunState& rs, const std::string& name);
void diskInfo(RunState& rs);
// Logical disk numbers from the upper-cased path, registered by their names.
int32_t sapDiskOf(RunState& rs, const std::string& path);

FileRecord* getNextFileOnIdleDisk(RunState& rs, FileList& list, const std::string& host);
FileRecord* getNextFile(FileList& list, const std::string& host);
FileRecord* getNextFileWithCopyNumber(RunState& rs, FileList& list, const std::string& host, int copy);
FileRecord* getNextFileForCopies(RunState& rs, FileList& list, const std::string& host);

std::string strToUpper(std::string text);

}  // namespace kvz::classic
