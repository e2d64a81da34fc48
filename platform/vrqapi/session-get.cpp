// The session's get brackets: the objects of a get list read in the caller's pieces.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/os-error.h"
#include "platform/vrqapi/session-support.h"
#include "platform/vrqapi/session.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq {

using namespace detail;

namespace {

// The size of the data file's reads.
constexpr uint64_t kReadAhead = 1024 * 1024;

}  // namespace

// May be called with no file open. The id list and the read-ahead buffer stay for the next object,
// but the buffered range has to be emptied, or the next object would begin with bytes left over
// from this one.
void Session::closeGetFile() {
    if (get_.fd >= 0) ::close(get_.fd);
    get_.fd = -1;
    get_.reading = false;
    get_.size = get_.pos = 0;
    get_.aheadPos = get_.aheadEnd = 0;
}

// Opens a bracket for the listed ids without looking them up; getObj does that one at a time. An
// empty list is accepted, and getObj then refuses every id.
void Session::beginGetData(uint32_t getType, const vlqGetList& list) {
    checkIdle(false);
    checkVersion(list.stVersion, 2, "object list");
    if (getType != gtArchive && getType != gtBackup) fail(VLQ_RC_INVALID_FIELD, "get type");
    if (list.numObjId > 0 && !list.objId) fail(VLQ_RC_NULL_ARGUMENT, "object ids are null");
    if (list.partialObjData) fail(VLQ_RC_INVALID_FIELD, "partial-object data is not supported");
    Get g;
    g.active = true;
    g.kind = getType == gtArchive ? 1 : 0;
    for (uint32_t i = 0; i < list.numObjId; ++i) g.ids.push_back(fromU64(list.objId[i]));
    // The new state is built aside and moved in last, so a failure above leaves get_ as it was.
    get_ = std::move(g);
}

// Objects may be fetched in any order and more than once. An id outside the list is refused before
// the current object is closed, so that one can still be read; an id missing from the catalog is
// noticed only after the close.
int16_t Session::getObj(const vlqU64& idRec, vlqDataBlk* blk) {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    uint64_t id = fromU64(idRec);
    if (std::find(get_.ids.begin(), get_.ids.end(), id) == get_.ids.end())
        fail(VLQ_RC_INVALID_FIELD, "object " + std::to_string(id) + " is not in the get list");
    closeGetFile();
    // The join limits the result to objects of this session's node, so another node's object looks
    // the same as a missing one.
    Statement s = store_->catalog().prepare(
        "SELECT o.size FROM objects o JOIN filespaces f ON f.id = o.fs_id WHERE o.id = ?1 AND o.kind = ?2 "
        "AND f.node_id = ?3");
    s.bind(1, static_cast<int64_t>(id)).bind(2, get_.kind).bind(3, nodeId_);
    if (!s.step()) fail(VLQ_RC_ABORT_NO_MATCH, "no object " + std::to_string(id));
    uint64_t size = static_cast<uint64_t>(s.i64(0));
    // An object without data has no data file to read.
    if (size > 0) {
        std::string path = store_->dataPath(static_cast<int64_t>(id));
        // Read past the page cache: a restore's reads then do not compete with its writes for it.
        bool direct = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
        // Some file systems refuse O_DIRECT with EINVAL; any other error is final.
        if (fd < 0 && errno == EINVAL) {
            direct = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open data of object " + std::to_string(id));
        get_.direct = direct;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        get_.fd = fd;
    }
    // Set for an empty object too, so that getData answers with zero bytes and FINISHED instead of
    // a sequence error.
    get_.reading = true;
    get_.size = size;
    get_.pos = 0;
    if (blk) return getData(*blk);
    return size > 0 ? VLQ_RC_MORE_DATA : VLQ_RC_FINISHED;
}

// Fills the buffer with exactly size bytes or throws. The buffer needs room for size rounded up to
// the alignment: if that is 4096, a size of 5000 asks for 8192.
size_t Session::readObjectData(char* to, size_t size, uint64_t offset) {
    // A direct read asks for whole pages (the object's last one is partly past its end).
    size_t ask =
        get_.direct ? (size + kvz::os::kAlignment - 1) / kvz::os::kAlignment * kvz::os::kAlignment : size;
    size_t got = 0;
    while (got < size) {
        ssize_t r = ::pread(get_.fd, to + got, ask - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            // A device that wants more alignment than a page is read through the page cache.
            const int flags = err == EINVAL && get_.direct ? ::fcntl(get_.fd, F_GETFL) : -1;
            // Direct mode is switched off on the open descriptor and the read repeated with the
            // exact size. Nothing has been read yet at this point, since in direct mode a short
            // read ends the loop with an error.
            if (flags >= 0 && ::fcntl(get_.fd, F_SETFL, flags & ~O_DIRECT) == 0) {
                get_.direct = false;
                ask = size;
                continue;
            }
            fail(VLQ_RC_STORE_ERROR, "cannot read object data: " + std::string(std::strerror(err)));
        }
        got += static_cast<size_t>(r);
        // A direct read comes back short only at the end of the file.
        if (r == 0 || (get_.direct && got < size))
            fail(VLQ_RC_STORE_ERROR, "object data is shorter than the catalog says");
    }
    // A rounded-up read may bring bytes past the requested size, which are not counted.
    return std::min(got, size);
}

// Copies the next piece through the read-ahead buffer. With an object of 1500000 bytes and a
// caller's buffer of 1000000, the first call reads 1048576 and hands out 1000000; the second
// copies the 48576 left, reads the last 451424 and returns FINISHED.
int16_t Session::getData(vlqDataBlk& blk) {
    if (!get_.active || !get_.reading) {
        blk.numBytes = 0;
        fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no object is being read");
    }
    blk.numBytes = 0;
    if (!blk.bufferPtr) fail(VLQ_RC_NULL_ARGUMENT, "data buffer is null");
    if (blk.bufferLen == 0) fail(VLQ_RC_INVALID_FIELD, "bufferLen is 0");
    // At the object's end this is 0, so a further call returns no bytes and FINISHED again.
    const uint64_t want = std::min<uint64_t>(blk.bufferLen, get_.size - get_.pos);
    uint64_t got = 0;
    while (got < want) {
        const uint64_t rest = want - got;
        if (get_.aheadPos == get_.aheadEnd) {
            // Allocated at the first read and then kept for the later objects of the bracket.
            if (!get_.ahead) {
                try {
                    get_.ahead.emplace(kReadAhead);
                } catch (const kvz::os::OsError&) {
                    fail(VLQ_RC_NO_MEMORY, "no memory for reading object data");
                }
            }
            // get_.pos moves only after the loop, so the bytes copied in this call are added.
            // Refills start at multiples of kReadAhead, because each one but an object's last
            // fills the whole buffer; direct reads need such aligned offsets.
            const uint64_t next = get_.pos + got;
            get_.aheadPos = 0;
            get_.aheadEnd =
                readObjectData(get_.ahead->data(), std::min<uint64_t>(kReadAhead, get_.size - next), next);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, get_.aheadEnd - get_.aheadPos));
        std::memcpy(blk.bufferPtr + got, get_.ahead->data() + get_.aheadPos, n);
        get_.aheadPos += n;
        got += n;
    }
    get_.pos += got;
    blk.numBytes = static_cast<uint32_t>(got);
    return get_.pos < get_.size ? VLQ_RC_MORE_DATA : VLQ_RC_FINISHED;
}

// Ends one object only; the bracket stays open for another getObj.
void Session::endGetObj() {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    closeGetFile();
}

void Session::endGetData() {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    // The file is closed before get_ is overwritten, because its descriptor is lost with the old
    // state.
    closeGetFile();
    get_ = Get{};
}

}  // namespace vrq
