/*
 * Checks the click type and stake text helpers, then drives a real ClickManager with replaceable
 * callbacks in place of real clicks. send() plays the extension on its own thread, start() runs
 * the manager thread, and a fake clock decides expiry while the threads themselves run in real
 * time. The ordering tests hold a click open with a promise, queue others behind it and then
 * release it, so the outcome does not hang on how fast a click runs.
 */
#include "windows/click_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "windows/click_execution.h"
#include "windows/click_validation.h"

namespace orvanta::windows {
namespace {

using nlohmann::json;

TEST(ClickTypes, NamesAndBlockingTypes) {
  EXPECT_EQ(normalised_click_type("click_stake"), "stake");
  EXPECT_EQ(normalised_click_type("stake"), "stake");
  EXPECT_EQ(normalised_click_type("click_runner_odds"), "runner_odds");
  EXPECT_EQ(normalised_click_type("runner_odds"), "runner_odds");
  for (const char* type :
       {"username", "click_username", "Click_Autofill_Email", "blocking_login"}) {
    EXPECT_TRUE(ClickManager::is_blocking(type)) << type;
  }
  // "usernames" is here because "username" has to match as a whole name, while "autofill" and
  // "blocking" match anywhere in the type.
  for (const char* type : {"stake", "click_submit", "usernames", "unknown"}) {
    EXPECT_FALSE(ClickManager::is_blocking(type)) << type;
  }
}

// The choice between the two forms is made on the stake before rounding: 2.999 is below 3 and
// gives "3.0", while 3 itself gives "3".
TEST(StakeText, SmallStakesKeepTwoPlacesLargeOnesTheirWholePart) {
  const std::pair<double, const char*> cases[] = {
      {2, "2.0"},   {2.5, "2.5"},    {1.234, "1.23"}, {2.999, "3.0"},
      {0.1, "0.1"}, {2.675, "2.67"},  // 2.675 is stored just below the half
      {3, "3"},     {7.8, "7"},      {150, "150"},    {1234.99, "1234"}};
  for (const auto& [stake, text] : cases) EXPECT_EQ(stake_text(stake), text) << stake;
}

class ClickManagerTest : public ::testing::Test {
 protected:
  ~ClickManagerTest() override {
    // Set before the join, as run() returns only once stop holds. Doing this in the destructor
    // also covers a test that leaves early on a failed ASSERT.
    stop = true;
    if (manager_thread.joinable()) manager_thread.join();
  }

  // Separate from construction so that a test can let a job age in the queue before anything takes
  // it.
  void start() {
    manager_thread = std::thread([this] { manager.run([this] { return stop.load(); }); });
  }

  std::future<json> send(json message) {
    // click() blocks until the reply arrives, so it needs a thread of its own. The message is
    // copied because that thread can outlive this call.
    return std::async(std::launch::async, [this, message] { return manager.click(message); });
  }

  // Waits in real time, as the fake clock does not show when the sending thread has reached the
  // queue.
  void wait_queued(size_t n) {
    for (int i = 0; i < 5000 && manager.queued_jobs() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(manager.queued_jobs(), n);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex log_mutex;
  std::vector<std::string> log;  // guarded by log_mutex
  std::function<json(const json&)> execute = [this](const json& m) {
    std::lock_guard lock(log_mutex);
    log.push_back(m.value("click_type", ""));
    return json{{"msg", "clicked"}};
  };
  std::function<void(const json&)> early_check = [](const json& m) {
    if (m.value("refuse", false)) throw ClickValidationError("Click task_id is missing");
  };
  // The lambdas look up execute and early_check at each call, so a test can replace either after
  // the manager is built.
  ClickManager manager{*clock, [this](const json& m) { return execute(m); },
                       [this](const json& m) { early_check(m); }};
  std::atomic<bool> stop{false};
  std::thread manager_thread;
};

TEST_F(ClickManagerTest, JobThatWaitedTooLongIsExpiredWithoutRunning) {
  auto reply = send({{"click_type", "stake"}});
  wait_queued(1);
  // queued_at is taken before the job enters the queue, so after wait_queued() it is fixed and the
  // advance counts in full: 5.1 s is over the 5 s limit.
  clock->advance(std::chrono::milliseconds(5100));
  start();
  EXPECT_EQ(reply.get(), (json{{"msg", "click expired"}}));
  EXPECT_TRUE(log.empty());
}

TEST_F(ClickManagerTest, RefusedEarlyCheckAndFailuresHaveTheirReplies) {
  start();
  EXPECT_EQ(send({{"refuse", true}}).get(), (json{{"msg", "invalid details"}}));
  // Replaced while no job is running: the refused click above never reached the queue.
  execute = [](const json&) -> json { throw std::runtime_error("boom"); };
  EXPECT_EQ(send({{"click_type", "stake"}}).get(), (json{{"msg", "click failed"}}));
}

TEST_F(ClickManagerTest, BlockingClickWaitsForRunningOrdinaryClicks) {
  std::promise<void> release;
  // Shared, because three workers wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ordinary_started{0};
  execute = [&](const json& m) {
    std::string type = m.value("click_type", "");
    if (type == "odds") {
      ++ordinary_started;
      released.wait();
    }
    std::lock_guard lock(log_mutex);
    log.push_back(type);
    return json{{"msg", "clicked" + type}};
  };
  start();
  std::vector<std::future<json>> ordinary;
  for (int i = 0; i < 3; ++i) ordinary.push_back(send({{"click_type", "odds"}}));
  for (int i = 0; i < 5000 && ordinary_started < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ordinary_started, 3);
  auto blocking = send({{"click_type", "click_autofill"}});
  // Gives the blocking click time to reach the queue first, so that the submit is behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto behind = send({{"click_type", "submit"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(log_mutex);
    EXPECT_TRUE(log.empty());  // the blocking click holds the queue and waits
  }
  release.set_value();
  EXPECT_EQ(blocking.get(), (json{{"msg", "clickedclick_autofill"}}));
  EXPECT_EQ(behind.get(), (json{{"msg", "clickedsubmit"}}));
  for (auto& f : ordinary) f.get();
  std::lock_guard lock(log_mutex);
  ASSERT_EQ(log.size(), 5u);
  // The three odds clicks fill places 0 to 2, so the blocking click must be fourth and the submit
  // last.
  EXPECT_EQ(log[3], "click_autofill");
  EXPECT_EQ(log[4], "submit");
}

TEST_F(ClickManagerTest, ClicksQueuedBehindABlockingClickExpire) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking_running{false};
  execute = [&](const json& m) {
    if (m.value("click_type", "") == "username") {
      blocking_running = true;
      released.wait();
    }
    return json{{"msg", "clicked"}};
  };
  start();
  auto blocking = send({{"click_type", "username"}});
  for (int i = 0; i < 5000 && !blocking_running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto behind = send({{"click_type", "stake"}});
  // The username click has already left the queue, so the one job counted is the stake click.
  wait_queued(1);
  // The username click passed its expiry checks before it began, so the 6 s count against the
  // stake click alone.
  clock->advance(std::chrono::seconds(6));
  release.set_value();
  EXPECT_EQ(blocking.get(), (json{{"msg", "clicked"}}));
  EXPECT_EQ(behind.get(), (json{{"msg", "click expired"}}));
}

}  // namespace
}  // namespace orvanta::windows
