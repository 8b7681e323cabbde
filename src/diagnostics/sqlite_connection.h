// SqliteConnection: one short-lived SQLite connection, as the consent store and the task-outcome
// outbox use them: opened for one operation, waiting up to five seconds for another
// connection's lock, writing with `synchronous=FULL`, and running its statements in one
// transaction that commits on success and rolls back when the operation throws.
//
// Parameters are always bound. Values cross as SqlValue: null, integer, real or text. Errors
// throw SqliteError carrying SQLite's message. Not thread-safe: a connection belongs to the
// thread that opened it, and each operation opens its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvanta::diagnostics {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// Text of a value (empty for null), and whether it is null.
std::string sql_text(const SqlValue& value);
bool sql_null(const SqlValue& value);
std::int64_t sql_int(const SqlValue& value);
double sql_real(const SqlValue& value);

class SqliteConnection {
 public:
  // Opens (creating) the file with a 5-second busy time-out and synchronous=FULL.
  explicit SqliteConnection(const std::filesystem::path& file);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs SQL text without parameters (schema, pragmas).
  void exec(const std::string& sql);
  // Runs one statement; returns its rows.
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs one changing statement; returns the number of rows changed.
  int run(const std::string& sql, const std::vector<SqlValue>& params = {});

  // Runs `work` inside BEGIN (IMMEDIATE when `immediate`) ... COMMIT; rolls back and rethrows
  // when it throws.
  void transaction(const std::function<void()>& work, bool immediate = false);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace orvanta::diagnostics
