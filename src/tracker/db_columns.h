// The bet tracker's columns: the ordered column map `db_columns` from which the `bet_tracker`
// table is created and later extended, the columns whose updates are JSON-merged
// (`db_json_fields`), and the columns of the CSV export.
//
// Every column name that reaches an SQL text comes from these tables, never from a request.
// Constant data; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanta::tracker {

struct DbColumn {
  const char* name;
  const char* type;  // the declared type exactly as written ("REAl" included)
};

// Every column of `bet_tracker`, in table order.
const std::vector<DbColumn>& db_columns();

// The db_columns entry with this name, or nullptr.
const DbColumn* find_db_column(std::string_view name);

// Columns whose updates are merged (RFC 7396) into the stored JSON rather than replacing it.
const std::vector<std::string>& db_json_fields();
bool is_json_field(std::string_view name);

// The columns of the CSV export, in order.
const std::vector<std::string>& csv_export_columns();

// A column name double-quoted for SQL. Only for names taken from the tables above or read from
// the database's own schema.
std::string quote_identifier(std::string_view name);

}  // namespace orvanta::tracker
