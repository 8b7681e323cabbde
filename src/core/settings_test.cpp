/*
 * Runs Settings against a real settings.json in a temporary directory of its own per test, with a
 * fake clock and a log sink held in memory. A test writes the file, lets a Settings object load or
 * change it, then compares four things: the file's text, the values Settings returns, the shared
 * bookmaker selections and the logged messages. Much of it turns on one path: a load that fails is
 * logged, a repair rewrites the file from what memory holds, and the load is tried again. The
 * fixture's selections outlive the Settings objects, so loops that build several of them clear the
 * selections between rounds. The last test runs several writers against one reader to check that
 * the file is replaced as a whole.
 */
#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "util/files.h"
#include "util/json_text.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Goes through sys_days, which counts whole days since the epoch in UTC, so the machine's own time
// zone has no influence on the result.
UtcTime utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  auto date = std::chrono::sys_days(std::chrono::year(year) / month / day);
  return UtcTime(date + hours(hour) + minutes(minute) + seconds(second));
}

// Every test runs in a UTC+01:00 zone, so a local time read as UTC is an hour off.
constexpr seconds kOffset = hours(1);

// A complete settings file: the defaults with some keys replaced or added.
Json full_settings(const Json& changes = Json::object()) {
  // Json keeps insertion order: a replaced key stays where the defaults have it, and a new key
  // goes to the end. Tests that compare whole file texts depend on this.
  Json all = Settings::defaults();
  for (auto it = changes.begin(); it != changes.end(); ++it) all[it.key()] = it.value();
  return all;
}

// Fixture that owns the directory, clock, selections and log sink that a test's Settings objects
// work on. They are members, so they outlive any Settings a test body holds in a local variable.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
    // `pattern` holds the real directory name afterwards.
    std::string pattern = ::testing::TempDir() + "orvanta_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The config directory is deliberately not created here: the first-start test checks that
    // constructing Settings creates it, and put_text creates it for the others.
    path_ = root_ / "config" / "settings.json";
    // The ring buffer drops its oldest messages once full. The capacity has to stay above what one
    // test logs, or the counts below come out too low. The _mt variant takes a lock, which matters
    // when several threads log.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000);
    logger("settings")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = logger("settings")->sinks();
    // Removes just this test's sink and leaves the others of that logger in place. Without it the
    // sinks would pile up and keep receiving messages from later tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    fs::remove_all(root_);
  }

  // Only constructs: nothing is loaded until the test calls load_settings. A second object made in
  // the same test sees the same file and the same selections.
  std::unique_ptr<Settings> make() { return std::make_unique<Settings>(path_, sel_, clock_); }

  // Writes the file compactly (a rewrite by Settings always indents, so an untouched file shows).
  void put(const Json& content) { put_text(json_text::compact_ascii(content)); }
  void put_text(const std::string& text) {
    fs::create_directories(path_.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load right after it sees the full content. Binary mode keeps the bytes exactly as given,
    // which the text comparisons need.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string text() const { return read_file(path_); }
  // Parsing throws on a broken file, so calling this also checks that the file holds valid JSON.
  // Key order is kept as in the file.
  Json stored() const { return Json::parse(text()); }

  // Replaces the file, then loads it with a new Settings. It does not check that the load went
  // well; callers look at load_failures() or the selections. Some drop the returned object at once
  // because they only need what the load did to sel_ and the log.
  std::unique_ptr<Settings> loaded(const Json& content) {
    put(content);
    auto settings = make();
    settings->load_settings();
    return settings;
  }

  // Messages logged at `level` that start with `prefix`.
  int count(spdlog::level::level_enum level, std::string_view prefix) const {
    int n = 0;
    // The sink keeps the messages of the whole test, so the count only grows. Loops therefore
    // compare it with a value taken at the start of the round.
    for (const auto& msg : sink_->last_raw()) {
      std::string_view payload(msg.payload.data(), msg.payload.size());
      if (msg.level == level && payload.starts_with(prefix)) ++n;
    }
    return n;
  }
  // Counts by the start of the message text, so rewording the log line in Settings would make this
  // return 0.
  int load_failures() const { return count(spdlog::level::err, "Failed to load settings.json"); }
  int repairs() const { return count(spdlog::level::info, "Resetting settings.json to default"); }
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      if (msg.level == level) out.emplace_back(msg.payload.data(), msg.payload.size());
    }
    return out;
  }

  // Must run before the load: stored bookmakers that are not in this map are skipped when the
  // selection is filled. It adds to the map and removes nothing.
  void make_available(std::initializer_list<const char*> names) {
    sel_.available_bookmakers.with([&](auto& m) {
      for (const char* n : names) m[n] = n;
    });
  }

  fs::path root_;
  fs::path path_;
  // 2025-03-01 12:00:00 UTC = 13:00:00 local.
  FakeClock clock_{utc(2025, 3, 1, 12, 0, 0), kOffset};
  // Shared by all Settings objects of a test and never reset by the fixture within it. A load adds
  // to or updates the selected bookmakers without clearing the others.
  BookmakerSelections sel_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// ---- loading and repair ----

TEST_F(SettingsTest, FirstStartWritesTheDefaultsAfterOneFailedLoad) {
  // Construction alone creates the directory; the file appears only with the load below.
  auto settings = make();
  EXPECT_TRUE(fs::is_directory(path_.parent_path()));
  settings->load_settings();

  // The first attempt fails because there is no file, the repair writes the defaults, and the
  // second attempt succeeds: one failure, one repair.
  EXPECT_EQ(load_failures(), 1);
  EXPECT_EQ(repairs(), 1);
  // Indent of four spaces with non-ASCII characters escaped is the form Settings writes, so the
  // comparison is made on the exact text.
  EXPECT_EQ(text(), Settings::defaults().dump(4, ' ', true));
  EXPECT_EQ(settings->snapshot(), Settings::defaults());
  EXPECT_EQ(settings->commission(), 0.05);
  EXPECT_EQ(settings->sound(), "bet_placed");
  EXPECT_TRUE(settings->background_operation());
  EXPECT_EQ(settings->training_bets_per_day(), 10);
}

TEST_F(SettingsTest, ValidFileLoadsWithoutRepairOrRewrite) {
  Json content = full_settings({{"commission", 0.08}, {"sound", "both"}, {"after_update", true}});
  put(content);
  // The compact text doubles as a rewrite detector: even a rewrite with equal values would change
  // the indentation and fail the comparison.
  const std::string before = text();
  auto settings = make();
  settings->load_settings();

  EXPECT_EQ(load_failures(), 0);
  EXPECT_EQ(text(), before);
  EXPECT_EQ(settings->commission(), 0.08);
  EXPECT_EQ(settings->sound(), "both");
  EXPECT_TRUE(settings->after_update_pending());
}

TEST_F(SettingsTest, MissingKeyIsAddedByOneRepairThatKeepsEveryValue) {
  // my_own_key is unknown to Settings, and the other two values differ from the defaults, so a
  // repair that fell back to the defaults would show.
  Json content = full_settings({{"commission", 0.08}, {"sound", "off"}, {"my_own_key", {1, 2}}});
  content.erase("after_update");
  put(content);
  auto settings = make();
  settings->load_settings();

  // ElementsAre also fixes the number: a second error message would mean the load after the repair
  // failed as well.
  EXPECT_THAT(messages(spdlog::level::err),
              ElementsAre(HasSubstr("Missing setting after_update in settings.json")));
  EXPECT_THAT(messages(spdlog::level::err)[0], StartsWith("Failed to load settings.json"));
  EXPECT_EQ(repairs(), 1);
  Json expected = content;
  expected["after_update"] = false;  // added at the end, everything else in place
  EXPECT_EQ(text(), expected.dump(4, ' ', true));
}

TEST_F(SettingsTest, BrokenFilesAreRepairedOnceAndKeepWhatMemoryHolds) {
  // Memory holds a loaded file; then the file breaks and the next load repairs it from memory.
  const std::vector<std::string> broken = {
      "{\"commission\": 0.0", "", "[1, 2]", "null",
      "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}"};  // nested too deep
  for (const auto& bad : broken) {
    SCOPED_TRACE(bad);
    // 0.08 differs from the default 0.05, so finding it in the file after the repair proves that
    // the value came from memory.
    auto settings = loaded(full_settings({{"commission", 0.08}}));
    const int failures = load_failures();
    put_text(bad);
    settings->load_settings();
    EXPECT_EQ(load_failures(), failures + 1);
    EXPECT_EQ(stored()["commission"], 0.08);
  }
}

TEST_F(SettingsTest, UnreadableBalanceLeavesThatBookmakerOutAndKeepsEverything) {
  make_available({"Betfred", "Coral"});
  // Betfred's balance cannot be read, Coral's can. The lay settings and the unknown key show that
  // one bad entry does not stop the rest of the load.
  auto settings = loaded(
      full_settings({{"commission", 0.08},
                     {"bookmakers",
                      {{"Betfred", {{"input_balance", "abc"}, {"balance_set", "2025-03-01T10:00"}}},
                       {"Coral", {{"input_balance", 40}, {"balance_set", "2025-03-01T10:00"}}}}},
                     {"lay_settings", {{"lay_percentage", "0.75"}, {"lay_strategy", "percentage"}}},
                     {"my_own_key", "kept"}}));

  // The bad balance is logged as a failed load, but no repair follows, so the file stays as the
  // user left it.
  EXPECT_EQ(load_failures(), 1);
  EXPECT_EQ(repairs(), 0);
  auto selected = sel_.selected_bookmakers.get();
  EXPECT_FALSE(selected.contains("Betfred"));
  EXPECT_TRUE(selected.contains("Coral"));
  EXPECT_EQ(sel_.lay_settings.get(), (LaySettings{"0.75", "percentage"}));
  EXPECT_THAT(settings->take_notices(), ElementsAre(HasSubstr("Betfred")));
  // A later rewrite of the bookmakers keeps the entry it could not read.
  settings->write_betting_bookmakers();
  Json file = stored();
  EXPECT_EQ(file["bookmakers"]["Betfred"]["input_balance"], "abc");
  EXPECT_EQ(file["bookmakers"]["Coral"]["input_balance"], 40);
  EXPECT_EQ(file["commission"], 0.08);
  EXPECT_EQ(file["my_own_key"], "kept");
}

// What a repair may never do: lose the file it could not read, reset what is in use (even after
// an earlier repair in the run), or change laying under bookmakers selected for betting.
TEST_F(SettingsTest, RepairsKeepTheBrokenFileAndNeverChangeLayingUnderSelectedBookmakers) {
  // The good file that the broken versions derive from. Its commission and lay settings differ
  // from the fallbacks 0.05 and "0.5"/"none", so each outcome in the table tells which source was
  // used.
  const Json laying = full_settings(
      {{"commission", 0.08},
       {"bookmakers", {{"Betfred", {{"input_balance", 100}, {"balance_set", "t"}}}}},
       {"lay_settings", {{"lay_percentage", "0.75"}, {"lay_strategy", "percentage"}}}});
  // Returns the text of `laying` with one key replaced, or removed when the value is the discarded
  // marker.
  auto with = [&](const char* key, const Json& value) {
    Json content = laying;
    if (value.is_discarded()) {
      content.erase(key);
    } else {
      content[key] = value;
    }
    return json_text::compact_ascii(content);
  };
  // A discarded value never occurs as real JSON content, so it can mean "remove the key" while
  // null remains usable as a value.
  const Json missing = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    bool loaded_before;     // memory holds the good file from an earlier load of the run
    std::string broken;     // the file at the next load (kept beside it, as it was)
    bool betfred_selected;  // after the load
    LaySettings lay;        // in force after the load
    double commission;
  };
  const LaySettings percentage{"0.75", "percentage"};
  const LaySettings none{"0.5", "none"};
  // The first row inserts a comma at size() - 1, just before the closing brace, so the text breaks
  // with all its values still in it. With memory loaded, the repair restores selection, laying and
  // commission. In the last two rows memory is empty: a default has to fill the bad key, and
  // Betfred is left unselected while its stored balance stays in the file.
  const std::vector<Case> cases = {
      {"trailing comma after a first-start repair", true,
       json_text::compact_ascii(laying).insert(json_text::compact_ascii(laying).size() - 1, ","),
       true, percentage, 0.08},
      {"not JSON at all", true, "settings", true, percentage, 0.08},
      {"lay settings of the wrong type, memory holds them", true, with("lay_settings", "x"), true,
       percentage, 0.08},
      {"lay strategy missing, memory holds it", true,
       with("lay_settings", {{"lay_percentage", "0.75"}}), true, percentage, 0.08},
      {"lay settings missing, nothing in memory", false, with("lay_settings", missing), false, none,
       0.08},
      {"commission not a rate, nothing in memory", false, with("commission", "5%"), false,
       percentage, 0.05},
  };
  make_available({"Betfred"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so the copies of all rounds would share one name. Removing the
    // directory makes sure a copy found later belongs to this round.
    fs::remove_all(path_.parent_path());
    // Without clearing, Betfred or the lay settings from the previous row would still be in force
    // and could satisfy this row's checks.
    sel_.selected_bookmakers.set({});
    sel_.lay_settings.set({});
    auto settings = make();
    if (c.loaded_before) {
      // There is no file yet, so this repair writes the defaults. It sets nothing aside, which is
      // why exactly one copy is expected at the end.
      settings->load_settings();  // a fresh home: the run's first repair
      put(laying);
      settings->load_settings();
      // Checks the starting state: the row is about keeping a selection, so there has to be one
      // first.
      ASSERT_TRUE(sel_.selected_bookmakers.get().contains("Betfred"));
      // Takes the notices of the preparing loads, ahead of the load being tested.
      settings->take_notices();
    }
    put_text(c.broken);
    settings->load_settings();

    EXPECT_EQ(sel_.selected_bookmakers.get().contains("Betfred"), c.betfred_selected);
    EXPECT_EQ(sel_.lay_settings.get(), c.lay);
    EXPECT_EQ(settings->commission(), c.commission);
    // The balance is never dropped from the file.
    EXPECT_EQ(stored()["bookmakers"]["Betfred"]["input_balance"], 100);

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
      if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
        copies.push_back(entry.path());
      }
    }
    auto notices = settings->take_notices();
    ASSERT_EQ(copies.size(), 1u);
    // The stamp is the clock's UTC time, 12:00:00, not the local 13:00:00.
    EXPECT_EQ(copies[0].filename(), "settings.json.unreadable-20250301T120000Z");
    // The copy must match byte for byte, since for text that does not parse it is the only record
    // of what the user had.
    EXPECT_EQ(read_file(copies[0]), c.broken);
    EXPECT_THAT(notices, testing::Contains(HasSubstr(copies[0].string())));
    if (!c.betfred_selected) {
      EXPECT_FALSE(notices.empty());  // the user is told
    }
  }
}

// An odd balance time must not start the repairs that end with every balance reset; the value
// survives a rewrite of the bookmakers while it is unchanged.
TEST_F(SettingsTest, BalanceTimeLoadsAsStoredAndKeepsEveryBalance) {
  struct Case {
    Json stored;            // the stored balance_set; discarded: no balance_set key
    std::string in_memory;  // balance_set of the selection
    Json written;           // balance_set after write_betting_bookmakers
  };
  // A number becomes its text in memory, and null or a missing key becomes empty text. On
  // rewriting, an unchanged time goes back in its stored type: 12.5 is "12.5" in memory and 12.5
  // in the file again. Only the missing key changes, to "".
  const std::vector<Case> cases = {
      {"2025-03-01T10:00:00", "2025-03-01T10:00:00", "2025-03-01T10:00:00"},
      {nullptr, "", nullptr},
      {1740823200, "1740823200", 1740823200},
      {12.5, "12.5", 12.5},
      {Json(Json::value_t::discarded), "", ""},
  };
  make_available({"Betfred", "Coral"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    sel_.selected_bookmakers.set({});
    Json betfred = {{"input_balance", 250}, {"risk_tolerance", 2}};
    // A discarded value leaves the key out altogether, which is a different case from storing
    // null.
    if (!c.stored.is_discarded()) betfred["balance_set"] = c.stored;
    auto settings = loaded(full_settings(
        {{"bookmakers",
          {{"Betfred", betfred},
           {"Coral", {{"input_balance", 80}, {"balance_set", "2025-02-01T09:00:00"}}}}}}));
    EXPECT_EQ(load_failures(), 0);
    EXPECT_EQ(repairs(), 0);
    auto selected = sel_.selected_bookmakers.get();
    // The fields are input balance, balance time, predicted balance and risk tolerance. The
    // predicted balance starts equal to the input balance on loading.
    EXPECT_EQ(selected["Betfred"], (SelectedBookmaker{250, c.in_memory, 250, 2}));
    EXPECT_EQ(selected["Coral"].input_balance, 80);

    settings->write_betting_bookmakers();
    Json bookmakers = stored()["bookmakers"];
    EXPECT_EQ(bookmakers["Betfred"]["balance_set"], c.written);
    // JSON numbers compare by value across integer and floating point, so the check does not
    // depend on whether 250 or 250.0 was written.
    EXPECT_EQ(bookmakers["Betfred"]["input_balance"], 250.0);
    EXPECT_EQ(bookmakers["Coral"]["input_balance"], 80.0);

    // A balance entered anew replaces the stored time.
    sel_.selected_bookmakers.with(
        [](auto& m) { m["Betfred"].balance_set = "2025-04-01T08:00:00"; });
    settings->write_betting_bookmakers();
    EXPECT_EQ(stored()["bookmakers"]["Betfred"]["balance_set"], "2025-04-01T08:00:00");
  }
}

TEST_F(SettingsTest, UnreadableBalanceOfAnUnavailableBookmakerIsNotLookedAt) {
  make_available({"Betfred"});
  // "Other" is not available, so its balance is never converted and "abc" causes no failure.
  loaded(full_settings({{"bookmakers", {{"Other", {{"input_balance", "abc"}}}}}}));
  EXPECT_EQ(load_failures(), 0);
  EXPECT_TRUE(sel_.selected_bookmakers.get().empty());
}

TEST_F(SettingsTest, ARepairNeverResetsWhatMemoryHolds) {
  auto settings = loaded(full_settings({{"commission", 0.08}, {"my_own_key", 7}}));
  // Calls the repair directly, with a healthy file in place. It writes what memory holds, so 0.08
  // and the unknown key survive and the defaults do not take over.
  settings->write_blank_settings();
  EXPECT_EQ(stored()["commission"], 0.08);
  settings->write_blank_settings();  // a second repair in the run keeps it too
  EXPECT_EQ(stored()["commission"], 0.08);
  EXPECT_EQ(stored()["my_own_key"], 7);
  EXPECT_EQ(settings->commission(), 0.08);
}

TEST_F(SettingsTest, UnwritableFileEndsInSettingsErrorWithoutLooping) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> prepare;  // returns the settings path
  };
  // In the first case the config directory cannot be created because a file has its name. In the
  // second the target is a directory, and the file inside it means a plain remove cannot clear it
  // either. Both fail regardless of the user's permissions.
  const std::vector<Case> cases = {
      {"directory is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "config") << "x";
         return root / "config" / "settings.json";
       }},
      {"settings file is a directory",
       [](const fs::path& root) {
         fs::create_directories(root / "config" / "settings.json");
         std::ofstream(root / "config" / "settings.json" / "inside") << "x";
         return root / "config" / "settings.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    const int failures_before = load_failures();
    const int repairs_before = repairs();
    // Built outside the try block: the constructor must get through even when the directory cannot
    // be made, and the error belongs to the load.
    Settings settings(c.prepare(root_), sel_, clock_);
    try {
      settings.load_settings();
      // Records a failure without leaving the test, so the limits below are still checked.
      ADD_FAILURE() << "load_settings did not throw";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), StartsWith("settings.json could not be repaired: "));
    }
    // Counts are differences because the log spans both cases. The upper limit of two allows one
    // retry after a repair and rules out an endless cycle of load and repair.
    EXPECT_LE(load_failures() - failures_before, 2);
    EXPECT_LE(repairs() - repairs_before, 2);
    // Write operations that have to repair stop the same way.
    EXPECT_THROW(settings.toggle_background_notification(), SettingsError);
    EXPECT_THROW(settings.write_commission(0.02), SettingsError);
  }
}

// ---- sound migration ----

TEST_F(SettingsTest, OldSoundValuesAreMigratedAndWrittenBackOnlyWhenChanged) {
  struct Case {
    Json stored;
    std::string loaded;
  };
  // The old booleans map to "bet_placed" and "off", and "bet_found" to "bet_submitted". Unknown
  // text, numbers and null fall back to "bet_placed". The last four are the current values and
  // pass through unchanged.
  const std::vector<Case> cases = {
      {true, "bet_placed"},
      {false, "off"},
      {"bet_found", "bet_submitted"},
      {"loud", "bet_placed"},
      {1, "bet_placed"},
      {nullptr, "bet_placed"},
      {"off", "off"},
      {"both", "both"},
      {"bet_placed", "bet_placed"},
      {"bet_submitted", "bet_submitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    put(full_settings({{"sound", c.stored}, {"my_own_key", "x"}}));
    const std::string before = text();
    auto settings = make();
    settings->load_settings();
    EXPECT_EQ(settings->sound(), c.loaded);
    // The string is converted to JSON for the comparison, so a stored true is unequal to
    // "bet_placed" and takes the branch that expects a rewrite.
    if (c.stored == c.loaded) {
      EXPECT_EQ(text(), before);  // untouched
    } else {
      Json expected = full_settings({{"sound", c.loaded}, {"my_own_key", "x"}});
      EXPECT_EQ(text(), expected.dump(4, ' ', true));
    }
  }
  // Checked once for all rows: an old or odd sound value is migrated and does not count as a
  // failed load.
  EXPECT_EQ(load_failures(), 0);
}

// ---- derived maps ----

TEST_F(SettingsTest, StoredBookmakersThatAreAvailableAreSelected) {
  make_available({"Betfred", "Coral"});
  // Ladbrokes is selected beforehand but is neither available nor in the file, to show that a load
  // does not clear the existing selection.
  sel_.selected_bookmakers.with([](auto& m) {
    m["Ladbrokes"] = SelectedBookmaker{50, "t", 60, 2};
  });
  loaded(full_settings(
      {{"bookmakers",
        {{"Betfred",
          {{"input_balance", "250.5"},
           {"balance_set", "2025-03-01T10:00:00"},
           {"risk_tolerance", 3}}},
         {"Coral", {{"input_balance", 100}, {"balance_set", "2025-02-01T09:00:00"}}},
         {"Paddy", {{"input_balance", 10}, {"balance_set", "2025-02-01T09:00:00"}}}}}}));

  auto selected = sel_.selected_bookmakers.get();
  EXPECT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected["Betfred"], (SelectedBookmaker{250.5, "2025-03-01T10:00:00", 250.5, 3}));
  // Coral has no stored risk tolerance and gets 1. Betfred shows that a balance stored as text is
  // converted.
  EXPECT_EQ(selected["Coral"], (SelectedBookmaker{100, "2025-02-01T09:00:00", 100, 1}));
  // Selected before but no longer stored: left as it was.
  EXPECT_EQ(selected["Ladbrokes"], (SelectedBookmaker{50, "t", 60, 2}));
  EXPECT_FALSE(selected.contains("Paddy"));  // not available
}

TEST_F(SettingsTest, BalanceIsReadAsANumberOrNumericText) {
  struct Case {
    Json balance;
    std::optional<double> expected;  // nothing: the load fails
  };
  // Text may have outer whitespace, a sign, a bare leading or trailing point and an exponent:
  // "+.5e-1" is 0.05. An underscore must stand singly between digits. Commas must split groups of
  // three, so "1,500" is 1500 but "1,5" and "1234,567" are refused. "nan", "inf" and "1e999",
  // which exceeds the range of double, are refused too, as are JSON values that are neither number
  // nor text.
  const std::vector<Case> cases = {
      {12.5, 12.5},
      {"250.5", 250.5},
      {" 1e2\n", 100.0},
      {"-3", -3.0},
      {"+.5e-1", 0.05},
      {"5.", 5.0},
      {"1_000", 1000.0},
      {7, 7.0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"1,500", 1500.0},
      {"12,345,678.50", 12345678.5},
      {"-1,000", -1000.0},
      {"1,5", std::nullopt},
      {"1,5000", std::nullopt},
      {"1234,567", std::nullopt},
      {",500", std::nullopt},
      {"1,500,", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  make_available({"Betfred"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance.dump());
    // A load leaves earlier selections in place, so without this a refused balance would still
    // find Betfred selected from the row before.
    sel_.selected_bookmakers.set({});
    const int failures = load_failures();
    loaded(full_settings(
        {{"bookmakers", {{"Betfred", {{"input_balance", c.balance}, {"balance_set", "t"}}}}}}));
    auto selected = sel_.selected_bookmakers.get();
    if (c.expected) {
      EXPECT_EQ(load_failures(), failures);
      ASSERT_TRUE(selected.contains("Betfred"));
      EXPECT_DOUBLE_EQ(selected["Betfred"].input_balance, *c.expected);
      EXPECT_DOUBLE_EQ(selected["Betfred"].predicted_balance, *c.expected);
    } else {
      EXPECT_EQ(load_failures(), failures + 1);
      EXPECT_TRUE(selected.empty());
    }
  }
}

TEST_F(SettingsTest, TrainingBookmakersKeepTheirCountsAndNewOnesStartThirteenMinutesAgo) {
  // 08:00 local, far from the 12:47 a new entry would get, so a kept time and a fresh one cannot
  // be confused.
  const LocalTime earlier = clock_.local_now() - hours(5);
  sel_.training_bookmakers.with([&](auto& m) { m["Coral"] = TrainingBookmaker{1, 4, earlier}; });
  loaded(full_settings(
      {{"training_bookmakers", {{"Coral", {{"stake", 2.5}}}, {"Betfred", {{"stake", "3"}}}}}}));

  auto training = sel_.training_bookmakers.get();
  // The stake comes from the file (2.5 replaces 1), while the count 4 and the time come from
  // memory, because the file stores neither.
  EXPECT_EQ(training["Coral"], (TrainingBookmaker{2.5, 4, earlier}));
  // A bookmaker new to memory starts with count 0 and a time 13 minutes before now: 12:47 with the
  // clock at 13:00 local.
  EXPECT_EQ(training["Betfred"], (TrainingBookmaker{3, 0, clock_.local_now() - minutes(13)}));
}

TEST_F(SettingsTest, LaySettingsAreCopied) {
  loaded(full_settings(
      {{"lay_settings", {{"lay_percentage", "0.75"}, {"lay_strategy", "percentage"}}}}));
  // The percentage is kept as text, so "0.75" arrives exactly as stored with no conversion to a
  // number.
  EXPECT_EQ(sel_.lay_settings.get(), (LaySettings{"0.75", "percentage"}));
}

// ---- write operations ----

TEST_F(SettingsTest, WritesReReadTheFileAndKeepUnknownKeysInTheirPlace) {
  make_available({"Betfred"});
  // Builds an order that neither sorting nor the defaults would produce: commission first,
  // zz_first second, aa_last at the end. Any write that sorted or regrouped the keys would fail
  // the order check below.
  Json content = Json::object();
  content["commission"] = 0.05;
  content["zz_first"] = {{"nested", true}};
  const Json defaults = Settings::defaults();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    if (it.key() != "commission") content[it.key()] = it.value();
  }
  content["aa_last"] = "caf\xc3\xa9";
  auto settings = loaded(content);

  // Someone else edits the file between writes: the edit is merged, not lost.
  Json edited = stored();
  // Memory still has the default 10 at this point, so 25 survives only if a write reads the file
  // again before changing its own key.
  edited["training_bets_per_day"] = 25;
  put(edited);

  // Runs the write operations one after another on the same object, so a key lost or moved by any
  // of them shows up in the final file.
  settings->after_update();
  settings->toggle_background_operation(false);
  settings->toggle_background_notification();
  settings->toggle_sound("both");
  settings->write_commission(0.08);
  settings->write_betting_lay();
  settings->write_betting_bookmakers();
  settings->mark_extra_diagnostic_data_prompted();
  ASSERT_TRUE(settings->save_extra_diagnostic_data(false));

  const std::string file = text();
  EXPECT_THAT(file, HasSubstr("\n    \"aa_last\": \"caf\\u00e9\""));
  Json after = stored();
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected_keys;
  for (auto it = content.begin(); it != content.end(); ++it) expected_keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(after["zz_first"], content["zz_first"]);
  EXPECT_EQ(after["training_bets_per_day"], 25);
  // The edit reaches memory as well: a write takes over the file it has just read, not only its
  // own key.
  EXPECT_EQ(settings->training_bets_per_day(), 25);
  EXPECT_EQ(load_failures(), 0);
  EXPECT_EQ(text(), settings->snapshot().dump(4, ' ', true));
}

TEST_F(SettingsTest, SimpleTogglesStoreAndReturnTheirValues) {
  auto settings = loaded(full_settings({{"after_update", true}}));

  // Clears the stored flag that after_update_pending() reports; it does not set it.
  settings->after_update();
  EXPECT_EQ(stored()["after_update"], false);
  EXPECT_FALSE(settings->after_update_pending());

  // Despite its name this stores the value it is given and returns it, whereas
  // toggle_background_notification flips what is stored.
  EXPECT_FALSE(settings->toggle_background_operation(false));
  EXPECT_EQ(stored()["background_operation"], false);
  EXPECT_TRUE(settings->toggle_background_operation(true));
  EXPECT_EQ(stored()["background_operation"], true);

  EXPECT_FALSE(settings->toggle_background_notification());
  EXPECT_EQ(stored()["ask_background_operation"], false);
  EXPECT_TRUE(settings->toggle_background_notification());
  EXPECT_EQ(stored()["ask_background_operation"], true);
}

// A desktop that cannot hold virtual monitors turns background operation off for the run only:
// the stored choice stays for a later run on another desktop.
TEST_F(SettingsTest, UnavailableBackgroundOperationReadsOffButStaysStored) {
  auto settings = loaded(full_settings({{"background_operation", true}}));
  settings->make_background_operation_unavailable();
  EXPECT_FALSE(settings->background_operation());
  // The call returns and stores true, yet background_operation() goes on reading false: the block
  // for this run is kept apart from the stored choice.
  EXPECT_TRUE(settings->toggle_background_operation(true));
  EXPECT_FALSE(settings->background_operation());
  EXPECT_EQ(stored()["background_operation"], true);
}

TEST_F(SettingsTest, ToggleSoundStoresOnlyTheFourValues) {
  struct Case {
    // The parameter is plain JSON, a different type from the ordered Json used elsewhere here,
    // hence the comparison of dumps further down.
    nlohmann::json value;
    std::string warning;  // empty: a valid value
  };
  // Text in a warning is put in single quotes, or in double quotes if it contains an apostrophe,
  // with backslashes and newlines escaped. Other values appear as JSON. "bet_found" is refused
  // here although a load would migrate it.
  const std::vector<Case> cases = {
      {"both", ""},
      {"off", ""},
      {"loud", "Ignoring invalid sound setting: 'loud'"},
      {"it's", "Ignoring invalid sound setting: \"it's\""},
      {"a\\b\n", "Ignoring invalid sound setting: 'a\\\\b\\n'"},
      {"bet_found", "Ignoring invalid sound setting: 'bet_found'"},
      {true, "Ignoring invalid sound setting: true"},
      {3, "Ignoring invalid sound setting: 3"},
      {nullptr, "Ignoring invalid sound setting: null"},
  };
  auto settings = loaded(full_settings({{"sound", "bet_submitted"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const std::string before_file = text();
    // The rows share one Settings object, so this is whatever the last valid row left: "off" for
    // the refused ones.
    const std::string before = settings->sound();
    const int warnings = static_cast<int>(messages(spdlog::level::warn).size());
    const std::string result = settings->toggle_sound(c.value);
    if (c.warning.empty()) {
      EXPECT_EQ(result, c.value.get<std::string>());
      EXPECT_EQ(stored()["sound"].dump(), c.value.dump());  // an ordered and a plain JSON value
    } else {
      EXPECT_EQ(result, before);
      EXPECT_EQ(text(), before_file);
      auto all = messages(spdlog::level::warn);
      // Has to be an ASSERT, because back() on an empty list is undefined.
      ASSERT_EQ(static_cast<int>(all.size()), warnings + 1);
      EXPECT_EQ(all.back(), c.warning);
    }
  }
}

TEST_F(SettingsTest, WriteCommissionStoresOnlyTheOfferedRatesAfterRounding) {
  struct Case {
    double rate;
    std::optional<double> stored;  // nothing: ignored
  };
  // The rate is rounded to two decimals before it is compared with the offered ones: 0.0849
  // becomes 0.08 and is stored. The half-way rows depend on the nearest double: 0.075 and 0.045
  // lie just below the midpoint and go to 0.07 and 0.04, 0.085 lies just above and goes to 0.09,
  // and none of these is offered. NaN and 1e300 must be ignored as well.
  const std::vector<Case> cases = {
      {0.051, 0.05},
      {0.02, 0.02},
      {0.0849, 0.08},
      {0.0751, 0.08},
      {0.0549, 0.05},
      {0.03, std::nullopt},
      {0.075, std::nullopt},
      {0.045, std::nullopt},
      {0.085, std::nullopt},
      {0.5, std::nullopt},
      {-0.05, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // Starts each row from 0.01, which no row stores, so an ignored rate can be told from an
    // accepted one.
    auto settings = loaded(full_settings({{"commission", 0.01}}));
    const std::string before = text();
    settings->write_commission(c.rate);
    if (c.stored) {
      EXPECT_EQ(stored()["commission"], *c.stored);
      EXPECT_EQ(settings->commission(), *c.stored);
    } else {
      EXPECT_EQ(text(), before);
      EXPECT_EQ(settings->commission(), 0.01);
    }
  }
  EXPECT_EQ(load_failures(), 0);
}

TEST_F(SettingsTest, WriteBettingBookmakersRebuildsTheMapWithoutZ) {
  // "Gone" is readable but not available, so it never enters the selection. The rewrite builds the
  // map from the selection, and the entry disappears.
  auto settings = loaded(
      full_settings({{"bookmakers", {{"Gone", {{"input_balance", 1}, {"balance_set", "x"}}}}}}));
  // Z characters are removed wherever they stand, not just at the end, as Coral's time shows. The
  // predicted balance 130 is not written.
  sel_.selected_bookmakers.set(
      {{"Betfred", SelectedBookmaker{120.5, "2025-03-01T10:00:00Z", 130, 2}},
       {"Coral", SelectedBookmaker{80, "Z2025-Z03-01T09:00:00ZZ", 80, 1}}});
  settings->write_betting_bookmakers();

  Json expected = {
      {"Betfred",
       {{"input_balance", 120.5}, {"balance_set", "2025-03-01T10:00:00"}, {"risk_tolerance", 2.0}}},
      {"Coral",
       {{"input_balance", 80.0}, {"balance_set", "2025-03-01T09:00:00"}, {"risk_tolerance", 1.0}}}};
  // Comparing the text also fixes the key order and the number format; comparing values would
  // accept 80 for 80.0.
  EXPECT_EQ(stored()["bookmakers"].dump(), expected.dump());
}

TEST_F(SettingsTest, WriteTrainingBookmakersAndLayStoreTheirParts) {
  auto settings = loaded(full_settings({{"training_bookmakers", {{"Gone", {{"stake", 1}}}}}}));
  // The map and the daily count come in as arguments, not from sel_. Only the stakes are stored:
  // the count 7 and the time stay out of the file.
  settings->write_training_bookmakers({{"Betfred", TrainingBookmaker{2.5, 7, clock_.local_now()}},
                                       {"Coral", TrainingBookmaker{4, 0, {}}}},
                                      15);
  EXPECT_EQ(stored()["training_bookmakers"].dump(),
            R"({"Betfred":{"stake":2.5},"Coral":{"stake":4.0}})");
  EXPECT_EQ(stored()["training_bets_per_day"], 15);
  EXPECT_EQ(settings->training_bets_per_day(), 15);

  sel_.lay_settings.set(LaySettings{"0.3", "test"});
  settings->write_betting_lay();
  EXPECT_EQ(stored()["lay_settings"].dump(), R"({"lay_percentage":"0.3","lay_strategy":"test"})");
}

TEST_F(SettingsTest, AWriteOnABrokenFileRepairsAndLoadsAgain) {
  // Memory and file are first brought to a known state; the second file adds Coral, which the load
  // below takes into memory.
  auto settings = loaded(full_settings({{"commission", 0.08}}));
  put(full_settings({{"commission", 0.08}, {"training_bookmakers", {{"Coral", {{"stake", 2}}}}}}));
  settings->load_settings();  // memory now knows Coral
  // Emptied so that Coral can only come back through a new load after the repair.
  sel_.training_bookmakers.set({});
  put_text("{ broken");

  // A successful flip would have returned false, as the default is true. The true shows that the
  // change was given up when the file could not be read.
  EXPECT_TRUE(settings->toggle_background_notification());  // unchanged: the write failed
  EXPECT_EQ(load_failures(), 1);
  EXPECT_EQ(repairs(), 1);
  Json file = stored();
  EXPECT_EQ(file["commission"], 0.08);                            // the repair kept memory's values
  EXPECT_EQ(file["ask_background_operation"], true);              // the change itself was not made
  EXPECT_TRUE(sel_.training_bookmakers.get().contains("Coral"));  // loaded again
}

TEST_F(SettingsTest, WriteCommissionOnABrokenFileRepairsWithoutLoading) {
  auto settings = loaded(full_settings({{"training_bookmakers", {{"Coral", {{"stake", 2}}}}}}));
  sel_.training_bookmakers.set({});
  put_text("{ broken");

  // Unlike the toggle above, this repairs and stops. The requested 0.08 is dropped, and the file
  // gets the 0.05 that memory held.
  settings->write_commission(0.08);
  EXPECT_EQ(load_failures(), 1);
  EXPECT_EQ(repairs(), 1);
  EXPECT_EQ(stored()["commission"], 0.05);
  EXPECT_TRUE(sel_.training_bookmakers.get().empty());  // no load after the repair
}

// ---- Advanced Diagnostics prompt ----

TEST_F(SettingsTest, MarkPromptedStoresLocalTimeWithZone) {
  auto settings = loaded(full_settings());
  // Gives the clock a fraction of a second, so the stamp must print six digits; with no fraction
  // the stamp ends at the seconds.
  clock_.advance(std::chrono::microseconds(250));
  const std::string stamp = settings->mark_extra_diagnostic_data_prompted();
  EXPECT_EQ(stamp, "2025-03-01T13:00:00.000250+01:00");
  EXPECT_EQ(stored()["extra_diagnostic_data_prompted_at"], stamp);
  EXPECT_EQ(settings->extra_diagnostic_data_prompted_at(), stamp);

  EXPECT_FALSE(settings->extra_diagnostic_data_prompt_due());
  // One second short of seven days is still too early. The next second makes exactly seven days,
  // which counts as due.
  clock_.advance(days(7) - seconds(1));
  EXPECT_FALSE(settings->extra_diagnostic_data_prompt_due());
  clock_.advance(seconds(1));
  EXPECT_TRUE(settings->extra_diagnostic_data_prompt_due());
}

TEST_F(SettingsTest, MarkPromptedOnABrokenFileRepairsLoadsAndReturnsEmpty) {
  auto settings = loaded(full_settings());
  put_text("not json");
  // An empty string reports that no time was stored. The repair then writes what memory held, here
  // the plain defaults, without a prompt time.
  EXPECT_EQ(settings->mark_extra_diagnostic_data_prompted(), "");
  EXPECT_EQ(count(spdlog::level::err, "Failed to save extra diagnostic data prompt time"), 1);
  EXPECT_EQ(repairs(), 1);
  EXPECT_EQ(stored(), Settings::defaults());
}

TEST_F(SettingsTest, PromptIsDueAfterSevenDays) {
  // Now: 2025-03-01 12:00:00 UTC, 13:00:00 local (+01:00).
  struct Case {
    const char* name;
    Json enabled;
    Json prompted_at;
    bool due;
  };
  // Zones are applied before the days are counted: 17:00+05:00 is 12:00 UTC, exactly seven days
  // ago, whereas 13:00Z is an hour short. A time without a zone is local, so 13:00 means 12:00 UTC
  // and is due; read as UTC it would not be. Consent switched on rules out the prompt whatever the
  // time, and a time that cannot be read counts as never asked.
  const std::vector<Case> cases = {
      {"never asked (null)", false, nullptr, true},
      {"never asked (empty)", false, "", true},
      {"consent on", true, nullptr, false},
      {"consent on, long ago", true, "2020-01-01T00:00:00+00:00", false},
      {"exactly 7 days, with zone", false, "2025-02-22T13:00:00+01:00", true},
      {"6 days 23 hours, with zone", false, "2025-02-22T14:00:00+01:00", false},
      {"exactly 7 days, other zone", false, "2025-02-22T17:00:00+05:00", true},
      {"6 days 23 hours, Z", false, "2025-02-22T13:00:00Z", false},
      {"exactly 7 days, Z", false, "2025-02-22T12:00:00Z", true},
      {"7 days 30 minutes, no zone (local)", false, "2025-02-22T12:30:00", true},
      {"7 days, no zone (local)", false, "2025-02-22T13:00:00", true},
      {"6 days 23.5 hours, no zone (local)", false, "2025-02-22T13:30:00", false},
      {"in the future", false, "2025-03-05T13:00:00+01:00", false},
      {"unreadable", false, "last week", true},
      {"not text", false, 12345, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = loaded(full_settings({{"extra_diagnostic_data", c.enabled},
                                          {"extra_diagnostic_data_prompted_at", c.prompted_at}}));
    EXPECT_EQ(settings->extra_diagnostic_data_prompt_due(), c.due);
    // Passing the clock's own time must give the same answer as the form without an argument.
    EXPECT_EQ(settings->extra_diagnostic_data_prompt_due(clock_.zoned_now()), c.due);
  }
}

TEST_F(SettingsTest, PromptDueTakesAGivenNow) {
  auto settings =
      loaded(full_settings({{"extra_diagnostic_data_prompted_at", "2025-03-01T13:00:00"}}));
  const ZonedTime week_later{clock_.local_now() + days(7), kOffset};
  EXPECT_TRUE(settings->extra_diagnostic_data_prompt_due(week_later));
  // This is 13:59:59 at +02:00, or 11:59:59 UTC, one second short of a week after the stored 12:00
  // UTC. Comparing wall clocks would call it due, and so would reading the stored time in the
  // +02:00 zone of the given now.
  const ZonedTime same_instant_elsewhere{clock_.local_now() + days(7) + hours(1) - seconds(1),
                                         kOffset + hours(1)};
  EXPECT_FALSE(settings->extra_diagnostic_data_prompt_due(same_instant_elsewhere));
}

TEST_F(SettingsTest, SaveExtraDiagnosticDataWritesBothKeysOrFailsWithoutRepair) {
  auto settings = loaded(full_settings());
  ASSERT_TRUE(settings->save_extra_diagnostic_data(true));
  EXPECT_EQ(stored()["extra_diagnostic_data"], true);
  // Saving the choice also records the time of asking, both in one call. The clock has no fraction
  // here, so none is printed.
  EXPECT_EQ(stored()["extra_diagnostic_data_prompted_at"], "2025-03-01T13:00:00+01:00");
  EXPECT_TRUE(settings->extra_diagnostic_data());
  EXPECT_FALSE(settings->extra_diagnostic_data_prompt_due());

  put_text("{ broken");
  // Saving the consent differs from the other writes: on a broken file it returns false, repairs
  // nothing and leaves the text as it was.
  EXPECT_FALSE(settings->save_extra_diagnostic_data(false));
  EXPECT_EQ(count(spdlog::level::err, "Failed to save extra diagnostic data setting"), 1);
  EXPECT_EQ(repairs(), 0);
  EXPECT_EQ(text(), "{ broken");
  EXPECT_TRUE(settings->extra_diagnostic_data());  // memory keeps the saved state

  settings->set_last_extra_diagnostic_error("could not be saved");
  EXPECT_EQ(settings->last_extra_diagnostic_error(), "could not be saved");
}

// ---- concurrency and atomic replacement ----

TEST_F(SettingsTest, ConcurrentWritersNeverCorruptTheFile) {
  make_available({"Betfred", "Coral"});
  auto settings = loaded(full_settings(
      {{"my_own_key", "kept"},
       {"bookmakers",
        {{"Betfred", {{"input_balance", 100}, {"balance_set", "2025-03-01T10:00:00"}}},
         {"Coral", {{"input_balance", 50}, {"balance_set", "2025-03-01T10:00:00"}}}}}}));
  // The final values follow from the last round, i = 199: commission 0.02 because 199 is odd,
  // background operation false, and Betfred's balance 100 + 199 = 299.
  constexpr int kIterations = 200;
  std::atomic<bool> writing{true};
  std::atomic<int> torn_reads{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) settings->write_commission(i % 2 ? 0.02 : 0.08);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) settings->toggle_background_operation(i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      // Changing the balance and writing it are two steps, but no other thread changes Betfred, so
      // the last write is certain to carry 299.
      sel_.selected_bookmakers.with([&](auto& m) { m["Betfred"].input_balance = 100 + i; });
      settings->write_betting_bookmakers();
    }
  });
  // A reader outside the lock sees either the old or the new file, never a partial one.
  std::thread reader([&] {
    while (writing) {
      try {
        // Text that parses but is not an object counts as torn, and so does anything that fails to
        // parse, such as an empty or cut-off file.
        if (!Json::parse(read_file(path_)).is_object()) ++torn_reads;
      } catch (const std::exception&) {
        ++torn_reads;
      }
    }
  });
  // The writers are joined before the flag is cleared, so the reader keeps checking until the last
  // write is done. Destroying a thread that was not joined would end the program.
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(load_failures(), 0);
  EXPECT_EQ(repairs(), 0);
  Json file = stored();
  EXPECT_EQ(file["my_own_key"], "kept");
  // Three writers change different keys of one file. If a write were based on an old copy, it
  // would bring back an older value of another thread's key.
  EXPECT_EQ(file["bookmakers"]["Betfred"]["input_balance"], 100.0 + kIterations - 1);
  EXPECT_EQ(file["bookmakers"]["Coral"]["input_balance"], 50.0);
  EXPECT_EQ(file["commission"], 0.02);
  EXPECT_EQ(file["background_operation"], false);
  // File and memory must agree at the end, down to the text, after all the interleaved writes.
  EXPECT_EQ(text(), settings->snapshot().dump(4, ' ', true));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("settings.json"));  // no temporary file left behind
}

}  // namespace
}  // namespace orvanta::core
