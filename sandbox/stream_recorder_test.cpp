/*
 * Checks the recorder by what its file says: the tests change an in-memory set of markets, let the
 * recorder write ticks, then read the file back as raw JSON lines or rebuild the markets from it
 * and compare. The fixture holds the markets, a fake clock and the options; its source lambda
 * hands out copies of the markets under a mutex, because a started recorder calls it from its own
 * thread. Options are copied when a recorder is made, so a test sets them first. The tests step
 * the clock by hand, which makes tick times exact.
 */
#include "stream_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "exchange/stream/market_cache.h"
#include "exchange/stream/replay.h"
#include "exchange/stream/stream_file_reader.h"
#include "exchange/stream/stream_message.h"
#include "rebuilt_market_test_support.h"

namespace orvanta::sandbox {
namespace {

using namespace std::chrono_literals;
using exchange::PriceSize;

// Ladders run from the best price outwards: runner(4001, 4.1, 4.3) backs at 4.1, 4.0 and 3.9 and
// lays at 4.3 and 4.4, with sort priority 1 from 4001 % 100.
SimRunner runner(int64_t id, double best_back, double best_lay) {
  SimRunner r;
  r.selection_id = id;
  r.sort_priority = static_cast<int>(id % 100);
  r.back = {{best_back, 50}, {best_back - 0.1, 120.5}, {best_back - 0.2, 300}};
  r.lay = {{best_lay, 20}, {best_lay + 0.1, 75.25}};
  r.last_price_traded = best_back;
  r.total_matched = 100;
  return r;
}

SimMarket market(const std::string& id) {
  SimMarket m;
  m.market_id = id;
  m.market_type = "WIN";
  m.event_id = "33000001";
  m.event_type_id = "7";
  m.venue = "Ascot";
  m.country_code = "GB";
  m.runners = {runner(4001, 4.1, 4.3), runner(4002, 6.0, 6.4)};
  m.number_of_active_runners = 2;
  m.total_matched = 200;
  return m;
}

class StreamRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // recordings.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvanta_recorder_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_.path = dir_ / "stream.jsonl";
    options_.poll_interval = 2ms;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<StreamRecorder> recorder() {
    // The lambda keeps a pointer to the fixture, so the recorder must not outlive it.
    return std::make_unique<StreamRecorder>(
        options_,
        [this](const std::vector<std::string>& ids) {
          std::lock_guard lock(mutex_);
          EXPECT_EQ(ids, options_.market_ids);
          std::vector<SimMarket> out;
          for (const auto& [id, m] : markets_) out.push_back(m);
          return out;
        },
        clock_);
  }

  void set_market(const SimMarket& m) {
    std::lock_guard lock(mutex_);
    markets_[m.market_id] = m;
  }

  std::vector<nlohmann::json> lines() {
    std::vector<nlohmann::json> out;
    exchange::StreamFileReader reader(options_.path);
    for (std::string line; reader.next_line(line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Replays the recording through the market cache, as orvanta-replay does.
  exchange::MarketCache replay() {
    exchange::MarketCache cache;
    exchange::StreamFileReader reader(options_.path);
    exchange::StreamParser parser;
    for (std::string line; reader.next_line(line);) {
      auto message = parser.parse(line);
      auto* mcm = std::get_if<exchange::MarketChangeMessage>(&message);
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence
      // the null test before the apply.
      EXPECT_NE(mcm, nullptr) << line;
      if (mcm) cache.apply(*mcm);
    }
    return cache;
  }

  std::filesystem::path dir_;
  StreamRecorderOptions options_;
  FakeClock clock_;
  std::mutex mutex_;
  std::map<std::string, SimMarket> markets_;
};

// Beside the state every stream carries, the recording keeps traded volumes and last prices.
void expect_recorded(const exchange::MarketCache& cache, const SimMarket& market) {
  expect_rebuilt(cache, market);
  auto snapshot = cache.snapshot(market.market_id);
  // A failed ASSERT leaves only this helper, not the calling test; it keeps the dereferences below
  // from running on a missing market.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->total_matched, market.total_matched);
  for (const SimRunner& r : market.runners) {
    const exchange::RunnerSnapshot* got = snapshot->runner(r.selection_id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->last_price_traded, r.last_price_traded);
    EXPECT_EQ(got->total_matched, r.total_matched);
  }
}

TEST_F(StreamRecorderTest, RecordingReplaysToTheSourcesFinalState) {
  // 1.200 is asked for but not there yet: it must come in with an image at a later tick.
  options_.market_ids = {"1.100", "1.200"};
  SimMarket a = market("1.100");
  set_market(a);
  auto rec = recorder();

  EXPECT_TRUE(rec->record_once());
  EXPECT_FALSE(rec->record_once());  // nothing changed: no line

  clock_.advance(1s);
  // The best back moves from 4.1 to 4.2 and the 6.5 lay level goes away, so the replay must both
  // drop and add prices.
  a.runners[0].back[0] = {4.2, 75};
  a.runners[1].lay.pop_back();
  a.runners[1].last_price_traded = 6.2;
  a.total_matched = 250.5;
  set_market(a);
  SimMarket b = market("1.200");
  set_market(b);
  EXPECT_TRUE(rec->record_once());

  clock_.advance(1s);
  a.status = "SUSPENDED";
  a.version++;
  set_market(a);
  b.in_play = true;
  // Empties a whole ladder side: the replay must end up with no back prices rather than the old
  // three.
  b.runners[0].back.clear();
  set_market(b);
  EXPECT_TRUE(rec->record_once());

  clock_.advance(1s);
  a.status = "CLOSED";
  a.number_of_active_runners = 0;
  a.runners[0].status = "WINNER";
  a.runners[1].status = "LOSER";
  set_market(a);
  EXPECT_TRUE(rec->record_once());
  // A closed market is done: its later changes are not recorded.
  SimMarket after_close = a;
  // Only the copy changes, so the comparison with a below still expects size 75 here.
  after_close.runners[0].back[0].size = 1;
  set_market(after_close);
  EXPECT_FALSE(rec->record_once());
  EXPECT_EQ(rec->lines(), 4u);

  exchange::MarketCache cache = replay();
  expect_recorded(cache, a);
  expect_recorded(cache, b);

  // One mcm per line, without id or change type, an image with its definition first per market.
  std::vector<nlohmann::json> written = lines();
  ASSERT_EQ(written.size(), 4u);
  std::map<std::string, int> seen;
  int64_t start_ms = written[0]["pt"].get<int64_t>();
  for (size_t i = 0; i < written.size(); ++i) {
    const nlohmann::json& line = written[i];
    EXPECT_EQ(line["op"], "mcm");
    EXPECT_FALSE(line.contains("id"));
    EXPECT_FALSE(line.contains("ct"));
    EXPECT_TRUE(line["clk"].is_string());
    // Six ticks ran, but the two without changes shared a time with the tick before, so line i was
    // written i seconds after the first: 0, 1000, 2000 and 3000 ms.
    EXPECT_EQ(line["pt"].get<int64_t>() - start_ms, static_cast<int64_t>(i) * 1000);
    for (const auto& mc : line["mc"]) {
      // The count is tested before it is raised: 0 on a market's first entry, so exactly that one
      // must be an image.
      bool first = seen[mc["id"].get<std::string>()]++ == 0;
      EXPECT_EQ(mc.value("img", false), first) << mc;
      if (first) {
        EXPECT_TRUE(mc.contains("marketDefinition")) << mc;
      }
    }
  }
}

TEST_F(StreamRecorderTest, ReplayToolReadsTheRecording) {
  set_market(market("1.100"));
  auto rec = recorder();
  rec->record_once();
  SimMarket m = market("1.100");
  m.runners[0].lay[0].price = 4.4;
  set_market(m);
  rec->record_once();

  std::ostringstream out, errors;
  exchange::StreamFileReader reader(options_.path);
  exchange::ReplayCounts counts =
      exchange::replay_stream(reader, exchange::ReplayOutput::kFinalState, out, errors);
  EXPECT_EQ(counts.bad_lines, 0u) << errors.str();
  EXPECT_EQ(counts.market_changes, 2u);
  auto snapshot = nlohmann::json::parse(out.str());
  EXPECT_EQ(snapshot["marketId"], "1.100");
  EXPECT_EQ(snapshot["runners"][0]["ex"]["availableToLay"][0]["price"], 4.4);
}

TEST_F(StreamRecorderTest, AppendsToAnExistingRecording) {
  set_market(market("1.100"));
  // The temporary recorder is destroyed at the end of the statement, so the next one starts with a
  // new feed.
  recorder()->record_once();
  recorder()->record_once();  // a restarted recorder begins again with an image
  std::vector<nlohmann::json> written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]["mc"][0]["img"], true);
}

TEST_F(StreamRecorderTest, RecordsEveryIntervalOfTheClockUntilStopped) {
  options_.interval = 1s;
  set_market(market("1.100"));
  auto rec = recorder();
  rec->start();
  auto wait_for_lines = [&](uint64_t n) {
    // Waits for the recorder's thread to write; bounded so a broken recorder fails, not hangs.
    for (int i = 0; i < 5000 && rec->lines() < n; ++i) std::this_thread::sleep_for(1ms);
    return rec->lines();
  };
  EXPECT_EQ(wait_for_lines(1), 1u);  // the first tick is at once

  SimMarket m = market("1.100");
  m.status = "SUSPENDED";
  // The change is in place before the clock moves: a tick that ran first would find nothing new,
  // and with the clock standing still no further tick would follow.
  set_market(m);
  clock_.advance(1s);
  EXPECT_EQ(wait_for_lines(2), 2u);

  rec->stop();
  EXPECT_FALSE(rec->error());
  m.status = "OPEN";
  set_market(m);
  clock_.advance(1s);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(StreamRecorderTest, FileThatCannotBeOpenedIsAnError) {
  // The parent directory is never created, so opening fails in the constructor; the message must
  // name the path.
  options_.path = dir_ / "missing" / "stream.jsonl";
  try {
    recorder();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(options_.path.string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace orvanta::sandbox
