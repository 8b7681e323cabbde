#include "core/settings.h"

#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/logging.h"
#include "util/files.h"
#include "util/json_limited.h"
#include "util/json_text.h"

namespace orvanta::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kSoundValues = {"off", "both", "bet_placed",
                                                          "bet_submitted"};
constexpr auto kPromptInterval = std::chrono::days(7);
constexpr auto kTrainingLastPlacedAge = std::chrono::minutes(13);

bool is_sound_value(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto v : kSoundValues) {
    if (text == v) return true;
  }
  return false;
}

// Copies every key of `from` into `into`, leaving other keys alone. A key already present keeps its
// place; a new key goes to the end.
void merge(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// JSON read as a condition: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() != 0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

// Reads a decimal number the way the settings have always accepted one: a JSON number, or text
// such as "250", " 1e3 ", "-0.5" or "1_000.5" (surrounding white space allowed, underscores only
// between digits). Values that are not finite are refused.
std::optional<double> finite_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);

  std::string clean;
  size_t i = 0;
  auto is_digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  // digit (["_"] digit)*; returns the number of digits read.
  auto digit_part = [&]() {
    size_t digits = 0;
    while (is_digit(i)) {
      clean += text[i++];
      ++digits;
      if (i + 1 < text.size() && text[i] == '_' && is_digit(i + 1)) ++i;
    }
    return digits;
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t int_digits = digit_part();
  // Thousands separated by commas, as people type an amount: "1,500", "12,345,678.50". Each
  // comma is followed by exactly three digits, and the first group has one to three.
  if (int_digits >= 1 && int_digits <= 3 && i < text.size() && text[i] == ',') {
    while (i + 3 < text.size() && text[i] == ',' && is_digit(i + 1) && is_digit(i + 2) &&
           is_digit(i + 3) && !is_digit(i + 4)) {
      clean.append(text.substr(i + 1, 3));
      i += 4;
      int_digits += 3;
    }
  }
  size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    clean += text[i++];
    frac_digits = digit_part();
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    clean += text[i++];
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) clean += text[i++];
    if (digit_part() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double result = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), result);
  if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(result)) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

// The value in the quoted form the log has always shown: text in single quotes (double quotes when
// it holds a single quote and no double quote) with backslash escapes; anything else as JSON.
std::string quoted(const nlohmann::json& value) {
  if (!value.is_string()) return value.dump();
  const auto& text = value.get_ref<const std::string&>();
  const char quote =
      text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// The commission rate to store for `rate` rounded to 2 decimals (half-even on exact ties, from the
// exact binary value), or nothing when that is not one of the three offered rates.
std::optional<double> offered_commission(double rate) {
  if (!std::isfinite(rate) || std::fabs(rate) >= 1) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", rate);
  const std::string_view rounded(buf);
  if (rounded == "0.02") return 0.02;
  if (rounded == "0.05") return 0.05;
  if (rounded == "0.08") return 0.08;
  return std::nullopt;
}

// An old sound setting in today's terms: true -> "bet_placed", false -> "off", "bet_found" ->
// "bet_submitted", anything else outside the four values -> "bet_placed".
Json migrated_sound(const Json& sound) {
  if (sound.is_boolean()) return sound.get<bool>() ? "bet_placed" : "off";
  if (sound.is_string()) {
    const auto& text = sound.get_ref<const std::string&>();
    if (text == "bet_found") return "bet_submitted";
    for (auto v : kSoundValues) {
      if (text == v) return sound;
    }
  }
  return "bet_placed";
}

const Json& object_at(const Json& map, const std::string& key) {
  const Json& value = map.at(key);
  if (!value.is_object()) throw std::runtime_error(key + " is not a JSON object");
  return value;
}

double number_field(const Json& entry, const std::string& field, const std::string& where) {
  auto it = entry.find(field);
  if (it == entry.end()) throw std::runtime_error(where + ": " + field + " is missing");
  auto number = finite_number(*it);
  if (!number) throw std::runtime_error(where + ": " + field + " is not a number: " + it->dump());
  return *number;
}

std::string text_field(const Json& entry, const std::string& field, const std::string& where,
                       bool numbers_as_text = false) {
  auto it = entry.find(field);
  if (it == entry.end()) throw std::runtime_error(where + ": " + field + " is missing");
  if (it->is_string()) return it->get<std::string>();
  if (numbers_as_text && it->is_number()) return it->dump();
  throw std::runtime_error(where + ": " + field + " is not text: " + it->dump());
}

// The time a stored balance was set, as the selection holds it: text as stored, a number as its
// JSON text, anything else (null, or no value) as empty text. An odd value here is no reason to
// repair the file, which would end in losing every stored balance.
std::string balance_set_text(const Json& entry) {
  auto it = entry.find("balance_set");
  if (it == entry.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

std::string without_z(std::string text) {
  std::erase(text, 'Z');
  return text;
}

}  // namespace

Json Settings::defaults() {
  Json d = Json::object();
  d["commission"] = 0.05;
  d["bookmakers"] = Json::object();
  d["training_bookmakers"] = Json::object();
  d["training_bets_per_day"] = 10;
  d["lay_settings"] = Json{{"lay_percentage", "0.5"}, {"lay_strategy", "none"}};
  d["background_operation"] = true;
  d["ask_background_operation"] = true;
  d["sound"] = "bet_placed";
  d["extra_diagnostic_data"] = false;
  d["extra_diagnostic_data_prompted_at"] = nullptr;
  d["after_update"] = false;
  return d;
}

Settings::Settings(std::filesystem::path file, BookmakerSelections& selections, Clock& clock)
    : file_(std::move(file)), selections_(selections), clock_(clock), log_(logger("settings")) {
  if (file_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
  }
}

// ---- load and repair ----

void Settings::load_settings() {
  std::lock_guard lock(mutex_);
  load_with_repair_locked(false);
}

void Settings::write_blank_settings() {
  std::lock_guard lock(mutex_);
  repair_locked();
}

// Loads; each failure is logged and repaired, then the load is tried again. A failure after a
// resetting repair cannot be mended by another one, so it ends the attempts.
void Settings::load_with_repair_locked(bool after_resetting_repair) {
  for (;;) {
    try {
      load_once_locked();
      return;
    } catch (const std::exception& e) {
      log_->error("Failed to load settings.json: {}", e.what());
      if (after_resetting_repair) {
        throw SettingsError(std::string("settings.json could not be repaired: ") + e.what());
      }
      after_resetting_repair = repair_locked();
    }
  }
}

void Settings::repair_and_load_locked() { load_with_repair_locked(repair_locked()); }

// Fills in the default keys memory lacks and writes the whole map; it never resets a value memory
// holds, whatever repairs came before in the run. Returns true: the file now holds every key, so
// a load that still fails cannot be mended by another repair.
bool Settings::repair_locked() {
  log_->info("Resetting settings.json to default");
  Json kept = settings_;
  merge(settings_, defaults());
  merge(settings_, kept);
  try {
    write_map(settings_);
  } catch (const std::exception& e) {
    throw SettingsError(std::string("settings.json could not be repaired: ") + e.what());
  }
  return true;
}

void Settings::keep_unreadable_file_locked() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  // The UTC reading, written as a wall-clock one.
  const std::string stamp =
      format_local(LocalTime(clock_.utc_now().time_since_epoch()), "%Y%m%dT%H%M%SZ");
  std::filesystem::path kept = file_;
  kept += ".unreadable-" + stamp;
  std::filesystem::copy_file(file_, kept, std::filesystem::copy_options::skip_existing, ec);
  if (ec) {
    log_->error("Unable to keep the unreadable {} as {}: {}", file_.string(), kept.string(),
                ec.message());
    add_notice("settings.json could not be read, and a copy of it could not be kept (" +
               ec.message() + "). Your settings were repaired.");
    return;
  }
  log_->error("settings.json could not be read; it is kept as {}", kept.string());
  add_notice("settings.json could not be read, so it was repaired. The file as it was is kept as " +
             kept.string() + ".");
}

void Settings::add_notice(std::string text) { notices_.push_back(std::move(text)); }

std::vector<std::string> Settings::take_notices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

void Settings::load_once_locked() {
  const Json before = settings_;
  bool write_back = false;
  // Merged before any check, so that a repair after a failure keeps every readable value. A file
  // that exists but cannot be read is kept aside before the repair rewrites it.
  Json stored;
  try {
    stored = parse_json_limited<Json>(read_file(file_));
    if (!stored.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
  } catch (const std::exception&) {
    keep_unreadable_file_locked();
    throw;
  }
  merge(settings_, stored);

  const Json all_defaults = defaults();
  for (auto it = all_defaults.begin(); it != all_defaults.end(); ++it) {
    // Missing laying terms are mended below like bad ones, never by a plain default.
    if (!settings_.contains(it.key()) && (it.key() == "lay_settings" || it.key() == "commission")) {
      settings_[it.key()] = nullptr;
    }
    if (!settings_.contains(it.key())) {
      throw std::runtime_error("Missing setting " + it.key() + " in settings.json");
    }
  }

  Json& sound = settings_["sound"];
  Json sound_now = migrated_sound(sound);
  if (sound_now != sound) {
    sound = std::move(sound_now);
    write_back = true;
  }

  // A bad value is mended alone, from what memory held before this read (or its default when
  // memory held nothing good); the file as it was is kept beside it first. Laying must never
  // change under bookmakers selected for betting: when a lay setting or the commission had to
  // fall back to its default while the file names bookmakers, none is selected from the file
  // until they are set again.
  bool hold_bookmakers = false;
  bool kept = false;
  auto mend = [&](const char* key, auto&& good) {
    if (good(settings_[key])) return;
    if (!std::exchange(kept, true)) keep_unreadable_file_locked();
    const std::string bad = settings_[key].dump();
    auto earlier = before.find(key);
    const bool from_memory = earlier != before.end() && good(*earlier);
    settings_[key] = from_memory ? *earlier : defaults()[key];
    log_->error("Failed to load settings.json: {} is not valid ({}); {}", key, bad,
                from_memory ? "the value in use is kept" : "its default is used");
    write_back = true;
    if (!from_memory) {
      const bool laying =
          key == std::string_view("lay_settings") || key == std::string_view("commission");
      const Json& stored_bookmakers = settings_["bookmakers"];
      if (laying && stored_bookmakers.is_object() && !stored_bookmakers.empty()) {
        hold_bookmakers = true;
      }
      add_notice(std::string("The setting ") + key +
                 " in settings.json could not be read and was set to its default" +
                 (hold_bookmakers ? "; no bookmaker is selected for betting until you check your "
                                    "betting and lay settings"
                                  : "") +
                 ".");
    }
  };
  mend("lay_settings", [](const Json& v) {
    if (!v.is_object()) return false;
    auto pct = v.find("lay_percentage");
    auto strategy = v.find("lay_strategy");
    return pct != v.end() && (pct->is_string() || pct->is_number()) && strategy != v.end() &&
           strategy->is_string();
  });
  mend("commission", [](const Json& v) {
    if (!v.is_number()) return false;
    const double rate = v.get<double>();
    return std::isfinite(rate) && rate >= 0 && rate < 1;
  });
  auto is_object = [](const Json& v) { return v.is_object(); };
  mend("bookmakers", is_object);
  mend("training_bookmakers", is_object);
  if (write_back) write_map(settings_);

  // The derived maps change only once everything has been read. A bookmaker whose entry cannot
  // be read is not selected, and its entry stays in the file as it is.
  const auto available = selections_.available_bookmakers.get();
  std::map<std::string, SelectedBookmaker> selected;
  std::set<std::string> held;
  const Json& bookmakers = settings_["bookmakers"];
  for (auto it = bookmakers.begin(); it != bookmakers.end(); ++it) {
    const std::string& name = it.key();
    if (!available.contains(name)) continue;
    if (hold_bookmakers) {
      held.insert(name);
      continue;
    }
    const std::string where = "bookmaker " + name;
    try {
      if (!it->is_object()) throw std::runtime_error(where + " is not a JSON object");
      SelectedBookmaker b;
      b.input_balance = number_field(*it, "input_balance", where);
      b.balance_set = balance_set_text(*it);
      b.predicted_balance = b.input_balance;
      b.risk_tolerance =
          it->contains("risk_tolerance") ? number_field(*it, "risk_tolerance", where) : 1;
      selected[name] = std::move(b);
    } catch (const std::exception& e) {
      log_->error("Failed to load settings.json: {}; {} is not selected for betting", e.what(),
                  name);
      add_notice("The betting settings of " + name + " in settings.json could not be read (" +
                 e.what() + "): it is not selected for betting until you enter its balance again.");
      held.insert(name);
    }
  }
  held_bookmakers_ = std::move(held);

  std::map<std::string, double> stakes;
  const Json& training = object_at(settings_, "training_bookmakers");
  for (auto it = training.begin(); it != training.end(); ++it) {
    const std::string where = "training bookmaker " + it.key();
    try {
      if (!it->is_object()) throw std::runtime_error(where + " is not a JSON object");
      stakes[it.key()] = number_field(*it, "stake", where);
    } catch (const std::exception& e) {
      log_->error("Failed to load settings.json: {}; it is left out of training", e.what());
      add_notice("The training stake of " + it.key() +
                 " in settings.json could not be read: it is left out of training until you set "
                 "its stake again.");
    }
  }

  const Json& lay = object_at(settings_, "lay_settings");
  LaySettings lay_settings;
  lay_settings.lay_percentage = text_field(lay, "lay_percentage", "lay_settings", true);
  lay_settings.lay_strategy = text_field(lay, "lay_strategy", "lay_settings");

  selections_.selected_bookmakers.with([&](auto& map) {
    for (auto& [name, b] : selected) map[name] = b;
  });
  const LocalTime last_placed = clock_.local_now() - kTrainingLastPlacedAge;
  selections_.training_bookmakers.with([&](auto& map) {
    for (const auto& [name, stake] : stakes) {
      auto found = map.find(name);
      if (found != map.end()) {
        found->second.stake = stake;
      } else {
        map[name] = TrainingBookmaker{stake, 0, last_placed};
      }
    }
  });
  selections_.lay_settings.set(std::move(lay_settings));
}

// ---- writes ----

void Settings::write_map(const Json& map) {
  write_file_atomic(file_, json_text::indent4_ascii(map));
}

template <typename Change>
void Settings::read_modify_write_locked(Change&& change) {
  Json stored;
  try {
    stored = parse_json_limited<Json>(read_file(file_));
    if (!stored.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
  } catch (const std::exception&) {
    keep_unreadable_file_locked();  // before the repair rewrites it
    throw;
  }
  merge(settings_, stored);
  Json next = settings_;
  change(next);
  write_map(next);
  settings_ = std::move(next);
}

// The usual write: on failure log, repair and load again.
template <typename Change>
void Settings::write_or_repair_locked(Change&& change) {
  try {
    read_modify_write_locked(std::forward<Change>(change));
  } catch (const std::exception& e) {
    log_->error("Failed to load settings.json: {}", e.what());
    repair_and_load_locked();
  }
}

void Settings::after_update() {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([](Json& m) { m["after_update"] = false; });
}

bool Settings::toggle_background_operation(bool off_screen) {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([&](Json& m) { m["background_operation"] = off_screen; });
  auto* value = find_locked("background_operation");
  return value ? truthy(*value) : true;
}

bool Settings::toggle_background_notification() {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([](Json& m) {
    auto it = m.find("ask_background_operation");
    m["ask_background_operation"] = !(it != m.end() && truthy(*it));
  });
  auto* value = find_locked("ask_background_operation");
  return value ? truthy(*value) : true;
}

std::string Settings::toggle_sound(const nlohmann::json& value) {
  std::lock_guard lock(mutex_);
  if (!is_sound_value(value)) {
    log_->warn("Ignoring invalid sound setting: {}", quoted(value));
  } else {
    const std::string sound_value = value.get<std::string>();
    write_or_repair_locked([&](Json& m) { m["sound"] = sound_value; });
  }
  return sound_locked();
}

void Settings::write_betting_bookmakers() {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([&](Json& m) {
    const Json stored =
        m.contains("bookmakers") && m["bookmakers"].is_object() ? m["bookmakers"] : Json::object();
    Json bookmakers = Json::object();
    selections_.selected_bookmakers.with([&](const auto& selected) {
      for (const auto& [name, b] : selected) {
        Json balance_set = without_z(b.balance_set);
        // A time stored as something other than text stays as it was while it is unchanged.
        auto old = stored.find(name);
        if (old != stored.end() && old->is_object() && old->contains("balance_set") &&
            !old->at("balance_set").is_string() && balance_set_text(*old) == b.balance_set) {
          balance_set = old->at("balance_set");
        }
        bookmakers[name] = Json{{"input_balance", b.input_balance},
                                {"balance_set", std::move(balance_set)},
                                {"risk_tolerance", b.risk_tolerance}};
      }
    });
    // Entries that could not be read stay as the file holds them.
    for (const auto& name : held_bookmakers_) {
      auto old = stored.find(name);
      if (old != stored.end() && !bookmakers.contains(name)) bookmakers[name] = *old;
    }
    m["bookmakers"] = std::move(bookmakers);
  });
}

void Settings::write_training_bookmakers(const std::map<std::string, TrainingBookmaker>& bookmakers,
                                         int bets_per_day) {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([&](Json& m) {
    Json training = Json::object();
    for (const auto& [name, b] : bookmakers) training[name] = Json{{"stake", b.stake}};
    m["training_bookmakers"] = std::move(training);
    m["training_bets_per_day"] = bets_per_day;
  });
}

void Settings::write_betting_lay() {
  std::lock_guard lock(mutex_);
  write_or_repair_locked([&](Json& m) {
    const LaySettings lay = selections_.lay_settings.get();
    m["lay_settings"] =
        Json{{"lay_percentage", lay.lay_percentage}, {"lay_strategy", lay.lay_strategy}};
  });
}

void Settings::write_commission(double rate) {
  const auto offered = offered_commission(rate);
  if (!offered) return;
  std::lock_guard lock(mutex_);
  try {
    read_modify_write_locked([&](Json& m) { m["commission"] = *offered; });
  } catch (const std::exception& e) {
    log_->error("Failed to load settings.json: {}", e.what());
    repair_locked();
  }
}

std::string Settings::mark_extra_diagnostic_data_prompted() {
  std::lock_guard lock(mutex_);
  const std::string stamp = format_iso(clock_.zoned_now());
  try {
    read_modify_write_locked([&](Json& m) { m["extra_diagnostic_data_prompted_at"] = stamp; });
    return stamp;
  } catch (const std::exception& e) {
    log_->error("Failed to save extra diagnostic data prompt time: {}", e.what());
  }
  repair_and_load_locked();
  return "";
}

bool Settings::save_extra_diagnostic_data(bool enabled) {
  std::lock_guard lock(mutex_);
  const std::string stamp = format_iso(clock_.zoned_now());
  try {
    read_modify_write_locked([&](Json& m) {
      m["extra_diagnostic_data"] = enabled;
      m["extra_diagnostic_data_prompted_at"] = stamp;
    });
    return true;
  } catch (const std::exception& e) {
    log_->error("Failed to save extra diagnostic data setting: {}", e.what());
    return false;
  }
}

std::string Settings::last_extra_diagnostic_error() const {
  std::lock_guard lock(mutex_);
  return last_extra_diagnostic_error_;
}

void Settings::set_last_extra_diagnostic_error(std::string text) {
  std::lock_guard lock(mutex_);
  last_extra_diagnostic_error_ = std::move(text);
}

// ---- readings ----

bool Settings::extra_diagnostic_data_prompt_due() {
  return extra_diagnostic_data_prompt_due(clock_.zoned_now());
}

bool Settings::extra_diagnostic_data_prompt_due(const ZonedTime& now) {
  std::lock_guard lock(mutex_);
  if (auto* enabled = find_locked("extra_diagnostic_data"); enabled && truthy(*enabled)) {
    return false;
  }
  const Json* asked = find_locked("extra_diagnostic_data_prompted_at");
  if (!asked || !truthy(*asked) || !asked->is_string()) return true;
  ZonedTime then;
  try {
    ParsedIso parsed = parse_iso(asked->get_ref<const std::string&>());
    then =
        parsed.offset ? ZonedTime{parsed.local, *parsed.offset} : clock_.assume_local(parsed.local);
  } catch (const IsoParseError&) {
    return true;
  }
  return now.to_utc() - then.to_utc() >= kPromptInterval;
}

const Settings::Json* Settings::find_locked(const char* key) const {
  auto it = settings_.find(key);
  return it == settings_.end() ? nullptr : &*it;
}

double Settings::commission() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("commission");
  return value && value->is_number() ? value->get<double>() : 0.05;
}

bool Settings::background_operation() const {
  std::lock_guard lock(mutex_);
  if (background_unavailable_) return false;
  auto* value = find_locked("background_operation");
  return value ? truthy(*value) : true;
}

void Settings::make_background_operation_unavailable() {
  std::lock_guard lock(mutex_);
  background_unavailable_ = true;
}

bool Settings::stop_betting_when_unhedged() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("stop_betting_when_unhedged");
  return value ? truthy(*value) : true;
}

bool Settings::ask_background_operation() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("ask_background_operation");
  return value ? truthy(*value) : true;
}

std::string Settings::sound() const {
  std::lock_guard lock(mutex_);
  return sound_locked();
}

std::string Settings::sound_locked() const {
  auto* value = find_locked("sound");
  return value && value->is_string() ? value->get<std::string>() : "bet_placed";
}

void Settings::turn_off_extra_diagnostic_data_in_memory() {
  std::lock_guard lock(mutex_);
  settings_["extra_diagnostic_data"] = false;
}

bool Settings::extra_diagnostic_data() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("extra_diagnostic_data");
  return value && truthy(*value);
}

std::string Settings::extra_diagnostic_data_prompted_at() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("extra_diagnostic_data_prompted_at");
  return value && value->is_string() ? value->get<std::string>() : "";
}

bool Settings::after_update_pending() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("after_update");
  return value && truthy(*value);
}

int Settings::training_bets_per_day() const {
  std::lock_guard lock(mutex_);
  auto* value = find_locked("training_bets_per_day");
  if (!value || !value->is_number()) return 10;
  const double count = value->get<double>();
  if (!(count >= std::numeric_limits<int>::min() && count <= std::numeric_limits<int>::max())) {
    return 10;
  }
  return static_cast<int>(count);
}

nlohmann::ordered_json Settings::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

}  // namespace orvanta::core
