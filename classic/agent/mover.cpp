/*
 * Moves the data of up to eight files between disk and the object store through two pools of
 * reusable blocks. On backup one disk thread per file fills disk blocks, an optional codec thread
 * per file packs them into storage blocks, and the calling thread sends them; without compression
 * the disk blocks are sent directly, and restore runs the same path backwards. The stages meet
 * only in ReserveBlocks and SetBlockStatus, which change block states under one mutex, while
 * binary semaphores wake waiting stages. InitThreadSync, AdjustBlockSizes and CreateAndInitBcs
 * must run, in that order or with the sync set up later, before PutFiles or GetFiles.
 */
#include "classic/agent/mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "classic/agent/agent-state.h"
#include "classic/agent/codecs.h"
#include "classic/agent/session.h"
#include "platform/os/os-error.h"
#include "platform/os/sequential-file.h"
#include "platform/vrqapi/vrqapi.h"

namespace kvz::classic::agent {

namespace {

// 65536 bytes more than kDiskPool (5242880 + 65536 = 5308416), because CreateAndInitBcs moves the
// first block up to the next 64 KiB boundary and may skip that much.
constexpr size_t kDiskBuffer = 5308416;
// 8 bytes more than kVornPool, the most that the 8-byte alignment of the first storage block can
// skip.
constexpr size_t kVornBuffer = 4194312;
constexpr int kDiskPool = 5242880;
constexpr int kVornPool = 4194304;
constexpr int kMaxBlocks = 1600;

// A binary semaphore: at most one count.
class BinSem {
  public:
    // The flag is set under the lock, so a post that comes just before a wait is kept and that
    // wait returns at once. Several posts before one wait count as one, which is why a woken
    // thread must look at the block states itself.
    void post() {
        {
            std::lock_guard<std::mutex> g(m_);
            set_ = true;
        }
        cv_.notify_one();
    }
    // Waits up to ms milliseconds; a timeout is a normal wake-up.
    void wait(int ms) {
        std::unique_lock<std::mutex> lk(m_);
        // A zero or negative time becomes 1 ms, so a caller that retries in a loop still gives up
        // the processor between tries.
        cv_.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 1), [&] { return set_; });
        set_ = false;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // Starts set, so the first wait on a new semaphore returns immediately and costs at most one
    // extra try.
    bool set_ = true;
};

// One semaphore per file for the disk and codec threads, indexed by file number, hence the limit
// of 8 files. The storage side is a single thread and needs one.
struct Sync {
    std::array<BinSem, 8> disk, cmpr;
    BinSem vorn;
};

// The state shared by all stages of a transfer. It exists once per process, so two transfers
// cannot run at the same time.
struct Mover {
    std::unique_ptr<kvz::os::AlignedBuffer> diskBuffer;
    std::unique_ptr<unsigned char[]> vornBuffer;
    // The blocks hold pointers into the two buffers above, not memory of their own; the buffers
    // must outlive any use of them.
    std::vector<Block> disk, vorn;
    int granularity = 0;
    int diskBlock = 0, vornBlock = 0;
    // Guards the states, numbers and lengths of the blocks and startIndex while threads run. The
    // data bytes of a block are not covered: a block in state IN_USE belongs to the thread that
    // reserved it.
    std::mutex bcsMutex;
    std::unique_ptr<Sync> sync;
    // Polled by the loops of all stages. It stays set after a failure until the next PutFiles or
    // GetFiles clears it.
    std::atomic<int> abort{0};
    int startIndex = 0;
};

Mover& mv() {
    static Mover m;
    return m;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isStorageTask(int task) {
    return task == 2 || task == 5 || task == 7 || task == 9;
}

// Counts blocks in every state, also those already free, since a released block keeps its number.
// The result plus one is therefore above each number the file still has in the pool; 0 when it has
// none, so numbering starts at 1.
uint32_t highestSeq(const std::vector<Block>& bcs, int fileNum) {
    uint32_t h = 0;
    for (const Block& b : bcs)
        if (b.iFileNum == fileNum && b.uiSequenceNum > h) h = b.uiSequenceNum;
    return h;
}

// A negative fileNum matches blocks of any file. Returns the index, or -1 when no block fits.
int firstWithState(const std::vector<Block>& bcs, int state, int fileNum) {
    for (size_t i = 0; i < bcs.size(); ++i)
        if (bcs[i].State == state && (fileNum < 0 || bcs[i].iFileNum == fileNum)) return static_cast<int>(i);
    return -1;
}

// The header goes into the 24 bytes just before pbData, so header and data can be sent as one
// piece. The stored length includes the header: 1000 data bytes give 1024.
void writeHeaderOf(Block& b) {
    writeBlockHeader(b.pbData - kHeaderLength,
                     BlockHeader{1, kHeaderLength, b.iFileNum, b.iLength + kHeaderLength, b.fLastBlock});
}

// Input and results of one stage. Each thread writes only its own instance, and runAll reads the
// results after the join, so no lock is needed.
struct Params {
    MoverFile file;
    int fileNum = 0;
    int numMultiplex = 1;
    int compression = 0;
    PerfTest perf;
    int headerLength = 0;
    uint32_t handle = 0;
    vlqU64 objId{};
    int task = 0;
    int result = 0;
    // For restore, indexed by stream number: true for the streams whose data is wanted.
    std::array<bool, 8> keep{};
    double bytesIn = 0, bytesOut = 0, active = 0, waiting = 0;
};

// Reserves by `task`, waiting on `sem` between tries; false on abort.
bool reserve(int task, int fileNum, int* src, int* tgt, int files, BinSem& sem, const PerfTest& perf,
             double& waiting) {
    // The wait has a time limit because posts can merge or go to a thread that finds nothing; a
    // lost wake-up then costs one timeout rather than a hang. The abort flag is checked before
    // each try.
    Mover& m = mv();
    while (m.abort == 0) {
        if (ReserveBlocks(task, fileNum, src, tgt, files)) return true;
        const double t0 = now();
        sem.wait(perf.iTimeoutMillisec);
        waiting += now() - t0;
    }
    return false;
}

void postAll(std::array<BinSem, 8>& sems, int files) {
    for (int i = 0; i < files && i < 8; ++i) sems[static_cast<size_t>(i)].post();
}

// Writes len bytes at offset, going on after a short write: 0, or the errno of the write that
// failed (ENOSPC for one that took nothing without naming a cause: the file system is full).
int writeAt(int fd, const unsigned char* data, size_t len, off_t offset) {
    size_t put = 0;
    while (put < len) {
        const ssize_t w = ::pwrite(fd, data + put, len - put, offset + static_cast<off_t>(put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        put += static_cast<size_t>(w);
    }
    return 0;
}

// The errno an exception carries (0 when it names none).
int errorCode(const std::exception& e) {
    // The cast yields null for exceptions of other types, which leaves the message text as the
    // only cause reported.
    const auto* os = dynamic_cast<const kvz::os::OsError*>(&e);
    return os != nullptr ? os->code() : 0;
}

// Reads up to size bytes, going on after short reads of whole pages.
ssize_t readBlock(kvz::os::SequentialFile& f, unsigned char* at, size_t size) {
    size_t got = 0;
    while (got < size) {
        const size_t n = f.read(at + got, size - got);
        if (n == 0) break;
        got += n;
        // After a partial page the next read would start at an unaligned address, so the block
        // ends here. The caller takes a block that is not full as the end of the file.
        if (n % kvz::os::kAlignment != 0) break;
    }
    return static_cast<ssize_t>(got);
}

// Backup reads the file block by block into the disk pool; restore writes the pool's blocks back
// in sequence order. The running total `done` is both the progress count and, on restore, the
// write offset, so blocks must arrive without gaps.
void ThreadDisk(Params* p) {
    Mover& m = mv();
    AGENT_TRACE(11, "Thread DISK started. iFileNum = %d. Standard-Disk-IO.", p->fileNum);
    AGENT_TRACE(11, "DISK: file name = %s, iNumMultiplex = %d, iFileNum = %d", p->file.name.c_str(),
                p->numMultiplex, p->fileNum);
    const double start = now();
    const bool backup = p->task == DISK_BACKUP || p->task == DISK_BACKUP_NOMEMCOPY;
    const bool doNothing = p->perf.iDiskDoNothing != 0;
    std::vector<Block>& bcs = m.disk;
    std::optional<kvz::os::SequentialFile> in;
    int out = -1;
    bool direct = false;
    if (!doNothing) {
        if (backup) {
            try {
                in.emplace(kvz::os::SequentialFile::open(p->file.name, kvz::os::SequentialFile::Mode::Read));
            } catch (const std::exception& e) {
                sendError(0, kSystemError, errorCode(e),
                          format("Disk thread: CreateFile(..) failed to open the file '%s' : %s ",
                                 p->file.name.c_str(), e.what()));
                // The other stages may be waiting for blocks this thread will not deliver, so they
                // must be told before it leaves.
                AbortAllThreads();
                p->result = -1;
                return;
            }
        } else if (p->file.target == nullptr || p->file.target->fd < 0) {
            sendError(0, kInternalError, 0,
                      format("Disk thread: no target opened for the file '%s'", p->file.name.c_str()));
            AbortAllThreads();
            p->result = -1;
            return;
        } else {
            out = p->file.target->fd;
            direct = p->file.target->direct;
        }
    }
    double done = 0, lastProgress = 0;
    bool lastDone = false, looked = false, emptyFailed = false;
    const std::array<bool, 8> none{};
    while (m.abort == 0 && !lastDone) {
        int blk = -1;
        BinSem& sem = m.sync->disk[static_cast<size_t>(p->fileNum)];
        if (backup) {
            if (!reserve(p->task, p->fileNum, nullptr, &blk, p->numMultiplex, sem, p->perf, p->waiting))
                break;
            Block& b = bcs[static_cast<size_t>(blk)];
            ssize_t got = 0;
            if (doNothing) {
                const double left = p->file.size - done;
                // In the simulated run the size alone decides the length. For size 10000 and
                // blocks of 4096 the results are 4096, 4096 and 1808. The 0.1 keeps a double that
                // lies just below a whole number from being cut to one less.
                got = static_cast<ssize_t>(left < b.iSizeData ? left + 0.1 : b.iSizeData);
                if (got <= 0 && p->file.size > 0.1) got = -1;
                if (got < 0) got = -1;
            } else {
                try {
                    got = readBlock(*in, b.pbData, static_cast<size_t>(b.iSizeData));
                } catch (const std::exception& e) {
                    got = -1;
                    sendError(0, kSystemError, errorCode(e),
                              format("Error during reading file '%s' : %s", p->file.name.c_str(), e.what()));
                }
            }
            if (got < 0) {
                AbortAllThreads();
                // The reserved block is still handed back through SetBlockStatus, with length 0,
                // instead of staying IN_USE.
                got = 0;
            }
            done += static_cast<double>(got);
            // The last block is the one that is not full or that reaches the expected size. A file
            // of exactly 8192 bytes thus ends with its second 4096-byte block, with no empty one
            // after it, and an empty file gives one block of length 0 that carries the end mark.
            lastDone = got < b.iSizeData || !(done + 0.1 < p->file.size);
            bool signal = false;
            if (SetBlockStatus(p->task, p->fileNum, -1, 0, blk, static_cast<int>(got), false, lastDone,
                               kHeaderLength, p->numMultiplex, none, &signal) != 0) {
                AGENT_TRACE(1, "DISK: SetBlockStatusInBuffer failed");
                AbortAllThreads();
            }
            if (signal) {
                // With compression the file's codec thread is next in line; without it the storage
                // side takes the disk block directly.
                if (p->task == DISK_BACKUP)
                    m.sync->cmpr[static_cast<size_t>(p->fileNum)].post();
                else
                    m.sync->vorn.post();
            }
        } else {
            if (!reserve(p->task, p->fileNum, &blk, nullptr, p->numMultiplex, sem, p->perf, p->waiting))
                break;
            Block& b = bcs[static_cast<size_t>(blk)];
            const size_t len = static_cast<size_t>(b.iLength);
            // Emptying the file waits until the first block has been reserved, so a restore that
            // aborts earlier does not touch the old content here.
            if (!doNothing && !looked) {
                looked = true;
                // The file's own data has come: a regular (staging) file starts empty. A device is
                // written as it is.
                struct stat st {};
                if (::fstat(out, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(out, 0) != 0)) {
                    // Saved at once, because formatting and sending the message may change errno.
                    const int err = errno;
                    sendError(0, kSystemError, err,
                              format("Error during writing file '%s' : %s", p->file.name.c_str(),
                                     std::strerror(err)));
                    AbortAllThreads();
                    emptyFailed = true;
                }
            }
            if (!doNothing && len > 0 && !emptyFailed) {
                int err = writeAt(out, b.pbData, len, static_cast<off_t>(done));
                // An unbuffered write needs whole aligned pages, which a short block does not
                // have. The block is written again from the same offset, so bytes the first try
                // did put are simply overwritten.
                if (err != 0 && direct) {
                    // The short last block cannot go through the unbuffered handle.
                    AGENT_TRACE(201, "WriteFile() failed for file '%s' : %s File will be reopened.",
                                p->file.name.c_str(), std::strerror(err));
                    // Cleared so that later blocks go straight through the now buffered descriptor
                    // and a second error is reported rather than retried.
                    direct = false;
                    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_DIRECT);
                    err = writeAt(out, b.pbData, len, static_cast<off_t>(done));
                }
                if (err != 0) {
                    // An existing file written in place (no room to stage its data) lost its old bytes.
                    const bool inPlace = p->file.target != nullptr && p->file.target->inPlace();
                    sendError(0, kSystemError, err,
                              format("Error during writing file '%s' : %s%s", p->file.name.c_str(),
                                     std::strerror(err), inPlace ? " (the file was left incomplete)" : ""));
                    AbortAllThreads();
                }
            }
            done += static_cast<double>(len);
            lastDone = b.fLastBlock;
            bool signal = false;
            if (SetBlockStatus(p->task, p->fileNum, blk, static_cast<int>(len), -1, 0, false, false, 0,
                               p->numMultiplex, none, &signal) != 0) {
                AGENT_TRACE(1, "DISK: SetBlockStatusInBuffer failed");
                AbortAllThreads();
            }
            if (signal) {
                if (p->task == DISK_RESTORE)
                    m.sync->cmpr[static_cast<size_t>(p->fileNum)].post();
                else
                    m.sync->vorn.post();
            }
        }
        // Progress goes out about every 10 million bytes. The size test keeps the division below
        // from running on a size of 0.
        if (done - lastProgress > 10000000.0 && p->file.size > 0.1) {
            lastProgress = done;
            sendProgress(p->fileNum, done / p->file.size * 100.0, p->file.name, p->file.copy);
        }
    }
    const bool aborted = !lastDone;
    sendProgress(p->fileNum, 100.0, p->file.name, p->file.copy);
    // What an abort leaves is the staging file alone, which goes with its target: the name stays
    // as it was (a file written in place stays as far as it was written).
    p->bytesIn = p->bytesOut = done;
    // Elapsed time less the time spent waiting for blocks, so time blocked in file calls counts as
    // active.
    p->active = now() - start - p->waiting;
    if (aborted && p->result == 0) p->result = -1;
    AGENT_TRACE(11, "Thread DISK: while loop finished. iFileNum = %d", p->fileNum);
    AGENT_TRACE(11, aborted ? "Thread DISK aborted. iFileNum = %d" : "Thread DISK finished. iFileNum = %d",
                p->fileNum);
}

// Takes one source and one target block per round and runs the codec over what is left of each.
// Source and target seldom end together, so either may stay partly done and be picked up again in
// the next round. Since each file has a single codec thread, it has at most one partial block on
// each side.
void ThreadCmpr(Params* p) {
    Mover& m = mv();
    AGENT_TRACE(11, "Thread CMPR started. iFileNum = %d", p->fileNum);
    const double start = now();
    const bool backup = p->task == CMPR_BACKUP;
    Codec codec =
        p->compression != 0 ? (backup ? RunLengthNullCompressFast : RunLengthNullExpandFast) : RunLengthCopy;
    if (p->perf.iCmprDoNothing) codec = RunLengthNoOp;
    std::vector<Block>& srcs = backup ? m.disk : m.vorn;
    std::vector<Block>& tgts = backup ? m.vorn : m.disk;
    const std::array<bool, 8> none{};
    unsigned char carry[8];
    int carried = 0;  // a record cut at the end of the last source, carried into the next
    bool lastDone = false;
    while (m.abort == 0 && !lastDone) {
        int s = -1, t = -1;
        if (!reserve(p->task, p->fileNum, &s, &t, p->numMultiplex,
                     m.sync->cmpr[static_cast<size_t>(p->fileNum)], p->perf, p->waiting))
            break;
        Block& S = srcs[static_cast<size_t>(s)];
        Block& T = tgts[static_cast<size_t>(t)];
        int r = 0, w = 0, rc = 0;
        const int left = S.iLength - S.iOffset;
        if (carried > 0 && left > 0) {
            // The carried bytes and the start of this source as one record.
            unsigned char rec[16];
            // The joined record is at most 8 bytes: with 3 bytes carried, up to 5 are borrowed
            // from the new source.
            const int take = std::min(left, 8 - carried);
            std::memcpy(rec, carry, static_cast<size_t>(carried));
            std::memcpy(rec + carried, S.pbData + S.iOffset, static_cast<size_t>(take));
            int rr = 0;
            rc = codec(rec, carried + take, carried + take, &rr, T.pbData + T.iOffset,
                       T.iSizeData - T.iOffset, &w);
            // Only the bytes taken from this source count as read. With 3 carried and 8 consumed,
            // r is 5 and the next round starts at offset 5. If the codec did not get past the
            // carried bytes, they are kept and the source does not move.
            if (rc == 0 && rr >= carried) {
                r = rr - carried;
                carried = 0;
            } else if (rc != -3) {
                rc = 0, w = 0, r = 0;
            }
        } else if (left > 0) {
            rc = codec(S.pbData + S.iOffset, S.iSizeData - S.iOffset, left, &r, T.pbData + T.iOffset,
                       T.iSizeData - T.iOffset, &w);
        }
        // Data that cannot be decoded ends the whole transfer; -3 is kept as the result so it can
        // be told apart from other failures.
        if (rc == -3) {
            sendError(-3, kBadData, 0, "*** Error while decompressing. Got corrupted data from VORN");
            AbortAllThreads();
            p->result = -3;
            return;
        }
        // These codes are treated as no progress. With w at 0 the target is closed below, and the
        // next round tries the same source with another target.
        if (rc == -1 || rc == -2) r = w = 0;
        bool used = S.iOffset + r >= S.iLength;
        // A source with bytes left means the target had no more room or the codec stopped, so the
        // target is passed on. For example, 3000 of 4096 bytes consumed closes the target and
        // leaves the source partial at offset 3000; a source used up entirely leaves the target
        // open for the next one.
        bool full = w == 0 || !used;
        // Applies to a round that wrote nothing on a short tail. With a chunk of 1000 bytes, one
        // round may consume 997; the next sees 3 bytes, writes nothing, and those 3 are carried.
        // The last source is excluded because no later chunk could complete its record.
        if (!backup && w == 0 && !used && !S.fLastBlock && S.iLength - S.iOffset - r < 8 && carried == 0) {
            // A record cut at the end of this chunk: keep its start for the next one.
            carried = S.iLength - S.iOffset - r;
            // The copy must come before SetBlockStatus frees the source, whose bytes may then be
            // overwritten by new data.
            std::memcpy(carry, S.pbData + S.iOffset + r, static_cast<size_t>(carried));
            // The carried bytes count as read, so the source is released, while the still empty
            // target stays open for the next round.
            r += carried;
            used = true;
            full = false;
        }
        // The end mark moves to the target only once the last source is used up; until then more
        // output for the file will follow. The target is then closed even if it has room, as
        // nothing else would fill it.
        const bool last = S.fLastBlock && used;
        if (last) full = true;
        lastDone = last;
        p->bytesIn += r;
        p->bytesOut += w;
        bool signal = false;
        if (SetBlockStatus(p->task, p->fileNum, s, r, t, w, full, last, kHeaderLength, p->numMultiplex, none,
                           &signal) != 0) {
            AGENT_TRACE(1, "COMPRESS: SetBlockStatusInBuffer failed");
            AbortAllThreads();
        }
        // The signal does not say whether the source was freed or the target filled, so the
        // neighbours on both sides are woken.
        if (signal) {
            m.sync->disk[static_cast<size_t>(p->fileNum)].post();
            m.sync->vorn.post();
        }
    }
    p->active = now() - start - p->waiting;
    if (!lastDone && p->result == 0) p->result = -1;
    AGENT_TRACE(11, lastDone ? "Thread CMPR finished. iFileNum = %d" : "Thread CMPR aborted. iFileNum = %d",
                p->fileNum);
}

// Fills len bytes at `at` from the object: the first call with vlqGetObj. The code of the last call.
int16_t fetch(Params* p, bool& first, unsigned char* at, uint32_t len, uint32_t& got) {
    // Code 2200 means that more data follows, so the loop goes on until the buffer is full or
    // another code comes. 2200 on return therefore means a full buffer with more to come, and 121
    // the end of the object, perhaps with fewer bytes than asked for.
    got = 0;
    int16_t rc = 2200;
    while (got < len && rc == 2200) {
        vlqDataBlk blk{1, len - got, 0, reinterpret_cast<char*>(at + got)};
        rc = first ? vlqGetObj(p->handle, &p->objId, &blk) : vlqGetData(p->handle, &blk);
        // Cleared whatever the answer was: the request for the object is made once, and later
        // calls continue it.
        first = false;
        got += blk.numBytes;
    }
    return rc;
}

// Runs in the caller's thread and handles the blocks of all files in one stream. Backup ends when
// each file's last block has gone out; restore ends when each wanted file's last block has come
// in, even if the object holds more.
void ThreadVorn(Params* p) {
    Mover& m = mv();
    AGENT_TRACE(11, "Function ThreadVorn() called. iNumMultiplex = %d", p->numMultiplex);
    const double start = now();
    const int n = p->numMultiplex;
    const bool backup = p->task == VORN_BACKUP || p->task == VORN_BACKUP_NOMEMCOPY;
    // Without compression there is no second pool in the path, and the disk blocks go to and from
    // the store as they are.
    std::vector<Block>& bcs = (p->task == VORN_BACKUP || p->task == VORN_RESTORE) ? m.vorn : m.disk;
    std::array<bool, 8> done{};
    bool ok = false;
    if (backup) {
        bool firstSend = true;
        for (;;) {
            bool all = true;
            for (int i = 0; i < n; ++i) all = all && done[static_cast<size_t>(i)];
            if (all) {
                ok = true;
                break;
            }
            int s = -1;
            if (!reserve(p->task, 0, &s, nullptr, n, m.sync->vorn, p->perf, p->waiting)) break;
            Block& b = bcs[static_cast<size_t>(s)];
            // Blocks are sent at full size whatever they contain, so all blocks of one object have
            // the same length. With a storage block of 262144 bytes, iSizeData is 262120 and len
            // is 262144; the header tells how much of it is data.
            const uint32_t len = static_cast<uint32_t>(b.iSizeData + kHeaderLength);
            // The tail behind the valid data goes out as zeros.
            std::memset(b.pbData + b.iLength, 0, static_cast<size_t>(b.iSizeData - b.iLength));
            // A simulated run still sends the first block and skips the rest.
            if (p->perf.iVornDoNothing == 0 || firstSend) {
                vlqDataBlk blk{1, len, len, reinterpret_cast<char*>(b.pbData - kHeaderLength)};
                const int16_t rc = vlqSendData(p->handle, &blk);
                if (rc != 0) {
                    noteAnswer(OKR_Vorn::StoreCall::Other, rc);
                    sendError(rc, kStorageError, 0, "*** vlqSendData failed.");
                    AbortAllThreads();
                } else if (blk.numBytes < len) {
                    sendError(
                        0, kStorageError, 0,
                        format("*** WARNING ***  Only sent %lu bytes out of %lu.",
                               static_cast<unsigned long>(blk.numBytes), static_cast<unsigned long>(len)));
                    AbortAllThreads();
                }
            }
            firstSend = false;
            p->bytesIn += b.iLength;
            p->bytesOut += len;
            if (b.fLastBlock && b.iFileNum >= 0 && b.iFileNum < 8)
                done[static_cast<size_t>(b.iFileNum)] = true;
            bool signal = false;
            SetBlockStatus(p->task, b.iFileNum, s, 0, -1, 0, false, false, kHeaderLength, n, p->keep,
                           &signal);
            // All files are woken, not just the one whose block was freed; a thread that finds no
            // block goes back to waiting.
            postAll(p->task == VORN_BACKUP ? m.sync->cmpr : m.sync->disk, n);
        }
    } else {
        for (int i = 0; i < 8; ++i) {
            if (p->keep[static_cast<size_t>(i)])
                AGENT_TRACE(1, "VORN: (pparams->afFilesToKeep)[%d] = %d", i, 1);
            // Streams that nobody asked for count as done from the start, so they do not hold up
            // the end of the loop.
            done[static_cast<size_t>(i)] = !p->keep[static_cast<size_t>(i)];
        }
        bool first = true, finished = false;
        double fake = 0;
        while (!finished) {
            bool all = true;
            for (bool d : done) all = all && d;
            if (all) {
                ok = true;
                break;
            }
            int t = -1;
            if (!reserve(p->task, 0, nullptr, &t, n, m.sync->vorn, p->perf, p->waiting)) break;
            Block& b = bcs[static_cast<size_t>(t)];
            const int hl = p->headerLength;
            // Restore must ask for the same block length the backup sent, since the next header is
            // expected right at the start of the next block.
            const uint32_t ask = static_cast<uint32_t>(b.iSizeData + hl);
            unsigned char* at = b.pbData - hl;
            uint32_t got = 0;
            int16_t rc = 0;
            if (p->perf.iVornDoNothing) {
                const double left = p->file.size - fake;
                got = left > ask ? ask : static_cast<uint32_t>(left > 0 ? left + 0.1 : 0);
                // The comparison is strict, so a size that is an exact multiple of the block ends
                // with a full block and code 121.
                rc = left > ask ? 2200 : 121;
                fake += got;
                AGENT_TRACE(1,
                            "Restore is faked: dTotalReadFromVorn = %.1f, pparams->dFileSize = %.1f, rc = %s",
                            fake, p->file.size, rc == 2200 ? "VLQ_RC_MORE_DATA" : "VLQ_RC_FINISHED");
            } else {
                AGENT_TRACE(351, "asking for %u bytes", ask);
                const bool object = first;
                rc = fetch(p, first, at, ask, got);
                // Asked again only while no byte of the object went on.
                if (rc != 121 && rc != 2200 && p->bytesOut == 0 && got == 0)
                    noteAnswer(object ? OKR_Vorn::StoreCall::ReadObject : OKR_Vorn::StoreCall::Read, rc);
            }
            if (rc != 121 && rc != 2200) {
                sendError(rc, kStorageError, 0,
                          format("*** vlqGetData failed. Unexpected ReturnCode rc = %d.", rc));
                AbortAllThreads();
                break;
            }
            p->bytesOut += got;
            int stream = 0, written = static_cast<int>(got);
            bool last = false;
            // Without headers there is one stream, and the end comes from the store's answer. When
            // nothing arrived, the header length is added so that SetBlockStatus, which subtracts
            // it again, records length 0: 0 + 24 - 24.
            if (hl == 0 || got == 0) {
                last = got == 0 || rc == 121;
                written = static_cast<int>(got) + (got == 0 ? hl : 0);
            } else {
                const BlockHeader h = readBlockHeader(at);
                if (h.version != 1) {
                    AGENT_TRACE(
                        1, "Error in Data block received from VORN: Unexpected version number of header!!");
                }
                // These checks come before the values are used: the stream number indexes arrays
                // of 8, and the total length sets the block's data length, which must be neither
                // negative nor larger than the block.
                if (h.version != 1 || h.stream < 0 || h.stream > 7 || h.stream >= n ||
                    h.totalLength < kHeaderLength || static_cast<uint32_t>(h.totalLength) > ask ||
                    got < static_cast<uint32_t>(hl)) {
                    sendError(-3, kBadData, 0,
                              "*** Error in data block received from VORN: corrupt block header.");
                    p->result = -3;
                    AbortAllThreads();
                    break;
                }
                stream = h.stream;
                written = h.totalLength;
                last = h.last;
            }
            p->bytesIn += written - hl;
            if (rc == 121) finished = true;
            bool signal = false;
            // SetBlockStatus compares the stream with `keep` and returns blocks of unwanted
            // streams to the pool at once; `signal` is then false and nobody is woken.
            if (SetBlockStatus(p->task, stream, -1, 0, t, written, false, last, hl, n, p->keep, &signal) !=
                0) {
                AGENT_TRACE(1, "VORN: SetBlockStatusInBuffer failed");
                AbortAllThreads();
                break;
            }
            if (last) done[static_cast<size_t>(stream)] = true;
            if (signal) postAll(p->task == VORN_RESTORE ? m.sync->cmpr : m.sync->disk, n);
        }
        // Reached without an abort when the object has ended; it is complete only if the final
        // block also settled the last open file.
        if (!ok && m.abort == 0) {
            bool all = true;
            for (bool d : done) all = all && d;
            if (all) {
                ok = true;
            } else {
                // The object ended before every asked file had its last block.
                sendError(-3, kBadData, 0, "*** Error in data block received from VORN: stream ended early.");
                p->result = -3;
                AbortAllThreads();
            }
        }
    }
    p->active = now() - start - p->waiting;
    if (!ok && p->result == 0) p->result = -1;
    AGENT_TRACE(11,
                ok ? "Function ThreadVorn() finished. iNumMultiplex = %d"
                   : "Function ThreadVorn() aborted. iNumMultiplex = %d",
                n);
}

// Runs the threads and the storage function; fills the results. 0 or the first failure.
int runAll(std::vector<Params>& disks, std::vector<Params>& cmprs, Params& vorn, bool restore,
           double* diskActive, double* vornActive, Results* results) {
    std::vector<std::thread> threads;
    // The threads keep pointers to these elements, so neither vector may grow or move before the
    // joins below.
    for (Params& p : disks) threads.emplace_back(ThreadDisk, &p);
    for (Params& p : cmprs) threads.emplace_back(ThreadCmpr, &p);
    ThreadVorn(&vorn);
    for (std::thread& t : threads) t.join();
    int result = 0;
    // Sums the active time of disk and codec threads over all files; it goes back to the caller as
    // the disk time.
    double dActive = 0;
    for (size_t i = 0; i < disks.size(); ++i) {
        const Params& d = disks[i];
        FileResult r;
        r.diskActive = d.active;
        r.diskWaiting = d.waiting;
        AGENT_TRACE(1, "Thread DISK [%d]: file name = '%s'", static_cast<int>(i), d.file.name.c_str());
        AGENT_TRACE(1,
                    restore ? "Thread DISK [%d]: total bytes written = %.1f"
                            : "Thread DISK [%d]: total bytes read = %.1f",
                    static_cast<int>(i), d.bytesIn);
        AGENT_TRACE(1, "Thread DISK [%d]: time active = %.3f sec, time waiting = %.3f sec",
                    static_cast<int>(i), d.active, d.waiting);
        dActive += d.active;
        if (i < cmprs.size()) {
            const Params& c = cmprs[i];
            r.cmprActive = c.active;
            r.cmprWaiting = c.waiting;
            dActive += c.active;
            const double in = restore ? c.bytesOut : c.bytesIn, out = restore ? c.bytesIn : c.bytesOut;
            // Plain size over packed size in both directions, since in and out are swapped for
            // restore: 1000 bytes packed into 250 give 4.0. Files with no packed bytes get 1.0.
            r.ratio = out > 0.1 ? in / out : 1.0;
            AGENT_TRACE(1,
                        restore ? "Thread CMPR [%d]: bytes before expans. = %.1f, bytes after expans. = %.1f"
                                : "Thread CMPR [%d]: bytes before compr. = %.1f, bytes after compr. = %.1f",
                        static_cast<int>(i), c.bytesIn, c.bytesOut);
        }
        // The storage side serves all files together, so its times are entered once, with the
        // first file.
        if (i == 0) {
            r.vornActive = vorn.active;
            r.vornWaiting = vorn.waiting;
        }
        if (results && i < 8) (*results)[i] = r;
    }
    AGENT_TRACE(1,
                restore ? "Funct. VORN [%d]: total bytes w/o header = %.1f, received from VORN = %.1f"
                        : "Funct. VORN [%d]: total bytes w/o header = %.1f, sent to VORN = %.1f",
                static_cast<int>(disks.size()), vorn.bytesIn, vorn.bytesOut);
    if (diskActive) *diskActive = dActive;
    if (vornActive) *vornActive = vorn.active;
    // Results are searched in the order disk, codec, storage, and the first failure found decides.
    // Disk failures come back as -1; from the other two stages -3 for bad data is passed on.
    for (size_t i = 0; i < disks.size() && result == 0; ++i)
        if (disks[i].result != 0) {
            AGENT_TRACE(1, "Thread DISK [%d] failed", static_cast<int>(i));
            result = -1;
        }
    for (size_t i = 0; i < cmprs.size() && result == 0; ++i)
        if (cmprs[i].result != 0) {
            AGENT_TRACE(1, "Thread CMPR [%d] failed", static_cast<int>(i));
            result = cmprs[i].result == -3 ? -3 : -1;
        }
    if (result == 0 && vorn.result != 0) {
        AGENT_TRACE(1, "Funct. VORN [%d] failed", static_cast<int>(disks.size()));
        result = vorn.result == -3 ? -3 : -1;
    }
    return result;
}

}  // namespace

// The table follows the numeric task codes 0 to 9, which the switches below also use directly; its
// order must not change. Other values give an empty string.
const char* TaskName(int task) {
    static const char* names[] = {"DISK_BACKUP",           "CMPR_BACKUP",           "VORN_BACKUP",
                                  "DISK_RESTORE",          "CMPR_RESTORE",          "VORN_RESTORE",
                                  "DISK_BACKUP_NOMEMCOPY", "VORN_BACKUP_NOMEMCOPY", "DISK_RESTORE_NOMEMCOPY",
                                  "VORN_RESTORE_NOMEMCOPY"};
    return task >= 0 && task <= 9 ? names[task] : "";
}

// The threads use the semaphores without a null check, so this must come before a transfer.
// Calling it again replaces them, which is allowed only while no thread runs.
int InitThreadSync() {
    mv().sync = std::make_unique<Sync>();
    return 0;
}
int CleanupThreadSync() {
    mv().sync.reset();
    return 0;
}
// Buffers that already exist are kept, so repeated calls, such as the one in CreateAndInitBcs,
// cost nothing.
int AllocateBuffers() {
    Mover& m = mv();
    if (!m.diskBuffer) m.diskBuffer = std::make_unique<kvz::os::AlignedBuffer>(kDiskBuffer);
    if (!m.vornBuffer) m.vornBuffer = std::make_unique<unsigned char[]>(kVornBuffer);
    return 0;
}
// Blocks still in the pools keep pointers into the freed memory; they may not be used again until
// CreateAndInitBcs has rebuilt them.
int FreeBuffers() {
    mv().diskBuffer.reset();
    mv().vornBuffer.reset();
    return 0;
}

void AdjustBlockSizes(int* diskBlock, int* vornBlock) {
    // CreateAndInitBcs refuses to work while this is 0, as it is at the start and after
    // DestroyBcs, so this function must be called before each set-up.
    mv().granularity = 4096;
    if (diskBlock) {
        // Disk blocks are cut to whole pages: 100000 becomes 24 * 4096 = 98304. Storage blocks are
        // only held within 4096 to 262144.
        int d = *diskBlock / 4096 * 4096;
        *diskBlock = std::min(std::max(d, 4096), 262144);
    }
    if (vornBlock) *vornBlock = std::min(std::max(*vornBlock, 4096), 262144);
}

int CreateAndInitBcs(int diskBlock, int* totalDisk, int vornBlock, int* totalVorn, int files, int task,
                     int headerLength) {
    Mover& m = mv();
    if (diskBlock < 0 || vornBlock < 0 || m.granularity <= 0) {
        AGENT_TRACE(
            1,
            "CreateAnInitBcs: Wrong params: iBlockSizeDisk = %d, iBlockSizeVorn = %d, iDiskGranularity = %d",
            diskBlock, vornBlock, m.granularity);
        return -1;
    }
    if (task != VORN_BACKUP && task != VORN_RESTORE) {
        AGENT_TRACE(1, "CreateAnInitBcs: reqTask is wrong");
        return -1;
    }
    if (files < 1) files = 1;
    // Each disk slot is one page longer than its data. Blocks of 262144 bytes give 5242880 /
    // 266240 = 19 slots, while storage blocks of that size give 4194304 / 262144 = 16.
    const int nd = diskBlock > 0 ? std::min(kDiskPool / (diskBlock + 4096), kMaxBlocks) : 0;
    const int nv = vornBlock > 0 ? std::min(kVornPool / vornBlock, kMaxBlocks) : 0;
    if (totalDisk) *totalDisk = kDiskPool;
    if (totalVorn) *totalVorn = kVornPool;
    if (nd == 0 || nv == 0) {
        AGENT_TRACE(1, "CreateAndInitBcs: requested numbers too small");
        return -1;
    }
    AllocateBuffers();
    m.diskBlock = diskBlock;
    m.vornBlock = vornBlock;
    m.disk.assign(static_cast<size_t>(nd), Block{});
    m.vorn.assign(static_cast<size_t>(nv), Block{});
    unsigned char* dbuf = reinterpret_cast<unsigned char*>(m.diskBuffer->data());
    const uintptr_t base = reinterpret_cast<uintptr_t>(dbuf);
    // Moves forward by 1 to 65536 bytes; an address that is already aligned skips a full 65536,
    // which is what the extra room in the buffer is for.
    unsigned char* first = dbuf + ((base / 65536 + 1) * 65536 - base);
    for (int i = 0; i < nd; ++i) {
        Block& b = m.disk[static_cast<size_t>(i)];
        // The data starts one page into its slot. The header fits at the end of that spare page,
        // directly before the data, while the data itself stays page-aligned when the block size
        // is a multiple of 4096.
        b.pbData = first + 4096 + static_cast<size_t>(i) * static_cast<size_t>(diskBlock + 4096);
        b.start = b.pbData - headerLength;
        b.iSizeData = diskBlock;
        b.State = OK_2_WRITE;
        // Blocks are dealt out to the files in turn, so one slow file cannot take the others'
        // blocks. With 19 blocks and 3 files the shares are 7, 6 and 6.
        b.iFileNum = i % files;
    }
    unsigned char* vbuf = m.vornBuffer.get();
    const uintptr_t vbase = reinterpret_cast<uintptr_t>(vbuf);
    unsigned char* vfirst = vbuf + (8 - vbase % 8);
    for (int i = 0; i < nv; ++i) {
        Block& b = m.vorn[static_cast<size_t>(i)];
        b.start = vfirst + static_cast<size_t>(i) * static_cast<size_t>(vornBlock);
        b.pbData = b.start + kHeaderLength;
        b.iSizeData = vornBlock - kHeaderLength;
        b.State = OK_2_WRITE;
        // On restore the file is known only after the header has been read, so storage blocks
        // start without an owner and get one in SetBlockStatus.
        b.iFileNum = task == VORN_RESTORE ? -1 : i % files;
    }
    m.startIndex = 0;
    return 0;
}

// Also clears the granularity, so AdjustBlockSizes has to run again before the next
// CreateAndInitBcs. The buffers themselves stay allocated.
void DestroyBcs() {
    Mover& m = mv();
    m.disk.clear();
    m.vorn.clear();
    m.granularity = 0;
}

void InitBuffersWithRandomContent(int percentage) {
    percentage = std::min(std::max(percentage, 0), 100);
    AGENT_TRACE(1, "InitBuffersWithRandomContent(): iRandomContent = %d", percentage);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (auto* bcs : {&mv().disk, &mv().vorn})
        for (Block& b : *bcs) {
            // The zeros come first and the random bytes after them. For 25 percent and a block of
            // 4096 bytes, 3072 are zero and 1024 random. The pools must exist already; with empty
            // pools nothing is filled.
            const int zeros = static_cast<int>(static_cast<int64_t>(b.iSizeData) * (100 - percentage) / 100);
            std::memset(b.pbData, 0, static_cast<size_t>(zeros));
            for (int i = zeros; i < b.iSizeData; ++i)
                b.pbData[i] =
                    static_cast<unsigned char>((static_cast<int64_t>(std::rand() % 32768) * 256) / 32767);
        }
}

void AbortAllThreads() {
    Mover& m = mv();
    // The flag is set before the posts, so a thread woken by them finds it set and leaves its
    // loop. The call does not wait for the threads, and it can come from any stage.
    m.abort = 1;
    if (!m.sync) return;
    for (int i = 0; i < 8; ++i) {
        m.sync->disk[static_cast<size_t>(i)].post();
        m.sync->cmpr[static_cast<size_t>(i)].post();
    }
    m.sync->vorn.post();
}

// The reference bypasses the mutex, so it must not be used to change blocks while a transfer runs.
std::vector<Block>& BcsDisk() {
    return mv().disk;
}
std::vector<Block>& BcsVorn() {
    return mv().vorn;
}

// Gives the oldest matching block of a file, which keeps its data in order though blocks are
// reused in any order. It takes no lock itself; ReserveBlocks calls it with the mutex held.
int GetBlockWithLowestSequenceNum(std::vector<Block>& bcs, int state, int fileNum) {
    int best = -1;
    for (size_t i = 0; i < bcs.size(); ++i) {
        const Block& b = bcs[i];
        if (b.State != state || b.iFileNum != fileNum) continue;
        if (best < 0 || b.uiSequenceNum < bcs[static_cast<size_t>(best)].uiSequenceNum)
            best = static_cast<int>(i);
    }
    return best;
}

int ReserveBlocks(int task, int fileNum, int* source, int* target, int files) {
    Mover& m = mv();
    // Search and marking happen under one lock, so two threads cannot get the same block. A return
    // of 0 covers both wrong arguments and no block at present; nothing is reserved then, and
    // reserve() tries again in either case.
    std::lock_guard<std::mutex> g(m.bcsMutex);
    if (task < 0 || task > 9) return 0;
    if (fileNum < 0 && !isStorageTask(task)) {
        std::printf("\nFehler: iFileNum = %d (ist < 0) in ReserveBlocks(): %s\n", fileNum, TaskName(task));
        return 0;
    }
    if (files < 0 && (task == 2 || task == 7)) {
        std::printf("\nFehler: iNumMultiplex = %d (ist < 0) in ReserveBlocks(): %s\n", files, TaskName(task));
        return 0;
    }
    const bool needTarget = task == 0 || task == 5 || task == 6 || task == 9 || task == 1 || task == 4;
    const bool needSource = task == 2 || task == 3 || task == 7 || task == 8 || task == 1 || task == 4;
    if ((needTarget && !target) || (needSource && !source)) return 0;
    switch (task) {
        case 0:
        case 6: {
            const int t = firstWithState(m.disk, OK_2_WRITE, fileNum);
            if (t < 0) return 0;
            m.disk[static_cast<size_t>(t)].State = IN_USE;
            *target = t;
            return 1;
        }
        case 5:
        case 9: {
            std::vector<Block>& bcs = task == 5 ? m.vorn : m.disk;
            // The storage side takes a free block of any file, because it does not yet know which
            // stream the next data belongs to.
            const int t = firstWithState(bcs, OK_2_WRITE, -1);
            if (t < 0) return 0;
            bcs[static_cast<size_t>(t)].State = IN_USE;
            *target = t;
            return 1;
        }
        case 1:
        case 4: {
            std::vector<Block>& srcs = task == 1 ? m.disk : m.vorn;
            std::vector<Block>& tgts = task == 1 ? m.vorn : m.disk;
            // A source that is partly read comes first, as its remaining bytes belong before those
            // of the file's waiting blocks.
            int s = firstWithState(srcs, PARTIAL_READ, fileNum);
            if (s < 0) s = GetBlockWithLowestSequenceNum(srcs, OK_2_READ, fileNum);
            int t = firstWithState(tgts, PARTIAL_WRITE, fileNum);
            bool fresh = false;
            if (t < 0) {
                t = firstWithState(tgts, OK_2_WRITE, fileNum);
                fresh = true;
            }
            // Both blocks must be available before either is marked. Holding one while waiting for
            // the other could block the neighbouring stages.
            if (s < 0 || t < 0) return 0;
            Block& T = tgts[static_cast<size_t>(t)];
            if (fresh) {
                T.iOffset = 0;
                T.iLength = 0;
                // The number is given when the target is begun, not when it is full; a partial
                // target that is picked up again keeps its number, offset and length.
                T.uiSequenceNum = highestSeq(tgts, fileNum) + 1;
            }
            srcs[static_cast<size_t>(s)].State = IN_USE;
            T.State = IN_USE;
            *source = s;
            *target = t;
            return 1;
        }
        case 3:
        case 8: {
            // Order matters here because the disk thread writes each block directly behind the
            // previous one.
            const int s = GetBlockWithLowestSequenceNum(m.disk, OK_2_READ, fileNum);
            if (s < 0) return 0;
            m.disk[static_cast<size_t>(s)].State = IN_USE;
            *source = s;
            return 1;
        }
        case 2:
        case 7: {
            std::vector<Block>& bcs = task == 2 ? m.vorn : m.disk;
            const int n = files > 0 ? files : 1;
            int found = -1;
            // The search starts with a different file each time, so one busy file cannot crowd out
            // the rest. With 3 files and startIndex 1 the order is 1, 2, 0, and the next call
            // starts at 2.
            for (int k = 0; k < n && found < 0; ++k)
                found = GetBlockWithLowestSequenceNum(bcs, OK_2_READ, (k + m.startIndex) % n);
            m.startIndex = (m.startIndex + 1) % n;
            if (found < 0) return 0;
            bcs[static_cast<size_t>(found)].State = IN_USE;
            *source = found;
            return 1;
        }
        default:
            return 0;
    }
}

int SetBlockStatus(int task, int fileNum, int source, int read, int target, int written, bool full, bool last,
                   int headerLength, int files, const std::array<bool, 8>& keep, bool* signal) {
    Mover& m = mv();
    // Publishes the result of a reserved block under the same lock as ReserveBlocks. The thread
    // must have finished with the data by now, as the next stage may take the block as soon as the
    // lock is released.
    std::lock_guard<std::mutex> g(m.bcsMutex);
    *signal = false;
    if (fileNum < 0 && !isStorageTask(task)) {
        std::printf("\nFehler: iFileNum = %d (ist < 0) in SetBlockStatus(): %s\n", fileNum, TaskName(task));
        return -1;
    }
    if (files < 0 && (task == 2 || task == 7)) {
        std::printf("\nFehler: iNumMultiplex = %d (ist < 0) in SetBlockStatus(): %s\n", files,
                    TaskName(task));
        return -1;
    }
    auto at = [](std::vector<Block>& bcs, int i) -> Block* {
        return i >= 0 && static_cast<size_t>(i) < bcs.size() ? &bcs[static_cast<size_t>(i)] : nullptr;
    };
    switch (task) {
        case 0:
        case 6: {
            Block* t = at(m.disk, target);
            if (!t) break;
            // A file has one reading thread, so numbering at this point follows the order of the
            // file.
            t->uiSequenceNum = highestSeq(m.disk, fileNum) + 1;
            t->State = OK_2_READ;
            t->iOffset = 0;
            t->iLength = written;
            t->fLastBlock = last;
            // Without compression this block is what gets sent, so it needs its header now; with
            // compression the codec's target gets one instead.
            if (task == 6) writeHeaderOf(*t);
            *signal = true;
            return 0;
        }
        case 3:
        case 8:
        case 2:
        case 7: {
            Block* s = at(task == 2 ? m.vorn : m.disk, source);
            if (!s) break;
            // Only the state changes. The old sequence number stays and still counts in
            // highestSeq, which keeps new numbers rising.
            s->State = OK_2_WRITE;
            *signal = true;
            return 0;
        }
        case 1:
        case 4: {
            Block* s = at(task == 1 ? m.disk : m.vorn, source);
            Block* t = at(task == 1 ? m.vorn : m.disk, target);
            if (!s || !t) break;
            s->iOffset += read;
            // With length 4096, offset 3000 and 1096 bytes read, the offset reaches the length and
            // the block is free again; with fewer it stays partial for the next round.
            s->State = s->iOffset < s->iLength ? PARTIAL_READ : OK_2_WRITE;
            // Offset and length grow together: the offset tells the codec where to go on writing,
            // and the length tells the next stage how much is valid.
            t->iOffset += written;
            t->iLength += written;
            t->State = full ? OK_2_READ : PARTIAL_WRITE;
            t->fLastBlock = last;
            // Rewritten after each piece, because the length and the end mark in the header change
            // as the block fills.
            if (task == 1) writeHeaderOf(*t);
            *signal = t->State == OK_2_READ || s->State == OK_2_WRITE;
            return 0;
        }
        case 5:
        case 9: {
            Block* t = at(task == 5 ? m.vorn : m.disk, target);
            if (!t) break;
            if (fileNum >= 0 && fileNum < 8 && keep[static_cast<size_t>(fileNum)]) {
                // Blocks come in one after the other in stream order, so numbering them here keeps
                // each file's order after the files are separated.
                t->uiSequenceNum = highestSeq(task == 5 ? m.vorn : m.disk, fileNum) + 1;
                t->iFileNum = fileNum;
                t->State = OK_2_READ;
                t->iOffset = 0;
                // The stored length includes the header, the block's length does not: 1024
                // received with a 24-byte header leaves 1000.
                t->iLength = written - headerLength;
                t->fLastBlock = last;
                *signal = true;
            } else {
                // Data of a stream that was not asked for is dropped by freeing the block.
                t->State = OK_2_WRITE;
            }
            return 0;
        }
        default:
            break;
    }
    std::printf("\nfalsche Parameter in SetBlockStatus()\n");
    return -1;
}

// Needs the semaphores and the pools to be set up, and at most 8 files, since the position in the
// list becomes the file number and the index into the semaphores.
int PutFiles(const std::vector<MoverFile>& files, int compression, const PerfTest& perf, uint32_t handle,
             double* diskActive, double* vornActive, Results* results) {
    Mover& m = mv();
    m.abort = 0;
    const int n = static_cast<int>(files.size());
    AGENT_TRACE(11, "Number of multiplexed files to backup = %d", n);
    AGENT_TRACE(11,
                compression ? "Compression type = only null runs, fast version" : "Compression type = none");
    std::vector<Params> disks(files.size()), cmprs;
    for (int i = 0; i < n; ++i) {
        Params& p = disks[static_cast<size_t>(i)];
        p.file = files[static_cast<size_t>(i)];
        p.fileNum = i;
        p.numMultiplex = n;
        p.compression = compression;
        p.perf = perf;
        p.handle = handle;
        p.task = compression ? DISK_BACKUP : DISK_BACKUP_NOMEMCOPY;
        if (compression) {
            // A copy, so the codec thread has its own counters and result. It is added in step
            // with the disks, and runAll relies on equal positions to pair the two.
            Params c = p;
            c.task = CMPR_BACKUP;
            cmprs.push_back(c);
        }
    }
    Params vorn;
    vorn.numMultiplex = n;
    vorn.perf = perf;
    vorn.handle = handle;
    vorn.task = compression ? VORN_BACKUP : VORN_BACKUP_NOMEMCOPY;
    return runAll(disks, cmprs, vorn, false, diskActive, vornActive, results);
}

// Restores the named files from one object that may hold more streams than were asked for. The
// pools and semaphores must be set up as for PutFiles.
int GetFiles(const std::vector<MoverFile>& files, int numMultiplex, int compression, const PerfTest& perf,
             int, int headerLength, uint32_t handle, uint32_t objHi, uint32_t objLo, double* diskActive,
             double* vornActive, Results* results) {
    Mover& m = mv();
    m.abort = 0;
    if (perf.iVornDoNothing) {
        // A simulated restore has no stored headers to read, so it runs as one plain stream
        // without compression.
        numMultiplex = 1;
        compression = 0;
        headerLength = 0;
    }
    AGENT_TRACE(11,
                numMultiplex > 1 ? "Data stream consists of %d multiplexed files"
                                 : "Data stream consists of one file (no multiplexing).",
                numMultiplex);
    AGENT_TRACE(11,
                compression ? "Compression type = only null runs, fast version" : "Compression type = none");
    std::vector<Params> disks, cmprs;
    std::array<bool, 8> keep{};
    // The list ends at the first empty name, even if further entries follow.
    for (size_t i = 0; i < files.size() && i < 8 && !files[i].name.empty(); ++i) {
        Params p;
        p.file = files[i];
        // In a multiplexed object the stream number comes from the file's stored record, not from
        // its place in the list. Asking for streams 1 and 3 of 4 sets keep[1] and keep[3], and
        // blocks of 0 and 2 are dropped.
        p.fileNum = numMultiplex == 1 ? 0 : files[i].info.stream;
        // Checked before it is used as an index, and before any thread has been started, so
        // nothing has to be stopped.
        if (p.fileNum < 0 || p.fileNum > 7) return -1;
        keep[static_cast<size_t>(p.fileNum)] = true;
        p.numMultiplex = numMultiplex;
        p.compression = compression;
        p.perf = perf;
        p.headerLength = headerLength;
        p.handle = handle;
        p.task = compression ? DISK_RESTORE : DISK_RESTORE_NOMEMCOPY;
        disks.push_back(p);
        if (compression) {
            p.task = CMPR_RESTORE;
            cmprs.push_back(p);
        }
    }
    Params vorn;
    vorn.numMultiplex = numMultiplex;
    vorn.perf = perf;
    vorn.headerLength = headerLength;
    vorn.handle = handle;
    vorn.objId = vlqU64{objHi, objLo};
    vorn.keep = keep;
    // The storage side uses only the size from this, and only in a simulated restore.
    if (!files.empty()) vorn.file = files[0];
    vorn.task = compression ? VORN_RESTORE : VORN_RESTORE_NOMEMCOPY;
    return runAll(disks, cmprs, vorn, true, diskActive, vornActive, results);
}

}  // namespace kvz::classic::agent
