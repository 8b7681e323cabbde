// The Orvanta extension in real headless Chromium against the sandbox's bookmaker site
// (BookmakerExtensionRig): it opens a race, reads its odds, logs in and places bets through the
// clicks the stand-in program delivers, and places nothing when the odds have gone or the program
// cancels the bet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bookmaker_extension_rig.h"
#include "diagnostics/task_outcome.h"

namespace orvanta {
namespace {

using nlohmann::json;
using BookmakerExtension = e2e::BookmakerExtensionRig;
using e2e::SiteRace;

TEST_F(BookmakerExtension, OpensTheRaceReadsItsOddsLogsInAndPlacesBetsThroughDeliveredClicks) {
  command({{"method", "create_bookmaker_window"}, {"bookmaker", "all"}, {"ref_id", "0123abcd"}});
  auto window = wait_message("bookmaker_window_created", [](const json&) { return true; });
  ASSERT_TRUE(window) << diagnostics();
  EXPECT_EQ(window->value("ref_id", ""), "0123abcd");
  EXPECT_EQ(window->value("success", false), true) << *window;
  EXPECT_NE(window->value("title", "").find("0123abcd"), std::string::npos);

  const SiteRace race = pick_race();
  const json linked = open_race_logged_in(race);
  ASSERT_EQ(linked.value("status", -1), 1) << linked;
  // The fresh profile was not logged in when the page opened.
  EXPECT_EQ(linked["after_complete"]["login_status"], false);
  EXPECT_TRUE(wait_message("automation_response", [](const json& m) {
    return m.value("task_id", "") == "link1" &&
           m.value("source", json::object()).value("method", "") == "link_race";
  }));
  EXPECT_EQ(click_types("login1"), std::vector<std::string>{"login_submit"});

  // The page's prices, under the program's race name and the exchange's runner names.
  auto odds = wait_message("bookmaker_odds", [&](const json& m) {
    return m.value("race_name", "") == race.name &&
           m.value("odds", json::object()).contains("EACH_WAY");
  });
  ASSERT_TRUE(odds) << diagnostics();
  EXPECT_EQ(odds->value("bookmaker", ""), "Sandbox Bet");
  bool seen = false;
  for (const json& runner : (*odds)["odds"]["EACH_WAY"]) {
    ASSERT_EQ(runner.size(), 4u) << runner;
    if (runner[0] != race.runner) continue;
    seen = true;
    EXPECT_GT(runner[1].get<double>(), 1.0);
    EXPECT_TRUE(runner[2] == 2 || runner[2] == 3 || runner[2] == 4) << runner;
    EXPECT_TRUE(runner[3] == 4 || runner[3] == 5) << runner;
  }
  EXPECT_TRUE(seen) << race.runner << " in " << *odds;
  EXPECT_TRUE(wait_message("login_status", [&](const json& m) {
    const json statuses = m.value("statuses", json::array());
    return !statuses.empty() && statuses[0].value("status", -1) == 1;
  })) << diagnostics();

  // An each-way bet, then a win bet of less than 3 (typed "2.0").
  const json each_way = bet_action(race, "EACH_WAY", 3, 1.01);
  command({{"method", "automation_task_start"},
           {"task",
            {{"task_id", "bet1"}, {"source", source(race, "start_bet")}, {"action", each_way}}}});
  auto first = task_end("bet1");
  ASSERT_TRUE(first) << diagnostics();
  EXPECT_EQ(first->value("status", -1), 1) << *first;
  EXPECT_EQ(first->at("after_complete").value("body", ""), "bet_submitted") << *first;
  EXPECT_EQ(first->at("after_complete")["bet_info"], each_way);
  EXPECT_EQ(click_types("bet1"),
            (std::vector<std::string>{"runner_odds", "each_way", "stake", "submit"}));
  for (const json& click : messages("click")) {
    if (click.value("task_id", "") != "bet1") continue;
    EXPECT_EQ(click["source"], source(race, "start_bet"));
    EXPECT_EQ(click["bet_info"], each_way);
    EXPECT_NE(click.value("page_title", "").find("Sandbox Bet"), std::string::npos);
    EXPECT_LT(click["x"].get<double>(), click["window_inner_width"].get<double>());
    EXPECT_LT(click["y"].get<double>(), click["window_inner_height"].get<double>());
    EXPECT_EQ(click["zoom"], 1);
  }

  const json win = bet_action(race, "WIN", 2, 1.01);
  command(
      {{"method", "automation_task_start"},
       {"task", {{"task_id", "bet2"}, {"source", source(race, "start_bet")}, {"action", win}}}});
  auto second = task_end("bet2");
  ASSERT_TRUE(second) << diagnostics();
  EXPECT_EQ(second->at("after_complete").value("body", ""), "bet_submitted") << *second;

  const json bets = site_bets();
  ASSERT_EQ(bets.size(), 2u) << bets;
  EXPECT_EQ(bets[0]["runner"], race.runner);
  EXPECT_EQ(bets[0]["each_way"], true);
  EXPECT_EQ(bets[0]["stake"], 3.0);
  EXPECT_EQ(bets[1]["each_way"], false);
  EXPECT_EQ(bets[1]["stake"], 2.0);
  // Each task's log lines reached the program.
  EXPECT_FALSE(messages("background_logs").empty());

  // race_off closes the race's page: its prices stop.
  command({{"method", "race_off"}, {"race_name", race.name}});
  ASSERT_TRUE(e2e::wait_for([&] {
    json targets =
        devtools_->send("Target.getTargets", json::object(), "", std::chrono::seconds(5));
    for (const json& info : targets["targetInfos"]) {
      if (info.value("url", "").find("/race/" + race.id) != std::string::npos) return false;
    }
    return true;
  }));
}

TEST_F(BookmakerExtension, PlacesNothingWhenTheOddsHaveGoneOrTheProgramCancelsTheBet) {
  const SiteRace race = pick_race();
  ASSERT_EQ(open_race_logged_in(race).value("status", -1), 1);

  // The slip offers less than the bet was found at: no stake, no submit.
  command({{"method", "automation_task_start"},
           {"task",
            {{"task_id", "dear"},
             {"source", source(race, "start_bet")},
             {"action", bet_action(race, "WIN", 5, 999)}}}});
  auto dear = task_end("dear");
  ASSERT_TRUE(dear) << diagnostics();
  EXPECT_EQ(dear->value("status", -1), 0);
  EXPECT_EQ(dear->at("after_complete").value("body", ""), "error_odds_changed") << *dear;
  EXPECT_EQ(click_types("dear"), std::vector<std::string>{"runner_odds"});

  // The program finds the value gone when the stake is clicked.
  {
    std::lock_guard lock(mutex_);
    click_replies_["stake"] = "cancel_bet";
  }
  command({{"method", "automation_task_start"},
           {"task",
            {{"task_id", "gone"},
             {"source", source(race, "start_bet")},
             {"action", bet_action(race, "WIN", 5, 1.01)}}}});
  auto gone = task_end("gone");
  ASSERT_TRUE(gone) << diagnostics();
  EXPECT_EQ(gone->at("after_complete").value("body", ""), "error_bet_cancelled") << *gone;
  EXPECT_EQ(click_types("gone"), (std::vector<std::string>{"runner_odds", "stake"}));

  // A runner the page does not have.
  SiteRace missing = race;
  missing.runner = "No Such Horse";
  command({{"method", "automation_task_start"},
           {"task",
            {{"task_id", "missing"},
             {"source", source(race, "start_bet")},
             {"action", bet_action(missing, "WIN", 5, 1.01)}}}});
  auto not_there = task_end("missing");
  ASSERT_TRUE(not_there) << diagnostics();
  EXPECT_EQ(not_there->at("after_complete").value("body", ""), "error_runner_not_found");

  // The task history keeps a category: the missing runner has one (the program's terminal code
  // rides beside the verdict), changed odds have none.
  auto category = [](const json& end) {
    json task = {{"task_id", "0123456789abcdef0123456789abcdef"},
                 {"source", {{"method", "start_bet"}, {"bookmaker", "Sandbox Bet"}}},
                 {"history_started_at", "2026-12-01T12:00:00+00:00"}};
    return diagnostics::normalize(task, end.value("status", json()),
                                  diagnostics::terminal_reason(end), "1.3.0", 1.0)
        .value("failure_category", "");
  };
  EXPECT_EQ(category(*not_there), "element_not_found") << *not_there;
  EXPECT_EQ(category(*dear), "unknown") << *dear;
  EXPECT_EQ(category(*gone), "unknown") << *gone;

  EXPECT_TRUE(site_bets().empty());
}

}  // namespace
}  // namespace orvanta
