// CSV export of the bet history: the submitted bets (rows whose `bookmaker_status` contains
// "bet_submitted"), in rowid order, with the export columns. The file is UTF-8 with a byte-order
// mark, comma-separated, with standard CSV quoting (a field holding a comma, a quote or a line
// break is quoted, quotes doubled) and CRLF line ends. The header names each column with
// underscores turned into spaces and each word capitalised ("Win Market Id"). NULL values are
// empty fields.
//
// Not thread-safe: runs on the tracker's thread, which owns the store.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "tracker/tracker_store.h"

namespace orvanta::tracker {

// The header text of a column ("win_market_id" -> "Win Market Id").
std::string csv_header_name(const std::string& column);
// One CSV line (without its line end) of the given fields.
std::string csv_line(const std::vector<std::string>& fields);

// Writes the export to `path`, replacing it. Throws on a write failure.
void sqlite_to_csv(TrackerStore& store, const std::filesystem::path& path);

// Asks for a file name with the save dialog ("Save Bet History", the one file type
// "CSV (Comma delimited)" *.csv, initial name "orvanta_history.csv", ".csv" added when the name has
// no extension) and writes the export
// there. Nothing happens when the user cancels; a write failure is logged.
void save_to_file(TrackerStore& store, platform::Dialogs& dialogs);

}  // namespace orvanta::tracker
