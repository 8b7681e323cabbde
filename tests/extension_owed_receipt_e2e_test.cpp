// A bet whose submit click the extension made is reported to the program whatever happens to its
// task after the click: the real extension in headless Chromium against the sandbox's bookmaker
// site (BookmakerExtensionRig), with the stand-in program holding the submit click's answer back
// while it either times the task out (automation_task_timeout) or stops the extension's service
// worker. The bet stands at the site once, and the program is told "bet_submitted" for it, once,
// after the time-out or by the restarted worker from the receipt it owed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bookmaker_extension_rig.h"

namespace orvanta {
namespace {

using e2e::SiteRace;
using nlohmann::json;

class OwedReceiptExtension : public e2e::BookmakerExtensionRig {
 protected:
  // Starts a win bet of 2 on the race's runner as task `task_id`; `at_submit` runs once the
  // submit click is delivered, before the extension hears its answer.
  void start_bet(const SiteRace& race, const std::string& task_id,
                 std::function<void()> at_submit) {
    {
      std::lock_guard lock(mutex_);
      before_click_answer_ = [this, task_id, at_submit = std::move(at_submit)](const json& click) {
        if (click.value("task_id", "") != task_id || click.value("click_type", "") != "submit") {
          return;
        }
        at_submit();
      };
    }
    command({{"method", "automation_task_start"},
             {"task",
              {{"task_id", task_id},
               {"source", source(race, "start_bet")},
               {"action", bet_action(race, "WIN", 2, 1.01)}}}});
  }

  int checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }

  // The extension has asked for commands `n` more times (it took what was queued and came back).
  bool polled(int n) {
    const int from = checks();
    return e2e::wait_for([&] { return checks() >= from + n; });
  }

  std::vector<json> ends(const std::string& task_id) {
    std::vector<json> found;
    for (const json& end : messages("automation_end")) {
      if (end.value("task_id", "") == task_id) found.push_back(end);
    }
    return found;
  }

  // The task's one report: "bet_submitted", and nothing else for it a while later. A stopped
  // worker is started again by its alarm, within 30 s.
  void expect_reported_once(const std::string& task_id) {
    std::optional<json> end;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!end && std::chrono::steady_clock::now() < deadline) {
      if (auto found = ends(task_id); !found.empty()) end = found.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(end) << diagnostics();
    EXPECT_EQ(end->value("status", -1), 1) << *end;
    EXPECT_EQ(end->at("after_complete").value("body", ""), "bet_submitted") << *end;
    // Owed receipts are settled every 2 s: a second report would come within a few polls.
    ASSERT_TRUE(polled(6));
    EXPECT_EQ(ends(task_id).size(), 1u) << json(ends(task_id));
    const json bets = site_bets();
    ASSERT_EQ(bets.size(), 1u) << bets;
    EXPECT_EQ(bets[0]["stake"], 2.0);
  }

  // Stops the extension's service worker, as the browser does to an idle one.
  void stop_service_worker() {
    json targets =
        devtools_->send("Target.getTargets", json::object(), "", std::chrono::seconds(5));
    for (const json& info : targets.value("targetInfos", json::array())) {
      if (info.value("type", "") != "service_worker") continue;
      if (info.value("url", "").rfind("chrome-extension://", 0) != 0) continue;
      devtools_->send("Target.closeTarget", {{"targetId", info["targetId"]}}, "",
                      std::chrono::seconds(5));
      stopped_workers_ += 1;
    }
  }

  std::atomic<int> stopped_workers_{0};
};

TEST_F(OwedReceiptExtension, ABetTimedOutAfterItsSubmitClickStillReportsItsReceipt) {
  const SiteRace race = pick_race();
  ASSERT_EQ(open_race_logged_in(race).value("status", -1), 1);

  // The program gives up on the task while its submit click is on the way: the extension takes
  // the time-out before the click's answer, then reads the receipt and reports it.
  std::atomic<bool> timed_out{false};
  start_bet(race, "late", [&] {
    command({{"method", "automation_task_timeout"},
             {"task_id", "late"},
             {"reason", "error_timeout_no_response"}});
    timed_out = polled(2);
  });
  expect_reported_once("late");
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(wait_message("background_logs", [](const json& m) {
    return m.dump().find("Stopped by the program") != std::string::npos;
  })) << "the extension took the time-out";
}

TEST_F(OwedReceiptExtension, AServiceWorkerStoppedMidBetReportsItsReceiptOnceRestarted) {
  const SiteRace race = pick_race();
  ASSERT_EQ(open_race_logged_in(race).value("status", -1), 1);

  // The worker running the task is gone before the click's answer reaches it; the one started
  // next finds the receipt owed in its storage and reports what the page shows.
  start_bet(race, "lost", [&] { stop_service_worker(); });
  expect_reported_once("lost");
  EXPECT_EQ(stopped_workers_.load(), 1);
}

}  // namespace
}  // namespace orvanta
