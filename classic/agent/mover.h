// The data mover: up to 8 files between the disks and one storage object. Disk threads, one per
// file, and with compression one codec thread per file, meet the storage function (run in the
// caller's thread) in two pools of fixed-size blocks; every reservation and state change happens
// under one block-control mutex, hand-over uses binary semaphores waited on with a time limit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "classic/agent/layout.h"
#include "platform/os/restore-target.h"

namespace kvz::classic::agent {

enum Task : int {
    DISK_BACKUP = 0,
    CMPR_BACKUP = 1,
    VORN_BACKUP = 2,
    DISK_RESTORE = 3,
    CMPR_RESTORE = 4,
    VORN_RESTORE = 5,
    DISK_BACKUP_NOMEMCOPY = 6,
    VORN_BACKUP_NOMEMCOPY = 7,
    DISK_RESTORE_NOMEMCOPY = 8,
    VORN_RESTORE_NOMEMCOPY = 9,
};
const char* TaskName(int task);

enum BlockState : int { IN_USE = 0, OK_2_READ = 1, OK_2_WRITE = 2, PARTIAL_READ = 3, PARTIAL_WRITE = 4 };

struct Block {
    int iSizeData = 0;
    unsigned char* start = nullptr;
    unsigned char* pbData = nullptr;
    int iOffset = 0;
    int iLength = 0;
    int State = OK_2_WRITE;
    int iFileNum = -1;
    uint32_t uiSequenceNum = 0;
    bool fLastBlock = false;
};

struct PerfTest {
    int32_t iDiskDoNothing = 0, iCmprDoNothing = 0, iVornDoNothing = 0, iRandomContent = 0,
            iTimeoutMillisec = 1000;
};

// Seconds per stage (active, waiting) and the compression ratio of one file.
struct FileResult {
    double diskActive = 0, diskWaiting = 0, cmprActive = 0, cmprWaiting = 0, vornActive = 0, vornWaiting = 0,
           ratio = 1.0;
};
using Results = std::array<FileResult, 8>;

// One file of a transfer: its name on disk (source or destination), copy number, size and, on
// restore, its object information (which gives its stream index) and its target, opened by the
// caller (staged and claimed for the run by kvz::os::openRestoreTargetForRun) and owned by it: the disk
// thread writes the descriptor, a staging file that reaches the name only when the caller publishes it
// after the whole transfer, so an abort leaves the name as it was (a device, and an existing file
// whose data had no room to be staged, are written in place: target->inPlace()).
// `who` names the target for the run's claim, the same on every try of it.
struct MoverFile {
    std::string name;
    std::string who;
    int32_t copy = 0;
    double size = 0;
    ObjectInfo info;
    const kvz::os::RestoreTarget* target = nullptr;
};

int InitThreadSync();
int CleanupThreadSync();
int AllocateBuffers();
int FreeBuffers();
void AdjustBlockSizes(int* diskBlock, int* vornBlock);
int CreateAndInitBcs(int diskBlock, int* totalDisk, int vornBlock, int* totalVorn, int files, int task,
                     int headerLength);
void DestroyBcs();
void InitBuffersWithRandomContent(int percentage);
void AbortAllThreads();

// The block arrays, for tests and dumps.
std::vector<Block>& BcsDisk();
std::vector<Block>& BcsVorn();
int ReserveBlocks(int task, int fileNum, int* source, int* target, int files);
int SetBlockStatus(int task, int fileNum, int source, int read, int target, int written, bool full, bool last,
                   int headerLength, int files, const std::array<bool, 8>& keep, bool* signal);
int GetBlockWithLowestSequenceNum(std::vector<Block>& bcs, int state, int fileNum);

// Backup of 1 to 8 files into the storage object the caller has begun: 0, or -1 when a thread
// failed (its cause went to the parent).
int PutFiles(const std::vector<MoverFile>& files, int compression, const PerfTest& perf, uint32_t handle,
             double* diskActive, double* vornActive, Results* results);
// Restore of the listed files of a stream of numMultiplex files from object {hi, lo}: 0, -1, or
// -3 for corrupt data.
int GetFiles(const std::vector<MoverFile>& files, int numMultiplex, int compression, const PerfTest& perf,
             int carried, int headerLength, uint32_t handle, uint32_t objHi, uint32_t objLo,
             double* diskActive, double* vornActive, Results* results);

}  // namespace kvz::classic::agent
