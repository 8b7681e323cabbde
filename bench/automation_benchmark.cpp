// The automation scheduler's costs:
//  - BM_SchedulerPass: one pass with 20 background profiles, each running a task and holding 10
//    queued requests (200 in all): the keep-alive of one task, the time-out checks and the
//    dispatch over every list.
//  - BM_SchedulerPassStartingTasks: the same lists, but every profile idle, so the pass starts
//    20 link tasks (the lists are topped up between iterations).
//  - BM_BetToCheck: a start_bet request put on automation_task_queue, as the race analysis puts a
//    value bet, until the extension's `check` poll is handed its automation_task_start (the
//    scheduler running on its own thread with the real clock, the bridge's real `check`). This is
//    the automation's part of the road after the analysis pass; p50 and p99 are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "automation/automation.h"
#include "bridge/status_handlers.h"
#include "core/shared_state.h"
#include "util/clock.h"

namespace orvanta::automation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kRace[] = "14:30 Kempton";
constexpr int kProfiles = 20;
constexpr int kQueuedPerProfile = 10;

std::string profile_name(int i) { return "Bookmaker" + std::to_string(i); }

core::RaceRecord race() {
  core::RaceRecord record;
  record.event_type = "Racing";
  record.race_type = "GB";
  auto& runner = record.sportsbook["WIN"].runners["Fast Horse"];
  runner.selection_id = 4242;
  runner.bookmakers[profile_name(0)].odds = 4.0;
  return record;
}

json link(int profile, int n) {
  return {{"method", "link_race"},
          {"race_name", kRace},
          {"bookmaker", profile_name(profile)},
          {"link", "https://b/" + std::to_string(n)},
          {"direct", true},
          {"refresh", false}};
}

struct Scheduler {
  Scheduler(std::shared_ptr<Clock> clock)
      : state(core::ServiceConfig{}, platform::Paths{}, std::move(clock)), automation(state) {
    state.concurrency = true;
    std::vector<std::string> names;
    for (int i = 0; i < kProfiles; ++i) names.push_back(profile_name(i));
    state.automation_profiles.reconcile(names);
    state.current_races.with([](auto& races) { races[kRace] = race(); });
    automation.start_accepting_tasks();
  }
  void queue_all() {
    for (int p = 0; p < kProfiles; ++p) {
      for (int n = 0; n < kQueuedPerProfile; ++n)
        state.queues.automation_task_queue.put(link(p, n));
    }
  }
  void end_all() {
    auto ids = state.automation_profiles.with([](core::ProfileTable& table) {
      std::vector<std::string> out;
      for (const auto& entry : table.entries()) {
        if (entry.second.current_task) out.push_back(entry.second.current_task->task_id);
      }
      return out;
    });
    for (const auto& id : ids) {
      state.queues.automation_response_queue.put(
          {{"msg", "end_task"}, {"task_id", id}, {"status", 1}});
    }
  }
  core::SharedState state;
  Automation automation;
};

void BM_SchedulerPass(benchmark::State& bench) {
  auto clock = std::make_shared<FakeClock>();
  Scheduler s(clock);
  for (int p = 0; p < kProfiles; ++p) s.state.queues.automation_task_queue.put(link(p, 99));
  s.automation.run_pass();  // every profile now runs a task
  s.state.queues.automation_web_queue.drain();
  s.queue_all();
  s.automation.run_pass();
  auto running = s.state.automation_profiles.current_task(profile_name(0));
  for (auto _ : bench) {
    s.state.queues.automation_response_queue.put(
        {{"msg", "keep_alive"}, {"task_id", running->task_id}});
    s.automation.run_pass();
  }
  bench.counters["queued"] =
      static_cast<double>(s.automation.queued_tasks(profile_name(0)) * kProfiles);
}
BENCHMARK(BM_SchedulerPass);

void BM_SchedulerPassStartingTasks(benchmark::State& bench) {
  auto clock = std::make_shared<FakeClock>();
  Scheduler s(clock);
  s.queue_all();
  s.automation.run_pass();  // queues the 200 requests and starts the first 20
  for (auto _ : bench) {
    bench.PauseTiming();
    s.end_all();
    s.state.queues.automation_web_queue.drain();
    for (int p = 0; p < kProfiles; ++p) s.state.queues.automation_task_queue.put(link(p, 0));
    s.state.queues.diagnostics_queue.drain();
    s.state.queues.gui_queue.drain();
    bench.ResumeTiming();
    s.automation.run_pass();
  }
}
BENCHMARK(BM_SchedulerPassStartingTasks);

void BM_BetToCheck(benchmark::State& bench) {
  Scheduler s(default_clock_ptr());
  s.state.concurrency = false;
  s.state.automation_profiles.reconcile({"all"});
  s.state.bookmakers.selected_bookmakers.with([](auto& selected) {
    selected[profile_name(0)] = core::SelectedBookmaker{1000, "", 1000, 1};
  });
  bridge::StatusHandlers status(s.state);
  std::atomic<bool> stop{false};
  std::thread scheduler([&] { s.automation.run([&] { return stop.load(); }); });
  const json poll = {{"method", "check"}, {"instance", "bench"}, {"version", "1.2.9"}};
  std::vector<double> latencies;
  int n = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string bet_identifier = "bet-" + std::to_string(n++);
    s.state.current_races.with([&](auto& races) {
      core::BetRecord bet;
      bet.bet_type = "WIN";
      races.at(kRace).bets[bet_identifier] = bet;
    });
    s.state.queues.gui_queue.drain();
    s.state.queues.diagnostics_queue.drain();
    s.state.queues.bet_tracker_queue.drain();
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    s.state.queues.automation_task_queue.put({{"method", "start_bet"},
                                              {"race_name", kRace},
                                              {"runner_name", "Fast Horse"},
                                              {"bookmaker_name", profile_name(0)},
                                              {"bet_type", "WIN"},
                                              {"isAuto", true},
                                              {"isTraining", false},
                                              {"bet_identifier", bet_identifier}});
    json command;
    do {
      command = status.check(poll, s.state.queues);
    } while (command.value("method", "") != "automation_task_start" ||
             command["task"]["source"]["method"] != "start_bet");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    latencies.push_back(seconds);
    bench.SetIterationTime(seconds);
    bench.PauseTiming();
    s.state.queues.automation_response_queue.put(
        {{"msg", "end_task"}, {"task_id", command["task"]["task_id"]}, {"status", 1}});
    while (s.state.automation_profiles.current_task("all")) std::this_thread::sleep_for(100us);
    bench.ResumeTiming();
  }
  stop = true;
  scheduler.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    bench.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000;
    bench.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] * 1000;
  }
}
BENCHMARK(BM_BetToCheck)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::automation

BENCHMARK_MAIN();
