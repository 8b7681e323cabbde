// The user's settings file (config/settings.json) and its in-memory copy.
//
// Settings keeps the in-memory `settings` map (an ordered JSON object whose key order is the file's
// key order; keys the program does not know survive every rewrite) and fills the derived bookmaker
// and lay maps of BookmakerSelections from it. The file is the authority: every write operation
// re-reads it, merges it into memory, changes its own keys and replaces the whole file atomically
// (temporary file + rename), written with a 4-space indent and ASCII escapes.
//
// A file that is missing or cannot be read is repaired: the repair fills in the default keys
// memory lacks and never resets a value memory holds. A file that exists but cannot be read is
// first kept beside it as "settings.json.unreadable-<UTC time>". A bad value is mended alone: a
// lay setting or the commission from the value in use (or its default, and then no bookmaker is
// selected from the file, so laying never changes under bookmakers selected for betting); a
// bookmaker whose balance cannot be read is not selected and its entry stays in the file. What
// the user should know of a repair waits in take_notices() for the GUI. A load that still fails
// after a repair throws SettingsError instead of trying again.
//
// Thread-safe. One mutex serialises every read-modify-write of the file (load, repair, each write
// operation) and every accessor, so writers on the GUI's threads and the tracker cannot interleave.
// While holding it, an operation may take one lock of BookmakerSelections at a time (never the
// other way round); nothing waits on a queue or the network under it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bookmaker_selections.h"
#include "util/clock.h"
#include "util/time.h"

namespace spdlog {
class logger;
}

namespace orvanta::core {

// The settings file could not be brought to a loadable state, even by a repair.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Settings {
 public:
  // `file` is ORVANTA_HOME/config/settings.json; its directory is created when missing (a failure
  // to create it shows at the first load). Nothing is read until load_settings().
  Settings(std::filesystem::path file, BookmakerSelections& selections, Clock& clock);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads the file into memory: merges its keys, checks that every default key is present,
  // migrates an old sound value (writing the file back when it changed), selects the stored
  // bookmakers that `available_bookmakers` allows, refreshes the training bookmakers and copies the
  // lay settings. Any failure logs "Failed to load settings.json", repairs and loads again.
  // Throws SettingsError when the file cannot be repaired.
  void load_settings();

  // Clears the `after_update` flag (the first start after an update has been noted).
  void after_update();
  // Sets `background_operation`; returns the stored value.
  bool toggle_background_operation(bool off_screen);
  // Inverts `ask_background_operation`; returns the stored value.
  bool toggle_background_notification();
  // Sets `sound` when `value` is "off", "both", "bet_placed" or "bet_submitted"; any other value is
  // logged as a warning and ignored. Returns the stored sound value.
  std::string toggle_sound(const nlohmann::json& value);
  // Stores now (local time with zone offset, ISO 8601) as `extra_diagnostic_data_prompted_at` and
  // returns that text; returns "" when it could not be saved (the file is then repaired).
  std::string mark_extra_diagnostic_data_prompted();
  // Whether the Advanced Diagnostics question is due: never while `extra_diagnostic_data` is on;
  // otherwise when it was never asked, or last asked at least 7 days before `now` (a stored time
  // without zone is taken as local; an unreadable one makes it due).
  bool extra_diagnostic_data_prompt_due();
  bool extra_diagnostic_data_prompt_due(const ZonedTime& now);
  // Rebuilds `bookmakers` from `selected_bookmakers` (balance, balance time without any "Z", risk
  // tolerance); bookmakers not selected disappear from the file.
  void write_betting_bookmakers();
  // Rebuilds `training_bookmakers` (stake only) and sets `training_bets_per_day`.
  void write_training_bookmakers(const std::map<std::string, TrainingBookmaker>& bookmakers,
                                 int bets_per_day);
  // Writes the in-memory lay settings as `lay_settings`.
  void write_betting_lay();
  // Rounds `rate` to 2 decimals and writes it when it is then 0.02, 0.05 or 0.08; any other rate is
  // ignored. A failed write repairs the file without loading it again.
  void write_commission(double rate);
  // The repair: merges the defaults into memory (the first repair of the run keeps every present
  // value, a later one resets the default keys) and writes the whole map. Throws SettingsError when
  // the file cannot be written.
  void write_blank_settings();

  // The write step of the Advanced Diagnostics change: stores `extra_diagnostic_data` := enabled
  // and `extra_diagnostic_data_prompted_at` := now (local, with zone). Returns false when it could
  // not be saved (logged as "Failed to save extra diagnostic data setting"); the file is not
  // repaired and memory keeps the previous values. The consent-aware toggle
  // (toggle_extra_diagnostic_data, with the consent and recording stores) builds on this and on
  // last_extra_diagnostic_error.
  bool save_extra_diagnostic_data(bool enabled);
  // Turns `extra_diagnostic_data` off in memory only (recording admission closing); the file is
  // not touched.
  void turn_off_extra_diagnostic_data_in_memory();
  // Text of the last failed Advanced Diagnostics change, for the GUI ("" when none).
  std::string last_extra_diagnostic_error() const;
  void set_last_extra_diagnostic_error(std::string text);

  // Typed readings of the in-memory map. A key that is absent or of the wrong type reads as its
  // default (booleans read as JSON truthiness).
  double commission() const;
  // Off for this run, whatever is stored, once background operation was found unavailable.
  bool background_operation() const;
  // `stop_betting_when_unhedged` (default true): an unhedged bet stops new back bets.
  bool stop_betting_when_unhedged() const;
  bool ask_background_operation() const;
  std::string sound() const;
  bool extra_diagnostic_data() const;
  std::string extra_diagnostic_data_prompted_at() const;  // "" when never asked
  bool after_update_pending() const;                      // the `after_update` flag
  int training_bets_per_day() const;
  // Background operation cannot work on this desktop (its X screen cannot hold virtual
  // monitors): background_operation() reads false for the rest of the run; the stored setting is
  // kept for the next run.
  void make_background_operation_unavailable();
  // What repairs since the last call did that the user should know (which file was kept, which
  // bookmaker is not selected), oldest first.
  std::vector<std::string> take_notices();

  // A copy of the whole in-memory map.
  nlohmann::ordered_json snapshot() const;

  const std::filesystem::path& file() const { return file_; }

  // The file's keys with their defaults, in file order.
  static nlohmann::ordered_json defaults();

 private:
  using Json = nlohmann::ordered_json;

  void load_with_repair_locked(bool after_resetting_repair);
  void load_once_locked();
  bool repair_locked();
  void keep_unreadable_file_locked();
  void add_notice(std::string text);
  void repair_and_load_locked();
  // Re-reads the file into memory, applies `change` to a copy and writes that copy; memory takes
  // the copy only when the write succeeded. Throws on any failure.
  template <typename Change>
  void read_modify_write_locked(Change&& change);
  template <typename Change>
  void write_or_repair_locked(Change&& change);
  void write_map(const Json& map);
  const Json* find_locked(const char* key) const;
  std::string sound_locked() const;

  const std::filesystem::path file_;
  BookmakerSelections& selections_;
  Clock& clock_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex mutex_;
  Json settings_ = Json::object();           // guarded by mutex_
  bool background_unavailable_ = false;      // guarded by mutex_
  std::vector<std::string> notices_;         // guarded by mutex_
  std::set<std::string> held_bookmakers_;    // guarded by mutex_; stored, not selected
  std::string last_extra_diagnostic_error_;  // guarded by mutex_
};

}  // namespace orvanta::core
