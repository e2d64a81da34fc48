// The parent-agent protocol: a 16-byte header (magic 4711, type, sender id, body length) and a
// fixed-size packed body per type. Every integer is a little-endian int32, every double an IEEE
// little-endian value; text fields are NUL-terminated within their width.
//
// Bodies are built and read through one field table per type (layout functions), so encoding
// and decoding cannot drift apart. The socket primitives never raise SIGPIPE and never close the
// descriptor they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvz::classic::proto {

inline constexpr int32_t kMagic = 4711;
inline constexpr int32_t kAgentVersion = 2072501;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxBody = 6897;
inline constexpr size_t kSlots = 8;

enum MsgType : int32_t {
    kHeaderOnly = 1,
    kStop = 2,
    kTextMsg = 3,
    kOkMsg = 4,
    kProgressMsg = 5,
    kErrorMsg = 6,
    kAgentText = 7,
    kBackupRequest = 10,
    kBackupOk = 11,
    kBackupError = 12,
    kQueryRequest = 20,
    kQueried = 21,
    kQueryOk = 22,
    kQueryError = 23,
    kRestoreRequest = 30,
    kRestoreOk = 31,
    kRestoreError = 32,
    kDeleteRequest = 40,
    kDeleted = 41,
    kDeleteOk = 42,
    kDeleteError = 43,
    kDeleteBidRequest = 50,
    kBidDeleted = 51,
    kDeleteBidOk = 52,
};

// Job codes of the ok message and the agent's command line.
enum Job : int32_t {
    kJobBackup = 1,
    kJobRestore = 3,
    kJobInquire = 4,
    kJobDeleteVersions = 5,
    kJobDeleteBids = 6
};

// The fixed body length of a type; -1 for a type that is not used.
int bodyLength(int32_t type);

struct Header {
    int32_t magic = kMagic;
    int32_t type = 0;
    int32_t id = 0;
    int32_t length = 0;
};
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h);
Header decodeHeader(const uint8_t* bytes);

// The four parts of a version number: v / 1000000, (v % 1000000) / 10000, (v % 10000) / 100 and
// v % 100 above one million, else v / 1000, (v % 1000) / 100, (v % 100) / 10 and v % 10.
std::array<int, 4> splitVersion(int32_t v);
std::string versionText(int32_t v);  // "2.7.25.1"

using Names = std::array<std::string, kSlots>;

struct OkMsg {
    int32_t job = 0;
    int32_t version = kAgentVersion;
};
struct ProgressMsg {
    int32_t stream = 0;
    double percent = 0;
    std::string name;
    int32_t copy = 0;
    double second = 0;
};
struct ErrorMsg {
    int32_t rc = 0, rs = 0, exitClass = 0, sysErr = 0;
    std::string text;
};
struct TextMsg {
    std::string text;
};
// Seven seconds and ratio values of one file: disk, compression and storage stage (active,
// waiting each), then the compression ratio.
struct FileStats {
    std::array<double, 7> values{};
};
struct BackupRequest {
    std::string server, mgmt, password;
    Names names;
    std::string node;
    Names descs;
    std::array<double, kSlots> sizes{};
    std::array<int32_t, kSlots> copies{};
    int32_t retries = 0, delay = 0, diskBuffer = 0, vornBuffer = 0, compression = 0;
    std::array<int32_t, 5> tests{};
};
struct BackupOk {
    std::string server, mgmt;
    Names names;
    int32_t copy = 0;
    double diskTime = 0, vornTime = 0;
    std::array<FileStats, kSlots> stats{};
};
struct BackupError {
    std::string server, mgmt;
    Names names;
    std::string error;
    int32_t copy = 0;
};
struct QueryRequest {
    std::string server, node, password, bid, name;
    int32_t retries = 0, delay = 0;
};
struct QueryResult {
    std::string server, bid, name, insDate, expDate;
    double size = 0;
};
// Query error (23) and delete error (43): three texts; in the delete error the backup id and the
// file name come first.
struct ErrorTexts {
    std::array<std::string, 3> texts;
};
struct RestoreRequest {
    std::string server, password;
    Names names;
    std::string node;
    Names descs, paths;
    int32_t retries = 0, delay = 0, diskBuffer = 0, vornBuffer = 0;
    std::array<int32_t, 5> tests{};
    int32_t fsync = 0;
};
struct RestoreOk {
    std::string server;
    Names bids, names, paths;
    double diskTime = 0, vornTime = 0;
    std::array<FileStats, kSlots> stats{};
};
// rc: 0, -1 or a storage code; or kTargetsRefused with bit i set for each names[i] whose target
// was refused by the rules of where a restore may write (those files are not tried again).
constexpr int32_t kTargetsRefused = 0x10000;
struct RestoreError {
    int32_t rc = 0;
    std::string server;
    Names bids, names;
    std::string error;
};
// Delete versions (40) and delete backup id (50); `version` is reserved in the latter.
struct DeleteRequest {
    std::string server, node, password, bid;
    int32_t version = 0, retries = 0, delay = 0;
};
// Deleted (41) and backup id deleted (51).
struct DeletedMsg {
    std::string bid, name;
};

// Bodies of each message kind, and their decoding (a body shorter than the type's length throws
// std::invalid_argument).
std::vector<uint8_t> encode(const OkMsg& m);
std::vector<uint8_t> encode(const ProgressMsg& m);
std::vector<uint8_t> encode(const ErrorMsg& m);
std::vector<uint8_t> encode(const TextMsg& m);
std::vector<uint8_t> encode(const BackupRequest& m);
std::vector<uint8_t> encode(const BackupOk& m);
std::vector<uint8_t> encode(const BackupError& m);
std::vector<uint8_t> encode(const QueryRequest& m);
std::vector<uint8_t> encode(const QueryResult& m);
std::vector<uint8_t> encode(const ErrorTexts& m);
std::vector<uint8_t> encode(const RestoreRequest& m);
std::vector<uint8_t> encode(const RestoreOk& m);
std::vector<uint8_t> encode(const RestoreError& m);
std::vector<uint8_t> encode(const DeleteRequest& m);
std::vector<uint8_t> encode(const DeletedMsg& m);

template <class M>
M decode(const std::vector<uint8_t>& body);

// Which side this process is (the texts of socket reports differ).
void setAgentSide(bool agent);

// Reads exactly length bytes: length, 0 when the peer closed or reset the connection (also after
// part of the data), -1 on another socket error (reported on the standard error stream). The
// first byte is waited for without bound; once it is in, the read rule holds (peer-read.h): a peer
// that sends no byte for 600 s is gone (reported, the connection shut down, 0).
int read_sock(int fd, size_t length, void* buffer);
// Writes every byte: length, or -1 on a socket error (reported). The write rule holds
// (peer-write.h): a peer that takes no byte for 600 s is gone, and its connection is shut down, so
// that its reader sees the end of the stream.
int write_sock(int fd, size_t length, const void* buffer);
int send_header(int fd, int32_t type, int32_t id, int32_t length);
// Header, then body; the result of the last write (negative when the header failed).
int send_message(int fd, int32_t type, int32_t id, const std::vector<uint8_t>& body);

// Parent's senders (sender id 0).
int send_stop_msg(int fd);
int send_backup_msg(int fd, const BackupRequest& m);
int send_query_msg(int fd, const QueryRequest& m);
int send_restore_msg(int fd, const RestoreRequest& m);
int send_delete_msg(int fd, const DeleteRequest& m);
int send_delete_bid_msg(int fd, const DeleteRequest& m);

// Agent's senders; progress, error and text hold the agent's send lock across header and body.
int send_ok_msg(int fd, int32_t id, int32_t job, int32_t version = kAgentVersion);
int send_progress_msg(int fd, int32_t id, const ProgressMsg& m);
int send_error_msg(int fd, int32_t id, const ErrorMsg& m);
int send_text_msg(int fd, int32_t id, const std::string& text);
int send_header_only_msg(int fd, int32_t id);

// One received message. kind: 1 read, 0 the peer is gone, -1 a socket error, -2 a body longer
// than any type's (the connection cannot be followed any further). The body of a known type is
// read by its fixed length; a type without a fixed layout has the header's length skipped. The
// wait for a message's first byte has no bound; from then on to the body's last byte the read
// rule holds (read_sock).
struct Received {
    int kind = 0;
    Header header;
    std::vector<uint8_t> body;
};
Received receive_message(int fd);

// The agent's way back: a TCP connection to the host's first IPv4 address, -1 on failure.
int comm_connect(const std::string& host, int port);
// Lingering on with time 0: a close resets the connection at once.
void set_sock_opts(int fd);
// The local host name, "localhost" when it cannot be read.
std::string get_host_name();

}  // namespace kvz::classic::proto
