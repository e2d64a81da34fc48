/*
 * Restores up to eight named files from archive storage. RetrieveFileInfo looks up the record of
 * each file through QueryFileInfo, checks that the records belong together, and picks the object
 * that holds the data: the file's own object, or a shared one for files stored together.
 * ReceiveFileData then opens the targets, lets GetFiles move the data, and publishes the targets
 * once the transfer and both end calls have succeeded. The session handle in the agent state must
 * be open beforehand, and each query or get that was begun is ended on every way out.
 */
#include "classic/agent/restore.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "classic/agent/agent-state.h"
#include "classic/agent/numbers.h"
#include "classic/agent/session.h"
#include "classic/protocol/restore-target.h"

namespace kvz::classic::agent {

// The copy number is the single digit right before the first ".COPY": "A1.COPY" gives 1, and
// "A12.COPY" gives 2. Without the mark or the digit the result is -1, and two such descriptions
// count as the same copy when QueryFileInfo compares them.
int copyOf(const std::string& description) {
    const size_t at = description.find(".COPY");
    if (at == std::string::npos || at == 0) return -1;
    const char c = description[at - 1];
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

int QueryFileInfo(const std::string& fileName, const std::string& description, const std::string& fileSpace,
                  vlqArchiveResp* resp) {
    if (fileName.empty() || fileName == "#NULL") {
        AGENT_TRACE(1, "QueryFileInfo(): #NULL for filename is not allowed.");
        return -1;
    }
    if (description.empty() || description == "#NULL") {
        AGENT_TRACE(1, "QueryFileInf(): #NULL for description is not allowed.");
        return -1;
    }
    if (!resp) {
        AGENT_TRACE(1, "QueryFileInfo(): pQryRespArchive = NULL is not allowed.");
        return -1;
    }
    AGENT_TRACE(201, "szDescription = '%s',\n\t      szFileName = '%s', szFilespace = '%s'",
                description.c_str(), fileName.c_str(), fileSpace.c_str());
    AgentState& s = state();
    if (s.handle == 0) {
        AGENT_TRACE(151, "You must start a session before performing this action.");
        return -1;
    }
    vlqObjName name{};
    std::snprintf(name.fs, sizeof name.fs, "%s", fileSpace.c_str());
    std::snprintf(name.hl, sizeof name.hl, "%s", kHighLevel);
    // The low-level pattern matches every name below the delimiter. The description narrows the
    // query instead, and the wanted name is picked out of the answers further down, where letter
    // case can be ignored.
    std::snprintf(name.ll, sizeof name.ll, "%c*", s.sessInfo.hldelim);
    name.objType = VLQ_OBJ_FILE;
    // Only the first 16 characters go into the query, so answers can include other copies with the
    // same start; the copy number is compared separately for each answer. A shorter description is
    // used whole.
    const std::string bid = description.substr(0, 16) + "*";
    AGENT_TRACE(201, "bid = '%s'", bid.c_str());
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &name;
    q.owner = "";
    q.insDateLowerBound.year = 0;
    q.insDateUpperBound.year = 65535;
    q.expDateLowerBound.year = 0;
    q.expDateUpperBound.year = 65535;
    q.descr = bid.c_str();
    int16_t rc = vlqBeginQuery(s.handle, qtArchive, &q);
    if (rc != 0) {
        noteAnswer(OKR_Vorn::StoreCall::QueryBegin, rc);
        sendError(rc, kStorageError, 0, "*** vlqBeginQuery failed.");
        AGENT_TRACE(11, "VLQ API call failed stopping execution.");
        return -1;
    }
    const int wantedCopy = copyOf(description);
    dsStruct64_t count = Int64Make(0);
    size_t answered = 0;
    bool found = false, exact = false;
    auto r = std::make_unique<vlqArchiveResp>();
    // The best answer so far needs its own record, because the one the query writes into is
    // cleared and filled again on each pass.
    auto best = std::make_unique<vlqArchiveResp>();
    for (;;) {
        *r = vlqArchiveResp{};
        r->stVersion = 2;
        vlqDataBlk blk{1, sizeof(vlqArchiveResp), 0, reinterpret_cast<char*>(r.get())};
        rc = vlqGetNextQObj(s.handle, &blk);
        AGENT_TRACE(201, "rc for vlqGetNextQObj() = %d", rc);
        // Only code 2200 with data in the block is an answer to look at; everything else ends the
        // loop and leaves its code in rc for the checks below.
        if (rc != 2200 || blk.numBytes == 0) break;
        count = Int64AddU32(count, 1);
        ++answered;
        char digits[24], text[64];
        Int64ToText(count, digits, 10);
        FormatThousands(digits, text);
        AGENT_TRACE(1, "Item %s: Backup Id: '%s' Object: '%s%s%s'", text, r->descr, r->objName.fs,
                    r->objName.hl, r->objName.ll);
        const ObjectInfo info = decodeObjectInfo(r->objInfo, r->objInfolen);
        // The stored low-level name has no drive, so the drive from the object information is put
        // in front before comparing. In the other file space a fixed "x:" takes its place, the
        // same prefix that RetrieveFileInfo puts before the name of the shared object.
        const std::string inspected =
            (fileSpace == kSingleSpace ? info.drive : std::string("x:")) + r->objName.ll;
        AGENT_TRACE(201, "Searching for object %s, inspected object = %s", fileName.c_str(),
                    inspected.c_str());
        // The first match that ignores case is kept as a fallback, and later ones of that kind do
        // not replace it. Searching for "C:\Db\A", an answer "c:\db\a" is kept, but the loop goes
        // on in case "C:\Db\A" itself follows.
        if (strcasecmp(inspected.c_str(), fileName.c_str()) != 0 || copyOf(r->descr) != wantedCopy) continue;
        // An exact match wins over one that ignores case.
        if (!found || inspected == fileName) {
            *best = *r;
            found = true;
            exact = inspected == fileName;
            AGENT_TRACE(1, "Object found: Backup Id: '%s' Object: '%s%s%s'", r->descr, r->objName.fs,
                        r->objName.hl, r->objName.ll);
        }
        // Stopping here leaves rc at 2200 with answers possibly still unread, which is why the
        // error check below is skipped for an exact match.
        if (exact) break;
    }
    // Nothing matched is the end of the answers only as the first answer; after answers it is a
    // broken query, asked again.
    const bool first = answered == 0;
    // A match that only ignores case is not accepted when the query broke off, since an exact one
    // might have been among the answers that never came.
    if (!exact &&
        OKR_Vorn::storeAnswer(OKR_Vorn::StoreCall::QueryAnswer, rc, first) != OKR_Vorn::StoreAnswer::Goes &&
        !(rc == 2 && first)) {
        noteAnswer(OKR_Vorn::StoreCall::QueryAnswer, rc, first);
        sendError(rc, kStorageError, 0, "Query failed, because vlqGetNextQObj failed.");
        checkEnd(vlqEndQuery(s.handle), "vlqEndQuery");
        return rc;
    }
    if (found) {
        const int16_t end = checkEnd(vlqEndQuery(s.handle), "vlqEndQuery");
        // The caller's record is written only when the query also ended well; on every other
        // return it is left untouched.
        if (end == 0) *resp = *best;
        return end;
    }
    if (rc == 2) AGENT_TRACE(11, "No match for the query requested.");
    if (rc != 2 && rc != 121 && rc != 0 && rc != 2200)
        sendError(rc, kStorageError, 0, "*** vlqGetNextQObj failed.");
    AGENT_TRACE(1, "Specified file '%s' was not found.", fileName.c_str());
    // The loop can end without a match on codes that are no failure in themselves. They are turned
    // into 2, so that the caller, which tests for zero, cannot take "not found" for success.
    if (rc == 0 || rc == 121 || rc == 2200) rc = 2;
    if (rc == 124) sendError(rc, kStorageError, 0, "Specified file space was not found.");
    if (rc == 2)
        sendError(rc, kStorageError, 0, "Query failed, because object not found.");
    else
        sendError(rc, kStorageError, 0, "Query failed, because vlqGetNextQObj failed.");
    checkEnd(vlqEndQuery(s.handle), "vlqEndQuery");
    return rc;
}

// An empty result means the destination is refused; ReceiveFileData then asks targetRefusal again
// for the reason to report.
std::string destinationOf(const std::string& storedName, const std::string& path) {
    return targetRefusal(storedName, path) ? "" : restoreDestination(storedName, path);
}

namespace {

// A target the disk thread can write: a regular file or a device; anything else (a FIFO, a
// socket) is refused. Nothing is changed: the disk thread empties a file when its data comes.
// 0, or the error code.
int writableTarget(int fd) {
    struct stat st {};
    // The check works on the open descriptor and not on the name, so the file judged is the very
    // one that will be written.
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return EINVAL;
    return 0;
}

// A refused target's reason: another target of the run reached its file first, another restore
// holds it, or the code's text.
const char* refusalReason(int code) {
    if (code == EEXIST) return "the same file as an earlier target of this run";
    if (code == EBUSY) return kvz::os::kInUseReason;
    return std::strerror(code);
}

// The targets of one restore, opened (staged, kvz::os::openRestoreTargetForRun) before any is
// written, and put at their names only when the whole transfer succeeded: a failed or refused
// request leaves every name as it was, but an existing file whose data had no room to be staged,
// written in place (its error says it is left incomplete). An existing file keeps its own mode.
// Closes them; an unpublished staging file goes with them.
class Targets {
  public:
    // Opens every file's target (none in the disk test mode): 0, or -1 after the failure went to
    // the parent (a refused target as a BACKINT error, so the run goes on; its bit in refused).
    int open(std::vector<MoverFile>& files, bool doNothing, uint32_t* refused) {
        // Sized once before any target is opened, because each MoverFile later gets a pointer into
        // this vector and growing it would leave those pointers dangling. In the disk test mode
        // the pointers stay null.
        targets_.resize(files.size());
        if (doNothing) return 0;
        int result = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string& name = files[i].name;
            try {
                targets_[i] = kvz::os::openRestoreTargetForRun(
                    name, O_WRONLY | O_DIRECT, 0600, kvz::os::RunTargets::parentRun(), files[i].who,
                    files[i].size > 0 ? static_cast<uint64_t>(files[i].size) : 0);
            } catch (const kvz::os::TargetRefused& e) {
                AGENT_TRACE(1, "%s", e.what());
                sendError(0, kBackintError, e.code(),
                          format("File '%s' cannot be created. Reason:  errno(%d)  %s", name.c_str(),
                                 e.code(), refusalReason(e.code())));
                *refused |= 1u << i;
                // The loop goes on after a refusal so that one call reports every refused file.
                // With files 0 and 2 refused the mask is 5. The other errors below end the loop at
                // once.
                result = -1;
            } catch (const kvz::os::LedgerError& e) {
                // No target of the run can be judged without it: named as what failed.
                AGENT_TRACE(1, "%s", e.what());
                sendError(0, kSystemError, e.code(),
                          format("The restore ledger cannot be used: %s", e.what()));
                return -1;
            } catch (const kvz::os::OsError& e) {
                AGENT_TRACE(1, "%s", e.what());
                sendError(0, kSystemError, e.code(),
                          format("CreateFile(..) failed to open the file '%s' : %s", name.c_str(),
                                 std::strerror(e.code())));
                return -1;
            }
        }
        if (result != 0) return result;
        // Reached only when every target could be opened, so no file gets a target pointer while
        // another one of the request was refused.
        for (size_t i = 0; i < files.size(); ++i) {
            const int err = writableTarget(targets_[i].fd);
            if (err != 0) {
                sendError(0, kSystemError, err,
                          format("CreateFile(..) failed to open the file '%s' : %s", files[i].name.c_str(),
                                 std::strerror(err)));
                return -1;
            }
            files[i].target = &targets_[i];
        }
        return 0;
    }
    // Puts every target's whole data at its name: 0, or -1 after the failure went to the parent (a
    // target another restore holds or took meanwhile as a BACKINT error, its bit in refused).
    int publish(const std::vector<MoverFile>& files, uint32_t* refused) {
        // A failure does not stop the loop: the remaining targets are still put at their names,
        // and the call as a whole returns -1.
        int result = 0;
        for (size_t i = 0; i < targets_.size() && i < files.size(); ++i) {
            kvz::os::RestoreTarget& t = targets_[i];
            if (t.fd < 0) continue;
            try {
                kvz::os::publishRestoreTarget(t, t.fd);
            } catch (const kvz::os::TargetRefused& e) {
                AGENT_TRACE(1, "%s", e.what());
                sendError(0, kBackintError, e.code(),
                          format("File '%s' cannot be created. Reason:  errno(%d)  %s", files[i].name.c_str(),
                                 e.code(), refusalReason(e.code())));
                *refused |= 1u << i;
                result = -1;
            } catch (const kvz::os::OsError& e) {
                AGENT_TRACE(1, "%s", e.what());
                sendError(0, kSystemError, e.code(),
                          format("Error during writing file '%s' : %s", files[i].name.c_str(),
                                 std::strerror(e.code())));
                result = -1;
            }
        }
        return result;
    }

  private:
    std::vector<kvz::os::RestoreTarget> targets_;
};

// The records in files describe the single files, while data is the object actually read. The two
// are the same record for a file stored alone. The lists of files, names and paths must have equal
// length, as one index runs through all of them.
int ReceiveFileData(const std::vector<vlqArchiveResp>& files, const vlqArchiveResp& data,
                    const std::vector<std::string>& names, const std::vector<std::string>& paths,
                    int diskBlock, const PerfTest& perf, int carried, int mode, RetrieveOutcome* out) {
    AgentState& s = state();
    const vlqU64 id = data.objId;
    // One object is requested even for several files, because their data lies in the same stream.
    vlqGetList list{2, 1, &id, nullptr};
    int16_t rc = vlqBeginGetData(s.handle, 1, gtArchive, &list);
    if (rc != 0) {
        noteAnswer(OKR_Vorn::StoreCall::Read, rc);
        sendError(rc, kStorageError, 0, "*** vlqBeginGetData failed.");
        return rc;
    }
    std::vector<MoverFile> movers;
    for (size_t i = 0; i < files.size(); ++i) {
        MoverFile f;
        f.info = decodeObjectInfo(files[i].objInfo, files[i].objInfolen);
        const std::string dest = destinationOf(names[i], paths[i]);
        AGENT_TRACE(201, "File being retrieved:  <%s>", names[i].c_str());
        AGENT_TRACE(201, "Destination file name: <%s>", dest.c_str());
        if (dest.empty()) {
            const auto refusal = targetRefusal(names[i], paths[i]);
            sendError(0, kBackintError, 0,
                      refusal ? *refusal
                              : format("Destination of file '%s' in '%s' is refused.", names[i].c_str(),
                                       paths[i].c_str()));
            checkEnd(vlqEndGetData(s.handle), "vlqEndGetData");
            return -1;
        }
        AGENT_TRACE(201,
                    "objInfo[%d]: %s, ObjInfo.version = %d, ObjInfo.fileSizeHigh = %d, ObjInfo.size = %d",
                    static_cast<int>(i), dest.c_str(), f.info.version, static_cast<int>(f.info.sizeHigh),
                    static_cast<int>(f.info.sizeLow));
        f.name = dest;
        // The zero bytes keep the three parts apart, as none can occur inside a file name: "ab"
        // with "c" and "a" with "bc" would otherwise give the same text.
        f.who = names[i] + '\0' + dest + '\0' + files[i].descr;
        f.size = Int64AsDouble(f.info.sizeHigh, f.info.sizeLow);
        f.copy = copyOf(files[i].descr);
        movers.push_back(f);
    }
    // The movers point into this object, so it has to live until the transfer, the publishing and
    // the setting of the file times are over. Opening all targets before the transfer means a
    // refused one costs no data movement.
    Targets targets;
    if (targets.open(movers, perf.iDiskDoNothing != 0, &out->refused) != 0) {
        checkEnd(vlqEndGetData(s.handle), "vlqEndGetData");
        return -1;
    }
    const ObjectInfo info = decodeObjectInfo(data.objInfo, data.objInfolen);
    // These values hold for versions 0 and 1, which record no block layout: one file per object
    // and no block header. Version 0 also leaves compression at 0. The disk block size then comes
    // from the caller, whereas version 2 replaces all of them with what was recorded at backup.
    int vornBlock = 131072, headerLength = 0, numFiles = 1, compression = 0;
    switch (info.version) {
        case 0:
            AGENT_TRACE(1, "Restoring data backed up by BACKINT/VORN 2.1.2.7 or before.");
            break;
        case 1:
            AGENT_TRACE(1, "Restoring data backed up by BACKINT/VORN 2.1.3.0 or higher.");
            compression = info.compression;
            break;
        case 2:
            AGENT_TRACE(1, "Restoring data backed up by multi-threaded BACKINT/VORN 2.2.5.0 or higher.");
            vornBlock = info.vornBlock;
            diskBlock = info.diskBlock;
            headerLength = info.headerLength;
            numFiles = info.files;
            compression = info.compression;
            break;
        default:
            sendError(0, kInternalError, 0, "\n\t\tReceiveFileData(): Unknown version of objInfo !!!\n");
            checkEnd(vlqEndGetData(s.handle), "vlqEndGetData");
            return -1;
    }
    int result = -1;
    bool bounded = true;
    if (info.version == 2) {
        AdjustBlockSizes(nullptr, nullptr);
        // The sizes come from the stored record and decide how the buffers are laid out, so they
        // are checked before use. A disk block of 8192 passes, while 6000 fails because it is no
        // multiple of 4096. The storage block must be larger than the header, or no room would be
        // left for data.
        bounded = diskBlock >= 4096 && diskBlock <= 262144 && diskBlock % 4096 == 0 &&
                  vornBlock > kHeaderLength && vornBlock <= 262144 && numFiles >= 1 && numFiles <= 8 &&
                  (headerLength == 0 || headerLength == kHeaderLength);
    } else {
        AdjustBlockSizes(&diskBlock, nullptr);
    }
    int totalDisk = 0, totalVorn = 0;
    // The bounds are tested first, so block control is never set up with sizes that failed. The
    // result stays -1 on this branch, which keeps the targets from being published.
    if (!bounded || CreateAndInitBcs(diskBlock, &totalDisk, vornBlock, &totalVorn, numFiles, VORN_RESTORE,
                                     headerLength) != 0) {
        AGENT_TRACE(11, "*** Initialisation of buffer control failed.");
        if (!bounded) sendError(-3, kBadData, 0, "*** Object info of the stored data is inconsistent.");
    } else {
        AGENT_TRACE(11, "Total size disk buffer = %d, disk block size = %d", totalDisk, diskBlock);
        AGENT_TRACE(11, "Total size vorn buffer = %d, vorn block size = %d", totalVorn, vornBlock);
        // numFiles counts the files in the stored stream, while movers lists only those asked for,
        // so the two can differ when part of a set is restored.
        result = GetFiles(movers, numFiles, compression, perf, carried, headerLength, s.handle, id.hi, id.lo,
                          &out->diskTime, &out->vornTime, &out->results);
        if (result != 0) AGENT_TRACE(11, "*** Execution of threads failed. rc = %d", result);
    }
    DestroyBcs();
    std::fflush(stdout);
    // After a failed transfer the object may never have been opened; its end then counts for
    // nothing, the end of the get always.
    const int16_t endObj = vlqEndGetObj(s.handle);
    const int16_t endData = vlqEndGetData(s.handle);
    // A failed end of the get replaces any earlier result. The end of the object counts only after
    // a good transfer: with a result of -3 and a failed object end, -3 is kept.
    if (endData != 0)
        result = checkEnd(endData, "vlqEndGetData");
    else if (result == 0 && endObj != 0)
        result = checkEnd(endObj, "vlqEndGetObj");
    // Publishing waits for both end calls, because a get that ends badly makes the received data
    // doubtful even if every block was written.
    if (result == 0 && perf.iDiskDoNothing == 0) result = targets.publish(movers, &out->refused);
    if (result == 0) {
        for (const MoverFile& f : movers) {
            // The times are set through the descriptor after publishing, when no more data is
            // written that would change them again. A failure here is reported but does not fail
            // the restore.
            if (f.target != nullptr) ntSetFileAttrib(f.target->fd, f.info);
            out->destinations.push_back(f.name);
        }
    }
    (void)mode;
    return result;
}

}  // namespace

int RetrieveFileInfo(const std::vector<std::string>& namesIn, const std::vector<std::string>& pathsIn,
                     const std::vector<std::string>& descsIn, int diskBlock, const PerfTest& perf,
                     int carried, RetrieveOutcome* out) {
    std::vector<std::string> names, paths, descs;
    // The list ends at the first empty name: "a", "", "b" restores only "a". A missing path or
    // description becomes an empty text, and QueryFileInfo rejects an empty description.
    for (size_t i = 0; i < namesIn.size() && i < 8 && !namesIn[i].empty(); ++i) {
        names.push_back(namesIn[i]);
        paths.push_back(i < pathsIn.size() ? pathsIn[i] : "");
        descs.push_back(i < descsIn.size() ? descsIn[i] : "");
        AGENT_TRACE(201, "File to retrieve: '%s', path: '%s'", names.back().c_str(), paths.back().c_str());
    }
    if (names.empty()) {
        sendError(0, kInternalError, 0, "No files provided for retrieve");
        return -1;
    }
    std::vector<vlqArchiveResp> resps(names.size());
    ObjectInfo first;
    for (size_t i = 0; i < names.size(); ++i) {
        if (QueryFileInfo(names[i], descs[i], kSingleSpace, &resps[i]) != 0) {
            sendError(0, kStorageError, 0, format("Retrieving Info for file '%s' failed.", names[i].c_str()));
            return -1;
        }
        const ObjectInfo info = decodeObjectInfo(resps[i].objInfo, resps[i].objInfolen);
        if (info.version < 0 || info.version > 2) {
            sendError(0, kBackintError, 0,
                      format("Unknown version %d of object info. Don't know how to restore this file '%s'",
                             info.version, names[i].c_str()));
            return -1;
        }
        // The first file sets the standard that each following one is compared with, so a request
        // for one file passes without any of the checks below.
        if (i == 0) {
            first = info;
            AGENT_TRACE(201, "file <%s>, muxID.iProcID = %d, muxID.iSequenceNum = %d, muxID.ulHostIP = %d%s",
                        names[i].c_str(), info.mux.procId, info.mux.sequence,
                        static_cast<int>(info.mux.hostIp),
                        info.storeType == kStoreStandard ? ", STORE_TYPE = STORE_STANDARD"
                        : info.storeType == kStoreStub   ? ", STORE_TYPE = STORE_STUB"
                                                         : ", STORE_TYPE is wrong !!!!!");
            continue;
        }
        // A file stored alone has its own object, and one call reads one object, so a second file
        // cannot be served along with it.
        if (first.storeType == kStoreStandard || info.version == 0) {
            sendError(
                0, kInternalError, 0,
                "First file has store type STORE_STANDARD. In this case multiple files are not allowed.");
            return -1;
        }
        if (info.version != first.version) {
            sendError(
                0, kBackintError, 0,
                format("File '%s' has a different version (%d) of the object info than other files (%d). "
                       "Restore of mixed or unknown versions is not possible!",
                       names[i].c_str(), info.version, first.version));
            return -1;
        }
        // Only files with the same multiplex identity share a data object; a file from another set
        // would not be found in the stream.
        if (info.storeType != first.storeType || !(info.mux == first.mux)) {
            sendError(0, kInternalError, 0,
                      "Store types and/or MUX-IDs of first and following files do not agree. ");
            return -1;
        }
    }
    // The first record serves both as file description and as data object here, since no second
    // file can have got this far.
    if (first.storeType == kStoreStandard)
        return ReceiveFileData(resps, resps[0], names, paths, diskBlock, perf, carried, 0, out);
    if (first.storeType != kStoreStub) {
        sendError(-1, kBackintError, 0, "Store type of the stored file is unknown.");
        return -1;
    }
    const std::string mux = "x:" + muxLowName(state().sessInfo.hldelim, first.mux);
    AGENT_TRACE(201, "Calling RetrieveFileInfo(): MUX file <%s>", mux.c_str());
    vlqArchiveResp data{};
    // The shared object is looked up with the first file's description, so it must carry the same
    // copy number and the same first 16 characters as that file.
    if (QueryFileInfo(mux, descs[0], kMuxSpace, &data) != 0) {
        sendError(0, kStorageError, 0, format("Retrieving Info for MUX file '%s' failed.", mux.c_str()));
        return -1;
    }
    AGENT_TRACE(201, "Object id: %lu-%lu", static_cast<unsigned long>(data.objId.hi),
                static_cast<unsigned long>(data.objId.lo));
    return ReceiveFileData(resps, data, names, paths, diskBlock, perf, carried, 2, out);
}

}  // namespace kvz::classic::agent
