// A thin owner of one SQLite connection to a store's catalog and of its
// prepared statements.  SQL text is always constant; values go through
// bind.  Failures throw Error 2900 (2901 when the disk is full).  A
// connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vrq {

class Statement {
  public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindNull(int index);

    // Steps once: true when a row is ready.
    bool step();
    // Steps to the end (for statements without rows).
    void run();
    void reset();

    int64_t i64(int col) const;
    std::string text(int col) const;
    bool isNull(int col) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Catalog {
  public:
    // Opens an existing catalog (create=false) or makes a new one.
    Catalog(const std::string& path, bool create);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    void exec(const char* sql);
    Statement prepare(const char* sql) { return Statement(db_, sql); }
    int64_t lastInsertId() const;
    int changes() const;

    // BEGIN IMMEDIATE ... COMMIT, rolled back by the destructor unless committed. Writers of one
    // process take turns on a process-wide lock first, so they wait for each other without the
    // catalog's busy polling; other processes still meet the catalog's own lock.
    class WriteTxn {
      public:
        explicit WriteTxn(Catalog& c);
        ~WriteTxn();
        void commit();
        WriteTxn(const WriteTxn&) = delete;
        WriteTxn& operator=(const WriteTxn&) = delete;

      private:
        Catalog& c_;
        std::unique_lock<std::recursive_mutex> turn_;
        bool open_ = true;
    };

  private:
    sqlite3* db_ = nullptr;
};

// Throws the Error for an SQLite result code.
[[noreturn]] void sqlFail(sqlite3* db, int code, const char* what);

}  // namespace vrq
