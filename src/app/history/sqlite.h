// A thin owner of one SQLite connection and its prepared statements, with every failure as an
// Error carrying SQLite's own text. Values only ever reach SQL through bound parameters: the
// statement texts are constants of this room.
// Thread-safety: none; the store that owns a Database serialises every use of it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace app::history::sqlite {

class Database;

// One prepared statement. Bind numbers count from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);  // as a BLOB: paths may hold any byte
  Statement& Bind(int index, std::span<const std::uint8_t> bytes);
  Statement& BindNull(int index);

  // The next row: true when there is one, false at the end.
  std::expected<bool, Error> Step();
  // Runs a statement that returns no rows to its end.
  Error Run();

  std::int64_t Int(int column) const;
  std::string Blob(int column) const;  // "" for NULL
  bool IsNull(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  Statement(Database& database, sqlite3_stmt* statement);

  Database* database_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  // The first binding that failed (only a bug or an out-of-memory can make one fail).
  int bindFailure_ = SQLITE_OK;
};

class Database {
 public:
  // Opens (creating) the database file at `file`; busy waits on another connection's lock last up
  // to `busyTimeoutMs`.
  static std::expected<std::unique_ptr<Database>, Error> Open(const std::string& file,
                                                              int busyTimeoutMs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::expected<Statement, Error> Prepare(std::string_view sql);
  // Runs constant SQL (schema, pragmas, transaction control); several statements may follow.
  Error Exec(const char* sql);
  // The rowid of the last INSERT.
  std::int64_t LastInsertId() const;

  // "<what> <file>: <SQLite's message>" for the connection's last failure.
  Error Failure(std::string_view what) const;

 private:
  Database(std::string file, sqlite3* connection) : file_(std::move(file)), db_(connection) {}
  std::string file_;
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT: the write lock is taken at the start, so a busy database is waited
// for there, never half-way. Rolled back when left without Commit.
class Transaction {
 public:
  static std::expected<Transaction, Error> Begin(Database& database);
  Transaction(Transaction&& other) noexcept : database_(std::exchange(other.database_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Error Commit();

 private:
  explicit Transaction(Database& database) : database_(&database) {}
  Database* database_;
};

}  // namespace app::history::sqlite
