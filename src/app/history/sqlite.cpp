/*
 * Wraps SQLite connections, statements and transactions so that failures come back as Error
 * values. Database opens the connection and prepares statements; a Statement is bound, stepped and
 * then read column by column. Bind calls can be chained because a failure is remembered and
 * reported by the next Step. A Transaction rolls back when destroyed unless Commit was called.
 */
#include "app/history/sqlite.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace app::history::sqlite {

Statement::Statement(Database& database, sqlite3_stmt* statement)
    : database_(&database), statement_(statement) {}

Statement& Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_.get(), index, value);
  // Only the first failure is kept, so Step reports the original cause.
  if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) bindFailure_ = rc;
  return *this;
}

// Text is bound as a blob, and SQLite never treats a blob as equal to a TEXT value, so writes and
// lookups must both go through this form.
Statement& Statement::Bind(int index, std::string_view text) {
  return Bind(index, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Statement& Statement::Bind(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL: SQLite wants a non-null pointer for that.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  // The size is checked before the cast to int, which could not hold it. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so the caller's buffer may go right after the call.
  const int rc = bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                     ? SQLITE_TOOBIG
                     : sqlite3_bind_blob(statement_.get(), index, data,
                                         static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) bindFailure_ = rc;
  return *this;
}

Statement& Statement::BindNull(int index) {
  const int rc = sqlite3_bind_null(statement_.get(), index);
  if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) bindFailure_ = rc;
  return *this;
}

// True means a row is ready for the column readers, false that the statement has finished.
std::expected<bool, Error> Statement::Step() {
  if (bindFailure_ != SQLITE_OK) {
    return std::unexpected(
        Error::New(fmt::format("history: binding a value: {}", sqlite3_errstr(bindFailure_))));
  }
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_->Failure("history"));
}

// Steps to the end and discards any rows, so it suits statements run for their effect.
Error Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) break;
  }
  // Done: the statement no longer counts as in progress for a COMMIT.
  sqlite3_reset(statement_.get());
  return {};
}

std::int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

// NULL and a zero-length blob both come back as an empty string; IsNull tells them apart.
std::string Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::expected<std::unique_ptr<Database>, Error> Database::Open(const std::string& file,
                                                               int busyTimeoutMs) {
  sqlite3* connection = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
  // use one Database at the same time.
  const int rc = sqlite3_open_v2(
      file.c_str(), &connection,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed; the
    // text is copied first because closing frees it.
    std::string text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
    sqlite3_close(connection);
    return std::unexpected(Error::New(fmt::format("open history {}: {}", file, text)));
  }
  // From here the Database owns the connection, so the early return below closes it too.
  std::unique_ptr<Database> database(new Database(file, connection));
  if (sqlite3_busy_timeout(connection, busyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(database->Failure("open history"));
  }
  return database;
}

// sqlite3_close refuses while a statement is still unfinalized, so statements must go before their
// Database.
Database::~Database() { sqlite3_close(db_); }

std::expected<Statement, Error> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(Failure("history"));
  }
  return Statement(*this, statement);
}

Error Database::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failure("history");
  return {};
}

std::int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Error Database::Failure(std::string_view what) const {
  return Error::New(fmt::format("{} {}: {}", what, file_, sqlite3_errmsg(db_)));
}

std::expected<Transaction, Error> Transaction::Begin(Database& database) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
  // write inside the transaction.
  if (Error error = database.Exec("BEGIN IMMEDIATE")) return std::unexpected(error);
  return Transaction(database);
}

Transaction::~Transaction() {
  if (database_ != nullptr) database_->Exec("ROLLBACK");
}

Error Transaction::Commit() {
  // Cleared first so that the destructor does not roll back again; Commit may therefore be called
  // only once.
  Database* database = std::exchange(database_, nullptr);
  if (Error error = database->Exec("COMMIT")) {
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open.
    database->Exec("ROLLBACK");
    return error;
  }
  return {};
}

}  // namespace app::history::sqlite
