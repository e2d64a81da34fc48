/*
 * Wraps a SQLite connection, its prepared statements and its write transactions, and turns SQLite
 * failures into thrown errors with a store code. A Catalog opens and configures the connection; a
 * Statement is prepared on it, bound, stepped and read, and has to be reset before it is bound
 * again. Writers open a WriteTxn, which first waits for its turn within the process and then for
 * the database lock, and rolls back unless commit succeeded.
 */
#include "platform/vrqapi/catalog.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

// Several processes share a store; a writer waits this long for the lock.
constexpr int kBusyTimeoutMs = 60000;

// The system error behind an I/O failure of the connection, 0 for none.
int systemErrno(sqlite3* db, int code) {
    // The low byte is the primary code. SQLITE_IOERR_WRITE, 778, gives 10, which is SQLITE_IOERR.
    int primary = code & 0xff;
    if (!db || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN && primary != SQLITE_FULL)) return 0;
    return sqlite3_system_errno(db);
}

// "<message> (<system error>)" of a failed call.
std::string failureText(sqlite3* db, int code) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (int err = systemErrno(db, code)) text += std::string(" (") + std::strerror(err) + ")";
    return text;
}

// A full disk can also show up as a plain I/O error, so ENOSPC and EDQUOT count as full too.
int16_t failureCode(sqlite3* db, int code) {
    int err = systemErrno(db, code);
    bool full = (code & 0xff) == SQLITE_FULL || err == ENOSPC || err == EDQUOT;
    return full ? VLQ_RC_STORE_FULL : VLQ_RC_STORE_ERROR;
}

}  // namespace

void sqlFail(sqlite3* db, int code, const char* what) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    std::string detail =
        std::string("catalog ") + (file && *file ? file : "") + ": " + what + ": " + failureText(db, code);
    fail(failureCode(db, code), detail);
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db), stmt_(nullptr) {
    // On failure SQLite leaves the statement null, so throwing from the constructor leaks nothing.
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) sqlFail(db, rc, "prepare");
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) sqlFail(db_, rc, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call. A view
    // with a null pointer binds NULL, not an empty string.
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) sqlFail(db_, rc, "bind");
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) sqlFail(db_, rc, "bind");
    return *this;
}

Statement& Statement::bindNull(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) sqlFail(db_, rc, "bind");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlFail(db_, rc, "step");
}

void Statement::run() {
    while (step()) {
    }
}

// The result of the reset only repeats an error that step already threw. Bindings outlive a reset,
// so they are cleared separately.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::i64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::text(int col) const {
    // The pointer is fetched before the length, the order SQLite asks for. Zero bytes inside are
    // kept; NULL and empty both give an empty string.
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool Statement::isNull(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Catalog::Catalog(const std::string& path, bool create) {
    // Without create, a missing file is an error and no empty catalog appears.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is read before the close, which is needed even after a failed open.
        std::string detail = "cannot open catalog " + path + ": " + failureText(db_, rc);
        sqlite3_close(db_);
        db_ = nullptr;
        fail(VLQ_RC_STORE_NOT_FOUND, detail);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    try {
        if (create) exec("PRAGMA journal_mode=WAL");
        // A commit must survive a power loss, not only a process crash.
        exec("PRAGMA synchronous=FULL");
        // SQLite keeps this setting per connection, so it is made at each open, while WAL mode
        // stays in the file.
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        // The destructor does not run when the constructor throws.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Catalog::~Catalog() {
    // Tolerates statements not yet finalized: the connection then ends with the last of them.
    if (db_) sqlite3_close_v2(db_);
}

void Catalog::exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlFail(db_, rc, "exec");
}

int64_t Catalog::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}

int Catalog::changes() const {
    return sqlite3_changes(db_);
}

namespace {

// One mutex for the whole process, recursive so that a thread already holding the turn does not
// block itself.
std::recursive_mutex& writerTurn() {
    static std::recursive_mutex m;
    return m;
}

}  // namespace

Catalog::WriteTxn::WriteTxn(Catalog& c) : c_(c), turn_(writerTurn()) {
    // Takes the write lock at once, so waiting happens here and not at the first write.
    c_.exec("BEGIN IMMEDIATE");
}

Catalog::WriteTxn::~WriteTxn() {
    // The result is ignored, since a destructor must not throw.
    if (open_) sqlite3_exec(c_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Catalog::WriteTxn::commit() {
    c_.exec("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    open_ = false;
}

}  // namespace vrq
