// What an end-to-end test reads back from the program's bet tracker database: each bet's
// bookmaker status, result, profit and exchange lay, and whether it went the whole road.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::e2e {

// One bet as the tracker stores it.
struct TrackedBet {
  std::string race_name;
  std::string runner_name;
  std::string bet_type;
  std::string bookmaker_status;
  std::string runner_result;
  std::optional<double> overall_profit;
  nlohmann::json exchange_lay;
};

// Every bet in the tracker at `database`; none while the database does not exist yet.
inline std::vector<TrackedBet> read_tracked_bets(const std::filesystem::path& database) {
  std::vector<TrackedBet> bets;
  if (!std::filesystem::exists(database)) return bets;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return bets;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  const char* sql =
      "SELECT race_name, runner_name, bet_type, bookmaker_status, runner_result, overall_profit, "
      "exchange_lay FROM bet_tracker";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(statement, column);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
      TrackedBet bet{text(0), text(1), text(2), text(3), text(4), std::nullopt, {}};
      if (sqlite3_column_type(statement, 5) != SQLITE_NULL) {
        bet.overall_profit = sqlite3_column_double(statement, 5);
      }
      bet.exchange_lay = nlohmann::json::parse(text(6), nullptr, /*allow_exceptions=*/false);
      bets.push_back(std::move(bet));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bets;
}

// Placed at the bookmaker, laid (both halves of an each-way bet) and settled with its profit.
inline bool went_whole_road(const TrackedBet& bet) {
  auto laid = [](const nlohmann::json& lay) {
    return lay.is_object() && lay.value("lay_status", "") == "lay_success";
  };
  if (bet.bookmaker_status != "bet_submitted" || bet.runner_result.empty() || !bet.overall_profit) {
    return false;
  }
  if (bet.bet_type == "EACH_WAY") {
    return bet.exchange_lay.is_object() && laid(bet.exchange_lay.value("win", nlohmann::json())) &&
           laid(bet.exchange_lay.value("place", nlohmann::json()));
  }
  return laid(bet.exchange_lay);
}

inline std::string describe(const std::vector<TrackedBet>& bets) {
  std::string out;
  for (const TrackedBet& bet : bets) {
    out += bet.race_name + " | " + bet.runner_name + " | " + bet.bet_type + " | " +
           bet.bookmaker_status + " | " + bet.runner_result + " | " +
           (bet.overall_profit ? std::to_string(*bet.overall_profit) : "-") + " | " +
           bet.exchange_lay.dump() + "\n";
  }
  return out;
}

}  // namespace orvanta::e2e
