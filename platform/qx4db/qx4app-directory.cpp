// The message calls and the directory scans of libqx4app.so over the instance's directory files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qx4db/faults.h"
#include "platform/qx4db/instance.h"
#include "platform/qx4db/qx4app.h"

using namespace kvz::qx4db;

namespace {

// Rewrites the whole record, so a message text left by an earlier call is gone. The SQL state
// follows the sign of the code: 0 gives "00000", a positive code the warning state "01000", a
// negative one "58004". These are the three states sqlogstt can explain. A null status is allowed.
void setCode(Qx4SqlStatus* status, int32_t code) {
    if (!status) return;
    std::memset(status, 0, sizeof *status);
    std::memcpy(status->sqlcaid, "SQLCA   ", 8);
    status->sqlcabc = sizeof *status;
    status->sqlcode = code;
    std::memcpy(status->sqlstate, code == 0 ? "00000" : code > 0 ? "01000" : "58004", 5);
}

// Fills a fixed-width field: "SAMPLE" in 8 bytes becomes "SAMPLE" and two blanks. No terminating
// zero is written and longer text is cut, so readers must go by the field's size.
void padded(char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Used for database and node entries alike, so a caller can match the two by name. Node 7 gives
// "NODE0007"; a negative number gives "NODE0000", and the remainder keeps the number at four
// digits.
std::string nodeName(int32_t node) {
    char text[16];
    std::snprintf(text, sizeof text, "NODE%04d", node < 0 ? 0 : node % 10000);
    return text;
}

// Open directories by handle.
struct Scans {
    std::mutex lock;
    uint16_t next = 1;
    std::map<uint16_t, std::pair<std::vector<Qx4DbDirEntry>, size_t>> databases;
    std::map<uint16_t, std::pair<std::vector<Qx4NodeDirEntry>, size_t>> nodes;
};

Scans& scans() {
    // Built on the first call; the language makes this initialization safe when several threads
    // arrive together.
    static Scans s;
    return s;
}

std::vector<std::pair<int32_t, std::string>> readNodes() {
    std::vector<std::pair<int32_t, std::string>> nodes;
    std::FILE* f = std::fopen((instanceFolder() + "/nodes").c_str(), "r");
    // A "nodes" file that cannot be opened counts as an empty list and not as an error.
    if (!f) return nodes;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        int node = 0;
        char host[300] = {0};
        // Both fields must be read, so a line without a host is skipped. The width 299 leaves room
        // for the terminating zero in host.
        if (std::sscanf(line, "%d %299s", &node, host) == 2) nodes.emplace_back(node, host);
    }
    std::fclose(f);
    return nodes;
}

template <class Entry>
using ScanMap = std::map<uint16_t, std::pair<std::vector<Entry>, size_t>>;

// Opens a scan over the entries `read` collects (it returns 0 or the code of its failure): the
// scan's handle and entry count go to `handle` and `count`. A failed read opens nothing.
template <class Entry, class Read>
int openScan(ScanMap<Entry>& open, uint16_t* handle, uint16_t* count, Qx4SqlStatus* status, Read read) {
    std::vector<Entry> entries;
    int code = 0;
    // The files are read before the lock is taken, so slow reading does not hold up other scans. A
    // Qx4Error, such as a missing instance, becomes the returned code here and does not leave the
    // C interface.
    try {
        code = read(entries);
    } catch (const Qx4Error& e) {
        code = e.sqlcode();
    }
    if (code != 0) {
        setCode(status, code);
        return code;
    }
    std::lock_guard<std::mutex> hold(scans().lock);
    const uint16_t h = scans().next++;
    if (handle) *handle = h;
    // The count has to be taken before the entries are moved into the map, which leaves the vector
    // without them.
    if (count) *count = static_cast<uint16_t>(entries.size());
    open[h] = {std::move(entries), 0};
    setCode(status, 0);
    return 0;
}

// Hands out a pointer into the stored scan, not a copy. The stored entries do not change while the
// scan is open, so the pointer holds until closeScan removes it. The end of the entries gives the
// same code as an unknown handle, so callers should go by the count from the open call.
template <class Entry>
int nextEntry(ScanMap<Entry>& open, uint16_t handle, Entry** entry, Qx4SqlStatus* status) {
    std::lock_guard<std::mutex> hold(scans().lock);
    auto it = open.find(handle);
    if (it == open.end() || !entry) {
        setCode(status, QX4_SQL_BAD_HANDLE);
        return QX4_SQL_BAD_HANDLE;
    }
    // Bound by reference, so advancing "at" below moves the position kept in the map.
    auto& [entries, at] = it->second;
    if (at >= entries.size()) {
        setCode(status, QX4_SQL_BAD_HANDLE);
        return QX4_SQL_BAD_HANDLE;
    }
    *entry = &entries[at++];
    setCode(status, 0);
    return 0;
}

template <class Entry>
int closeScan(ScanMap<Entry>& open, uint16_t handle, Qx4SqlStatus* status) {
    std::lock_guard<std::mutex> hold(scans().lock);
    // Erasing frees the entries, and pointers from nextEntry end with them. Closing the same
    // handle twice gives the bad-handle code the second time.
    const int code = open.erase(handle) == 1 ? 0 : QX4_SQL_BAD_HANDLE;
    setCode(status, code);
    return code;
}

}  // namespace

extern "C" int16_t sqlaintp_api(char* buffer, int16_t size, int16_t width, const char* messageFile,
                                Qx4SqlStatus* status) {
    // The status is input here: its code and message are what gets turned into text.
    if (!buffer || size <= 0 || !status) return -1;
    logCall("sqlaintp_api width=" + std::to_string(width) +
            " file=" + (messageFile ? messageFile : "(null)"));
    std::string text;
    if (const auto fault = nextFault("sqlaintp_api"); fault && *fault == "long") {
        // Makes a text one character too long for the buffer, so the cut below is exercised: size
        // 10 gives 9 letters and the zero.
        text.assign(static_cast<size_t>(size), 'M');
    } else {
        const int32_t code = status->sqlcode;
        char head[32];
        // Code -1035 gives "SQL1035N" and 100 gives "SQL0100W"; zero takes the "W" as well.
        std::snprintf(head, sizeof head, "SQL%04d%c  ", code < 0 ? -code : code, code < 0 ? 'N' : 'W');
        // The length is bounded by the field, as a caller's message may fill it without a
        // terminating zero.
        text = head + std::string(status->sqlerrmc, strnlen(status->sqlerrmc, sizeof status->sqlerrmc));
    }
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    // The result is the length written without the zero, after any cut.
    return static_cast<int16_t>(n);
}

// Returns 0 on success, not a length, and -1 for a state it does not know, leaving the buffer
// untouched. At most five characters of the state are read, so the field of a status record can be
// passed directly.
extern "C" int16_t sqlogstt(char* buffer, int16_t size, int16_t, const char* sqlstate) {
    if (!buffer || size <= 0 || !sqlstate) return -1;
    const std::string state(sqlstate, strnlen(sqlstate, 5));
    const char* meaning = state == "00000"   ? "The operation completed."
                          : state == "01000" ? "A warning was returned."
                          : state == "58004" ? "A system error occurred."
                                             : nullptr;
    if (!meaning) return -1;
    std::snprintf(buffer, static_cast<size_t>(size), "SQLSTATE %s: %s", state.c_str(), meaning);
    return 0;
}

extern "C" int sqledosd_api(const char*, uint16_t* handle, uint16_t* count, Qx4SqlStatus* status) {
    logCall("sqledosd_api");
    if (const auto fault = nextFault("sqledosd_api")) {
        const int code = std::atoi(fault->c_str());
        setCode(status, code);
        // A fault that converts to 0 does not end the call; the real scan runs and sets the status
        // anew.
        if (code != 0) return code;
    }
    return openScan(scans().databases, handle, count, status, [](std::vector<Qx4DbDirEntry>& entries) -> int {
        // Opened only to tell a missing directory file, which has its own code, from one that is
        // there but holds no entries.
        std::FILE* probe = std::fopen((instanceFolder() + "/databases").c_str(), "r");
        if (!probe) return QX4_SQL_NO_DIRECTORY;
        std::fclose(probe);
        for (const DatabaseEntry& db : readDirectory()) {
            Qx4DbDirEntry e{};
            padded(e.alias, sizeof e.alias, db.alias);
            padded(e.dbname, sizeof e.dbname, db.name);
            padded(e.drive, sizeof e.drive, "");
            padded(e.nodename, sizeof e.nodename, nodeName(db.node));
            padded(e.comment, sizeof e.comment, "");
            entries.push_back(e);
        }
        return 0;
    });
}

extern "C" int sqledgne_api(uint16_t handle, Qx4DbDirEntry** entry, Qx4SqlStatus* status) {
    return nextEntry(scans().databases, handle, entry, status);
}

extern "C" int sqledcls_api(uint16_t handle, Qx4SqlStatus* status) {
    return closeScan(scans().databases, handle, status);
}

// Unlike the database scan, a missing file is no error here: the scan opens with a count of 0.
extern "C" int sqlenops_api(uint16_t* handle, uint16_t* count, Qx4SqlStatus* status) {
    return openScan(scans().nodes, handle, count, status, [](std::vector<Qx4NodeDirEntry>& entries) -> int {
        for (const auto& [node, host] : readNodes()) {
            Qx4NodeDirEntry e{};
            padded(e.nodename, sizeof e.nodename, nodeName(node));
            padded(e.comment, sizeof e.comment, "");
            // The host name ends with a zero, while the other fields of the entry are padded with
            // blanks.
            std::snprintf(e.hostname, sizeof e.hostname, "%s", host.c_str());
            entries.push_back(e);
        }
        return 0;
    });
}

extern "C" int sqlengne_api(uint16_t handle, Qx4NodeDirEntry** entry, Qx4SqlStatus* status) {
    return nextEntry(scans().nodes, handle, entry, status);
}

extern "C" int sqlencls_api(uint16_t handle, Qx4SqlStatus* status) {
    return closeScan(scans().nodes, handle, status);
}
