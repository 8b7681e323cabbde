// The backtest over a day the running program's pieces archived: a sandbox day (one horse race
// and one greyhound race) played through the odds intake, the stream listener and the race
// analysis as the program runs them, with the day archive on. The backtest of that archive with
// the same settings must find the same bets (race, runner, bookmaker, odds) and settle them from
// the recorded results; other settings change what it finds; damaged archives are reported and
// skipped, never fatal.
#include "backtest/backtest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "backtest/archive_reader.h"
#include "backtest/report.h"
#include "bookmaker_prices.h"
#include "bridge/odds_intake.h"
#include "core/shared_state.h"
#include "exchange/analysis/race_analysis.h"
#include "exchange/analysis/race_bet_type_handlers.h"
#include "exchange/api/market_types.h"
#include "exchange/catalogue/race_catalogue.h"
#include "exchange/stream/stream_listener.h"
#include "exchange_scenario.h"
#include "exchange_service.h"
#include "market_change_builder.h"
#include "platform/dialogs.h"
#include "sessions.h"
#include "util/clock.h"
#include "util/json_text.h"

namespace orvanta::backtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kOddsEvery = 5s;
constexpr uint64_t kSeed = 3;

// One recorded moment of the live day: a stream line or a brand's prices.
struct LiveEvent {
  UtcTime at;
  std::string stream_line;
  json odds_message;
};

// Plays the day while the analysis thread waits, as the program's signals end the waits.
class LiveClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  std::function<void(const LiveEvent&)> apply;
  const std::vector<LiveEvent>* events = nullptr;

  bool wait_for(ClockSignal& signal, Microseconds d) override {
    if (signal.take()) return true;
    play(d, true);
    return signal.take();
  }
  void sleep_for(Microseconds d) override { play(d, false); }

 private:
  void play(Microseconds d, bool stop_at_event) {
    const UtcTime target = utc_now() + d;
    while (next_ < events->size() && (*events)[next_].at <= target) {
      const UtcTime at = (*events)[next_].at;
      if (at > utc_now()) advance(std::chrono::duration_cast<Microseconds>(at - utc_now()));
      while (next_ < events->size() && (*events)[next_].at <= at) apply((*events)[next_++]);
      if (stop_at_event) return;
    }
    if (target > utc_now()) advance(std::chrono::duration_cast<Microseconds>(target - utc_now()));
  }
  size_t next_ = 0;
};

struct Bet {
  std::string race, runner, bookmaker;
  double odds = 0;
  friend bool operator<(const Bet& a, const Bet& b) {
    return std::tie(a.race, a.runner, a.bookmaker, a.odds) <
           std::tie(b.race, b.runner, b.bookmaker, b.odds);
  }
  friend bool operator==(const Bet&, const Bet&) = default;
};

json stake_settings() {
  json bookmakers = json::object();
  for (const auto& brand : sandbox::sandbox_brands()) {
    bookmakers[brand.name] = {
        {"predicted_balance", 1000.0}, {"input_balance", 1000.0}, {"risk_tolerance", 1.0}};
  }
  return {{"commission", 0.05},
          {"lay_settings", {{"lay_strategy", "percentage"}, {"lay_percentage", "0.5"}}},
          {"bookmakers", bookmakers}};
}

// The sandbox day with the day archive on: returns the bets the live analysis made.
class LiveDay {
 public:
  explicit LiveDay(fs::path home) : home_(std::move(home)) {
    auto clock = std::make_shared<FakeClock>();
    sandbox::ScenarioOptions options;
    options.seed = kSeed;
    options.horse_races = 1;
    options.greyhound_races = 1;
    options.start_offset = 5min;
    options.race_spacing = 4min;
    sandbox::ExchangeScenario scenario(options, clock);
    clock->set_utc(scenario.start_time());

    // The catalogue as the exchange answers the day's full listing.
    sandbox::Sessions sessions("backtest-key");
    sandbox::ExchangeService service(scenario, sessions);
    const std::string token = sessions.open();
    exchange::ListMarketCatalogueRequest request;
    request.maxResults = 1000;
    request.marketProjection = {"EVENT",
                                "EVENT_TYPE",
                                "MARKET_START_TIME",
                                "MARKET_DESCRIPTION",
                                "RUNNER_DESCRIPTION",
                                "RUNNER_METADATA"};
    const json params = exchange::to_json(request);
    const json answer =
        json::parse(service.answer(true, "backtest-key", token,
                                   json{{"jsonrpc", "2.0"},
                                        {"method", "SportsAPING/v1.0/listMarketCatalogue"},
                                        {"params", params},
                                        {"id", 1}}
                                       .dump()));
    catalogue_answer_ = {
        {"operation", "listMarketCatalogue"}, {"params", params}, {"result", answer.at("result")}};
    markets_ = exchange::parse_market_catalogues(answer.at("result"));
    std::stable_sort(markets_.begin(), markets_.end(), [](const auto& a, const auto& b) {
      return a.marketStartTime < b.marketStartTime;
    });

    // Each race's events: its markets streamed every second, every brand's prices every 5 s.
    std::vector<sandbox::SimMarket> all = scenario.markets();
    for (const sandbox::SimMarket& win : all) {
      if (win.market_type != "WIN") continue;
      std::vector<std::string> ids;
      for (const auto& market : all) {
        if (market.event_id == win.event_id) ids.push_back(market.market_id);
      }
      sandbox::MarketDataFilter filter;
      filter.best_offers = true;
      filter.market_definition = true;
      sandbox::MarketChangeFeed feed(filter);
      std::vector<LiveEvent> events;
      int clk = 0;
      for (int second = 60;; ++second) {
        const UtcTime now = scenario.start_time() + std::chrono::seconds(second);
        clock->set_utc(now);
        std::vector<sandbox::SimMarket> markets;
        for (const auto& id : ids) markets.push_back(*scenario.market(id));
        const sandbox::SimMarket market = *scenario.market(win.market_id);
        auto changes = feed.changes(markets, false);
        if (!changes.empty()) {
          nlohmann::ordered_json line;
          line["op"] = "mcm";
          line["clk"] = std::to_string(++clk);
          line["pt"] =
              std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
          line["mc"] = std::move(changes);
          events.push_back({now, json_text::compact_ascii(line), {}});
        }
        if (second % kOddsEvery.count() == 0 && market.status == "OPEN" && !market.in_play) {
          for (const auto& brand : sandbox::sandbox_brands()) {
            json runners = json::array();
            for (const auto& offered : sandbox::offer(brand, market, nullptr).runners) {
              if (offered.price && !offered.non_runner) {
                runners.push_back({offered.exchange_name, offered.price->decimal()});
              }
            }
            events.push_back({now,
                              "",
                              {{"method", "bookmaker_odds"},
                               {"bookmaker", brand.name},
                               {"race_name", ""},  // set once the catalogue names the race
                               {"odds", {{"WIN", runners}}}}});
          }
        }
        if (market.status == "CLOSED" || now > win.start + 10min) break;
      }
      races_.push_back({win.market_id, std::move(events)});
    }
    for (auto& race : races_) run_race(race);

    // The program's results round after the races: the settled book of every market.
    UtcTime last = scenario.start_time();
    for (const auto& race : races_) last = std::max(last, race.events.back().at);
    clock->set_utc(last + 5min);
    std::vector<std::string> ids;
    for (const auto& market : scenario.markets()) ids.push_back(market.market_id);
    exchange::ListMarketBookRequest books;
    books.marketIds = ids;
    books.priceProjection = exchange::PriceProjection{};
    books.priceProjection->priceData = {"EX_BEST_OFFERS", "SP_AVAILABLE"};
    const json book_params = exchange::to_json(books);
    const json book_answer =
        json::parse(service.answer(true, "backtest-key", token,
                                   json{{"jsonrpc", "2.0"},
                                        {"method", "SportsAPING/v1.0/listMarketBook"},
                                        {"params", book_params},
                                        {"id", 2}}
                                       .dump()));
    core::DayArchive archive;
    archive.start(home_ / "day_archive", core::DayArchiveSettings{}, clock);
    archive.record("exchange_answer", {{"operation", "listMarketBook"},
                                       {"params", book_params},
                                       {"result", book_answer.at("result")}});
    archive.stop();
  }

  const std::vector<Bet>& bets() const { return bets_; }

 private:
  struct Race {
    std::string win_market_id;
    std::vector<LiveEvent> events;
  };

  void run_race(Race& race) {
    auto clock = std::make_shared<LiveClock>(race.events.front().at - 1s);
    platform::Paths paths;
    paths.home = home_;
    core::SharedState state(core::ServiceConfig{}, paths, clock);
    state.day_archive.start(home_ / "day_archive", core::DayArchiveSettings{}, clock,
                            [] { return stake_settings(); });
    state.day_archive.record("exchange_answer", catalogue_answer_);
    state.bookmakers.selected_bookmakers.with([](auto& selected) {
      for (const auto& brand : sandbox::sandbox_brands()) {
        selected[brand.name] = core::SelectedBookmaker{1000, "", 1000, 1};
      }
    });
    state.bookmakers.lay_settings.set({"0.5", "percentage"});

    platform::ScriptedDialogs dialogs;
    exchange::CatalogueSeams seams;
    seams.fetch_markets = [this] { return markets_; };
    seams.lookup_places = [](exchange::MarketPlaces places) { return places; };
    seams.exit_process = [](int) {};
    exchange::RaceCatalogue catalogue(state, dialogs, seams);
    ASSERT_TRUE(catalogue.setup_current_races());
    std::string race_name;
    state.current_races.with([&](auto& races) {
      for (const auto& [name, record] : races) {
        auto win = record.exchange.find("WIN");
        if (win != record.exchange.end() && win->second.market_id == race.win_market_id) {
          race_name = name;
        }
      }
    });
    ASSERT_FALSE(race_name.empty());
    for (auto& event : race.events) {
      if (!event.odds_message.is_null()) event.odds_message["race_name"] = race_name;
    }

    exchange::CurrentStreams streams;
    exchange::StreamTaskQueue stream_tasks;
    exchange::SnapshotBatchQueue batches;
    exchange::StreamListener listener(batches);
    exchange::StreamParser parser;
    clock->events = &race.events;
    clock->apply = [&](const LiveEvent& event) {
      for (auto& task : stream_tasks.drain()) {
        if (auto* add = std::get_if<exchange::AddMarkets>(&task)) {
          for (auto& [id, entry] : add->markets) streams.insert(id, entry);
        }
      }
      if (!event.stream_line.empty()) {
        // What the stream connection hands the archive and the listener.
        state.day_archive.record_stream_line(event.stream_line);
        auto message = parser.parse(event.stream_line);
        listener.on_change(std::get<exchange::MarketChangeMessage>(message));
        for (auto& batch : batches.drain()) {
          for (auto& snapshot : batch) {
            if (auto entry = streams.find(snapshot.market_id)) {
              entry->queue->put({clock->local_now(), std::move(snapshot)});
              if (entry->on_snapshot) entry->on_snapshot->raise();
            }
          }
        }
      } else {
        bridge::bookmaker_odds(state, event.odds_message);
      }
    };
    const exchange::Shuffle in_order = [](std::vector<std::string>&) {};
    const exchange::RaceAnalysisDeps deps{
        state,   streams, stream_tasks, exchange::race_bet_type_handlers(), [] { return 0.05; },
        in_order};
    const UtcTime end = race.events.back().at + 2min;
    exchange::RaceAnalysis analysis(
        race_name, [&] { return clock->utc_now() > end; }, deps);
    analysis.run();
    state.current_races.with([&](auto& races) {
      for (const auto& [id, bet] : races.at(race_name).bets) {
        bets_.push_back({race_name, bet.runner_name, bet.bookmaker, bet.odds});
      }
    });
    state.day_archive.stop();
    EXPECT_EQ(state.day_archive.dropped(), 0u);
  }

  fs::path home_;
  json catalogue_answer_;
  std::vector<exchange::MarketCatalogue> markets_;
  std::vector<Race> races_;
  std::vector<Bet> bets_;
};

std::vector<Bet> found(const DayOutcome& outcome) {
  std::vector<Bet> bets;
  for (const auto& bet : outcome.bets) {
    bets.push_back({bet.race_name, bet.runner_name, bet.bookmaker, bet.odds});
  }
  std::sort(bets.begin(), bets.end());
  return bets;
}

class BacktestDay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new fs::path(fs::temp_directory_path() /
                         ("orvanta-backtest-" + std::to_string(::getpid())));
    fs::remove_all(*home_);
    LiveDay live(*home_);
    live_bets_ = new std::vector<Bet>(live.bets());
    std::sort(live_bets_->begin(), live_bets_->end());
    const auto days = archived_days(*home_ / "day_archive");
    ASSERT_EQ(days.size(), 1u);
    day_folder_ = new fs::path(*home_ / "day_archive" / days.front());
  }
  static void TearDownTestSuite() {
    if (!std::getenv("KEEP_BACKTEST_HOME")) fs::remove_all(*home_);
    delete home_;
    delete live_bets_;
    delete day_folder_;
  }

  static fs::path* home_;
  static fs::path* day_folder_;
  static std::vector<Bet>* live_bets_;
};
fs::path* BacktestDay::home_ = nullptr;
fs::path* BacktestDay::day_folder_ = nullptr;
std::vector<Bet>* BacktestDay::live_bets_ = nullptr;

TEST_F(BacktestDay, TheProgramsSettingsFindTheLiveBetsAndSettleThem) {
  ASSERT_GE(live_bets_->size(), 4u) << "the day must hold value for the comparison to mean much";
  const ArchivedDay day = read_archived_day(*day_folder_);
  EXPECT_TRUE(day.problems.empty()) << day.problems.front();
  const DayOutcome outcome = backtest_day(day, BacktestSettings{});
  EXPECT_FALSE(outcome.skipped);
  EXPECT_EQ(found(outcome), *live_bets_);
  for (const auto& problem : outcome.problems) ADD_FAILURE() << problem;

  int placed = 0;
  for (const BacktestBet& bet : outcome.bets) {
    SCOPED_TRACE(bet.bet_identifier);
    if (bet.bookmaker_status != "bet_submitted") continue;
    ++placed;
    EXPECT_GT(bet.stake, 0);
    EXPECT_GE(bet.value_percent, 5.0);
    ASSERT_TRUE(bet.settled);
    ASSERT_TRUE(bet.bsp);
    EXPECT_EQ(bet.lay_strategy, "percentage");
    // The tracker's rule: the back bet's profit, the lay's, and their sum to the penny.
    if (bet.runner_result == "WON") {
      EXPECT_DOUBLE_EQ(bet.bookmaker_profit, std::round(bet.stake * (bet.odds - 1) * 100) / 100);
    } else {
      EXPECT_EQ(bet.runner_result, "LOST");
      EXPECT_DOUBLE_EQ(bet.bookmaker_profit, -bet.stake);
    }
    EXPECT_DOUBLE_EQ(bet.overall_profit,
                     std::round((bet.bookmaker_profit + bet.exchange_profit) * 100) / 100);
  }
  EXPECT_GT(placed, 0) << "prices stand while unchanged: most bets must be taken";

  // The outputs a run writes.
  const fs::path out = *home_ / "out";
  fs::create_directories(out);
  write_bets_csv(out / "bets.csv", outcome.bets);
  write_profit_png(out / "profit.png", outcome.bets);
  std::ifstream csv(out / "bets.csv");
  std::string header;
  std::getline(csv, header);
  EXPECT_NE(header.find("Bookmaker Status"), std::string::npos);
  EXPECT_GT(fs::file_size(out / "profit.png"), 100u);
  const Figures all = summarise(outcome.bets).all;
  EXPECT_EQ(all.placed, placed);
}

TEST_F(BacktestDay, OtherSettingsChangeWhatIsFound) {
  const ArchivedDay day = read_archived_day(*day_folder_);
  BacktestSettings strict;
  apply_setting(strict, "value_threshold", "1000");
  EXPECT_TRUE(backtest_day(day, strict).bets.empty());

  BacktestSettings loose;
  apply_setting(loose, "value_threshold", "2");
  const std::vector<Bet> more = found(backtest_day(day, loose));
  EXPECT_GE(more.size(), live_bets_->size());

  BacktestSettings unlaid;
  apply_setting(unlaid, "lay_strategy", "none");
  for (const auto& bet : backtest_day(day, unlaid).bets) {
    EXPECT_FALSE(bet.lay_liability);
    EXPECT_EQ(bet.exchange_profit, 0);
  }

  BacktestSettings other_bookmaker;
  apply_setting(other_bookmaker, "bookmakers", sandbox::sandbox_brands().front().name);
  for (const auto& bet : backtest_day(day, other_bookmaker).bets) {
    EXPECT_EQ(bet.bookmaker, sandbox::sandbox_brands().front().name);
  }
  EXPECT_THROW(apply_setting(strict, "value_threshold", "five"), std::invalid_argument);
  EXPECT_THROW(apply_setting(strict, "no_such_setting", "1"), std::invalid_argument);
}

// Rewrites a gzip file keeping the lines `keep` accepts.
void filter_gzip(const fs::path& file, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> lines;
  gzFile in = gzopen(file.c_str(), "rb");
  char buffer[1 << 16];
  std::string all;
  for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) all.append(buffer, got);
  gzclose(in);
  gzFile out = gzopen(file.c_str(), "wb");
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = all.substr(start, end - start) + "\n";
    if (keep(line)) gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
  }
  gzclose(out);
}

TEST_F(BacktestDay, DamagedDaysAreReportedAndSkippedNotFatal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* problem;  // a text the problems must hold
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"records cut short",
       [](const fs::path& folder) {
         const fs::path file = folder / core::DayArchive::kRecordsFile;
         fs::resize_file(file, fs::file_size(file) * 2 / 3);
       },
       "cut short", false},
      {"no stream (a gap over every race)",
       [](const fs::path& folder) { fs::remove(folder / core::DayArchive::kMarketsFile); },
       "markets.jsonl.gz is missing", true},
      {"a gap: the stream of the greyhound race is lost",
       [](const fs::path& folder) {
         filter_gzip(folder / core::DayArchive::kMarketsFile, [](const std::string& line) {
           return line.find("\"1.200003002\"") == std::string::npos &&
                  line.find("\"1.200003003\"") == std::string::npos;
         });
       },
       "no stream recorded for its markets (gap)", false},
      {"no results (no settled book, the stream ends before the races close)",
       [](const fs::path& folder) {
         filter_gzip(folder / core::DayArchive::kMarketsFile, [](const std::string& line) {
           return line.find("CLOSED") == std::string::npos;
         });
         filter_gzip(folder / core::DayArchive::kRecordsFile, [](const std::string& line) {
           return line.find("listMarketBook") == std::string::npos;
         });
       },
       "no results", true},
      {"no catalogue",
       [](const fs::path& folder) {
         filter_gzip(folder / core::DayArchive::kRecordsFile, [](const std::string& line) {
           return line.find("listMarketCatalogue") == std::string::npos;
         });
       },
       "no race catalogue", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = *home_ / "damaged" / day_folder_->filename();
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy);
    fs::copy(*day_folder_, copy, fs::copy_options::recursive);
    c.damage(copy);
    DayOutcome outcome;
    ASSERT_NO_THROW(outcome = backtest_day(read_archived_day(copy), BacktestSettings{}));
    std::string problems;
    for (const auto& problem : outcome.problems) problems += problem + "\n";
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
    if (c.skipped) {
      EXPECT_TRUE(outcome.bets.empty() || outcome.skipped) << problems;
    }
  }
}

}  // namespace
}  // namespace orvanta::backtest
