// Reading one archived racing day (core::DayArchive's folder <home>/day_archive/<YYYY-MM-DD>).
//
// read_archived_day() reads both gzip files, member after member, and keeps what it can: a file
// cut short (a program that was killed) keeps the lines before the cut, a line that is not JSON
// is passed over, a missing file leaves its part empty; each such finding is one text in
// `problems`. Stream lines are timed by their publish time "pt", records by their "at". Both
// lists are in time order. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/time.h"

namespace orvanta::backtest {

struct ArchivedStreamLine {
  UtcTime at;
  std::string line;
};

struct ArchivedRecord {
  UtcTime at;
  std::string kind;
  nlohmann::json data;  // the whole record
};

struct ArchivedDay {
  std::string day;  // "YYYY-MM-DD"
  std::vector<ArchivedStreamLine> stream;
  std::vector<ArchivedRecord> records;
  std::vector<std::string> problems;
};

ArchivedDay read_archived_day(const std::filesystem::path& folder);

// The day folders under `archive_root` (named YYYY-MM-DD), oldest first.
std::vector<std::string> archived_days(const std::filesystem::path& archive_root);

}  // namespace orvanta::backtest
