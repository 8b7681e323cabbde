// Closing under concurrent requests, as the program can meet them: a signal, the window's close
// (twice: its question and the window gone), the stop button and start-up's own stop after its
// GUI ended, all let go at once over running constant and automation workers. Built with
// ThreadSanitizer (ORVANTA_SANITIZE_THREAD) this is the data-race check of the closing path's
// joins; under the other sanitizers it checks that the close runs once and joins each worker once.
//
// Time-outs come from the fake clock (the forced exit never fires on its own); real time only
// passes while the threads interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"

namespace orvanta::core {
namespace {

class Counts {
 public:
  void add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++counts_[key];
  }
  int operator[](const std::string& key) {
    std::lock_guard lock(mutex_);
    return counts_[key];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

WorkerSpec worker(const std::string& key, Counts& counts) {
  return WorkerSpec{key, [key, &counts](StopPredicate stop) {
                      while (!stop()) std::this_thread::yield();
                      counts.add("end " + key);
                    }};
}

TEST(AppCloseStressTest, ConcurrentClosesCloseOnceAndJoinEachWorkerOnce) {
  const std::vector<std::string> constant = {"account_refresh", "gui", "tracker"};
  const std::vector<std::string> automation = {"race_manager", "links"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto clock = std::make_shared<FakeClock>();
    clock->set_auto_advance(false);
    SharedState state(ServiceConfig{}, platform::Paths{}, clock);
    Counts counts;
    AppHooks hooks;
    hooks.exit_process = [&counts](int) { counts.add("exit"); };
    hooks.close_all = [&counts] { counts.add("close_all"); };
    hooks.race_count = [] { return size_t{1}; };
    {
      App app(state, hooks);
      for (const auto& key : constant) app.add_constant_worker(worker(key, counts));
      for (const auto& key : automation) app.add_automation_worker(worker(key, counts));
      app.threads_start_constant();
      ASSERT_TRUE(app.app_start());

      const std::vector<std::function<void()>> requests = {
          [&] { app.request_close(); }, [&] { app.app_close(); }, [&] { app.app_close(); },
          [&] { app.app_stop(); }, [&] { app.threads_stop_all(); }};
      std::latch go(static_cast<std::ptrdiff_t>(requests.size()));
      std::vector<std::thread> threads;
      for (size_t i = 0; i < requests.size(); ++i) {
        // Each round lets them go in another order.
        const auto& request = requests[(i + static_cast<size_t>(round)) % requests.size()];
        threads.emplace_back([&go, &request] {
          go.arrive_and_wait();
          request();
        });
      }
      for (auto& thread : threads) thread.join();

      ASSERT_TRUE(clock->wait_for_sleepers(1));  // the forced-exit timer, once
      clock->advance(std::chrono::seconds(10));
      app.join_forced_exit_timer();
    }  // the signal's close thread is joined here
    EXPECT_EQ(counts["exit"], 1);
    EXPECT_EQ(counts["close_all"], 2);  // the close's and its exit's
    for (const auto& key : constant) EXPECT_EQ(counts["end " + key], 1) << key;
    for (const auto& key : automation) EXPECT_EQ(counts["end " + key], 1) << key;
  }
}

}  // namespace
}  // namespace orvanta::core
