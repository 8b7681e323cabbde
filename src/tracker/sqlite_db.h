// SqliteDb: one SQLite connection, with prepared statements whose parameters are always bound.
//
// Values cross the boundary as JSON values: null <-> NULL, integers <-> INTEGER, numbers <-> REAL,
// strings <-> TEXT (a BLOB reads as a string); a boolean binds as 0 or 1, and an object or array
// binds as its JSON text in the tracker's stored style ({"a": 1, "b": 2}).
//
// Transactions follow the tracker's rule: a writing statement (run through write()) opens a
// transaction when none is open, and the transaction lasts until commit() or rollback(). Errors
// throw SqliteError carrying SQLite's message.
//
// Not thread-safe: a connection belongs to the one thread that opened it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::tracker {

using Json = nlohmann::ordered_json;

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (1-based).
  void bind(int index, const Json& value);
  void bind_all(const std::vector<Json>& values);
  // Runs one step: true when a row is ready to read.
  bool step();
  int column_count() const;
  std::string column_name(int i) const;
  Json column(int i) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  // Opens the file for reading and writing, creating it when `create` is true (it must exist
  // otherwise). Throws SqliteError when it cannot be opened.
  SqliteDb(const std::filesystem::path& file, bool create);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs a statement that reads, returning every row as values in column order.
  std::vector<std::vector<Json>> query(const std::string& sql,
                                       const std::vector<Json>& params = {});
  // Runs a statement that changes the database inside the open transaction (opening one when
  // none is open). Returns the number of rows changed.
  int write(const std::string& sql, const std::vector<Json>& params = {});
  // Runs SQL text as it stands (schema and transaction statements, no parameters).
  void exec(const std::string& sql);

  bool in_transaction() const;
  void begin();
  // Commits the open transaction; nothing when none is open.
  void commit();
  // Rolls the open transaction back; nothing when none is open.
  void rollback();

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace orvanta::tracker
