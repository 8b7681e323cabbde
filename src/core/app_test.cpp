/*
 * Runs App with real worker threads, while a fake clock controls the ten-second exit timer.
 * Workers and the close_all hook write to a shared journal, which the tests use both to wait for
 * threads and to check what happened. The exit hook only records its code and returns, so the code
 * after it runs too, and both exit paths can be observed in one process.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orvanta::core {
namespace {

// Records the order in which workers start and end.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits (bounded) until `count` entries are recorded; a hand-over between threads, not a timing.
  bool wait_for(size_t count) {
    // Returns at once when enough entries already exist, and false after ten seconds, so a stuck
    // worker fails the test rather than hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entries_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A worker that polls its stop predicate, as every worker does.
WorkerSpec polling_worker(const std::string& key, Journal& journal, bool joined = true) {
  // The worker holds the journal by reference, so a test using an unjoined one must see its "end"
  // entry before the fixture is destroyed.
  return WorkerSpec{key,
                    [key, &journal](StopPredicate stop) {
                      journal.add("start " + key);
                      while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      journal.add("end " + key);
                    },
                    joined};
}

class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : clock_(std::make_shared<FakeClock>()), state_(ServiceConfig{}, platform::Paths{}, clock_) {
    hooks_.exit_process = [this](int code) {
      std::lock_guard lock(exit_mutex_);
      exit_codes_.push_back(code);
    };
    hooks_.close_all = [this] { journal_.add("close_all"); };
  }

  std::vector<int> exit_codes() {
    std::lock_guard lock(exit_mutex_);
    return exit_codes_;
  }

  std::vector<std::string> gui_methods() {
    std::vector<std::string> out;
    // Draining empties the queue, so each call returns only the messages put since the previous
    // one.
    for (auto& item : state_.queues.gui_queue.drain()) out.push_back(item["method"]);
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  SharedState state_;
  AppHooks hooks_;
  Journal journal_;
  std::mutex exit_mutex_;
  std::vector<int> exit_codes_;
};

TEST_F(AppTest, ConstantThreadsStartInOrderAndAnnounceTheMainWindow) {
  hooks_.available_to_bet = [] { return 0.0; };
  App app(state_, hooks_);
  app.add_constant_worker(polling_worker("account_refresh", journal_));
  app.add_constant_worker(polling_worker("messaging", journal_, /*joined=*/false));
  app.add_constant_worker(polling_worker("tracker", journal_));
  app.threads_start_constant();
  EXPECT_EQ(gui_methods(), (std::vector<std::string>{"start_main", "exchange_funds_warning"}));
  // Three "start" entries here; the later wait for six adds the three "end" entries. close_all
  // adds none because this test never closes the app.
  ASSERT_TRUE(journal_.wait_for(3));

  app.threads_stop_all();
  auto entries = journal_.entries();
  // Joined workers have ended; the message server is not waited for.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "end account_refresh"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "end tracker"), entries.end());
  EXPECT_TRUE(app.stop_all_requested());
  // The message server ends on its own; let it before the journal goes away.
  EXPECT_TRUE(journal_.wait_for(6));
}

TEST_F(AppTest, FundsCheckFailureOrBalanceLeavesNoWarning) {
  // The second lambda spells out its double return type because a body that only throws would
  // deduce void, which does not convert to this function type.
  for (auto funds : std::vector<std::function<double()>>{
           [] { return 12.5; }, []() -> double { throw std::runtime_error("exchange down"); }}) {
    hooks_.available_to_bet = funds;
    App app(state_, hooks_);
    app.threads_start_constant();
    EXPECT_EQ(gui_methods(), std::vector<std::string>{"start_main"});
  }
}

TEST_F(AppTest, StartTwiceStartsOnceAndStopJoinsInOrder) {
  std::vector<bool> accepting;
  hooks_.set_scheduler_accepting = [&](bool on) { accepting.push_back(on); };
  hooks_.race_count = [] { return size_t{3}; };
  App app(state_, hooks_);
  for (const char* key : {"race_manager", "links", "lay_request"}) {
    app.add_automation_worker(polling_worker(key, journal_));
  }
  EXPECT_TRUE(app.app_start());
  EXPECT_FALSE(app.app_start());
  EXPECT_TRUE(app.started());
  ASSERT_TRUE(journal_.wait_for(3));

  EXPECT_TRUE(app.app_stop());
  EXPECT_FALSE(app.started());
  // The refused second start left no entry, so it never reached the scheduler hook.
  EXPECT_EQ(accepting, (std::vector<bool>{true, false}));
  auto entries = journal_.entries();
  // Checked without waiting: all three workers are joined by app_stop, so three starts and three
  // ends must already be recorded.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(app.stop_automation_requested());
  // A second stop does nothing.
  EXPECT_TRUE(app.app_stop());
  EXPECT_EQ(accepting.size(), 2u);
}

TEST_F(AppTest, StartRefusedWhenProfilesFailOrNoRaces) {
  std::string shown;
  hooks_.prepare_automation_profiles = [] { throw std::runtime_error("profile locked"); };
  hooks_.show_profile_setup_error = [&](const std::string& text) { shown = text; };
  {
    App app(state_, hooks_);
    EXPECT_FALSE(app.app_start());
    EXPECT_EQ(shown, "profile locked");
    EXPECT_FALSE(app.started());
  }
  // Each App keeps its own copy of the hooks, so this affects only the one built below. With the
  // hook unset, the start goes straight to the race check.
  hooks_.prepare_automation_profiles = nullptr;
  int builds = 0;
  hooks_.race_count = [] { return size_t{0}; };
  // The comma expression counts the call and then yields 0, so the catalogue is still empty after
  // one build and the start is refused.
  hooks_.build_race_catalogue = [&] { return ++builds, size_t{0}; };
  App app(state_, hooks_);
  EXPECT_FALSE(app.app_start());
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(app.started());
}

TEST_F(AppTest, RegularCloseExitsWithoutTheForcedExit) {
  // With automatic advance off, the exit timer stays asleep until the test moves the clock.
  clock_->set_auto_advance(false);
  App app(state_, hooks_);
  app.add_constant_worker(polling_worker("tracker", journal_));
  app.threads_start_constant();
  app.app_close();
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  EXPECT_EQ(journal_.entries().back(), "close_all");  // closed once more by app_exit
  // The timer thread may not have reached its sleep yet; advancing before it does would not count
  // towards its ten seconds.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::seconds(10));  // the timer wakes and finds the exit under way
  app.join_forced_exit_timer();
  // Still a single code: app_exit had set exiting_, so the woken timer returned without calling
  // the hook.
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
}

TEST_F(AppTest, HungCloseIsCutOffAfterTenSeconds) {
  clock_->set_auto_advance(false);
  std::mutex hang;
  // The test thread holds this mutex, so the worker blocks on it and ignores its stop predicate.
  // The worker is joined on stop, which makes threads_stop_all block as well.
  std::unique_lock held(hang);
  App app(state_, hooks_);
  app.add_constant_worker(
      WorkerSpec{"tracker", [&](StopPredicate) { std::lock_guard wait_forever(hang); }});
  app.threads_start_constant();
  // app_close needs its own thread because it will not return until the mutex is released.
  std::thread closer([&] { app.app_close(); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::seconds(9));
  // Nine of the ten seconds have passed, and the blocked join keeps app_close from reaching
  // app_exit, so neither path has exited.
  EXPECT_TRUE(exit_codes().empty());
  clock_->advance(std::chrono::seconds(1));
  app.join_forced_exit_timer();
  // Compared before the unlock, because the released app_close goes on to app_exit and records a
  // second 0.
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  held.unlock();  // let the close finish, as the process would have ended here
  closer.join();
}

}  // namespace
}  // namespace orvanta::core
