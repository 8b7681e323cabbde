/*
 * Runs single clicks through ClickExecution against a fake desktop and clock, then compares the
 * reply, the recorded desktop events and the state left behind. The fixture's profile, window,
 * display and current task agree with what message() builds, so an unchanged message passes
 * validation. The tests after the first spoil one thing, such as the bet's value, the window title
 * or the window height, and check whether the click is cancelled, refused by an exception or
 * answered as failed.
 */
#include "windows/click_execution.h"

#include <gtest/gtest.h>

#include "windows/windows_test_support.h"

namespace orvanta::windows {
namespace {

using nlohmann::json;
using testing::WindowsFixture;

// Must equal the current task's source as JSON; validation refuses further keys other than
// "refresh".
const json kSource = {
    {"method", "start_bet"}, {"bookmaker", "bet365"}, {"race_name", "14:30 Ascot"}};

// Profile "bet365" runs bet task "t1" for Frankel in 14:30 Ascot, worth 4 % now, stake 2.
class ClickExecutionTest : public ::testing::Test, public WindowsFixture {
 protected:
  // Concurrency makes validation look the profile up by bookmaker and demand that display_id names
  // an active virtual display. The body runs after the member initialisers, so window keeps the id
  // stored here and not its default 0.
  ClickExecutionTest() {
    state.concurrency = true;
    profiles.create("bet365");
    window = add_chrome("Ascot", testing::kVirtualMonitor);
    profiles.update("bet365", [&](core::AutomationProfile& p) {
      p.chrome_hwnd = window;
      p.display_id = "ORVANTA-VIRTUAL-1";
    });
    set_task("bet365", kSource, "t1");
    state.current_races.with([](auto& races) {
      core::RaceRecord& race = races["14:30 Ascot"];
      race.results["WIN"]["Frankel"]["bet365"].value = 4.0;
      race.bets["bet-1"].stake = 2;
    });
  }

  // An inner height of 940 in an outer height of 1080 puts the page 140 below the window's top,
  // which the expected positions rely on.
  json message(const std::string& type, bool is_auto = true) {
    return {{"source", kSource},
            {"task_id", "t1"},
            {"click_type", type},
            {"bet_info",
             {{"isAuto", is_auto},
              {"bet_type", "WIN"},
              {"runner_name", "Frankel"},
              {"bet_identifier", "bet-1"}}},
            {"page_title", "Ascot"},
            {"x", 100},
            {"y", 50},
            {"recorder_offset_x", 10},
            {"zoom", 1},
            {"window_outer_width", 1920},
            {"window_outer_height", 1080},
            {"window_inner_width", 1920},
            {"window_inner_height", 940}};
  }

  void set_value(double value) {
    state.current_races.with([&](auto& races) {
      races["14:30 Ascot"].results["WIN"]["Frankel"]["bet365"].value = value;
    });
  }

  std::string id() const { return std::to_string(window); }

  core::Queue overlay;
  InputBlocking blocking{*desktop, overlay, *clock, true};
  // Built from a reference to blocking, so it has to be declared after it.
  ClickExecution execution{ctx, blocking};
  platform::WindowId window = 0;
};

TEST_F(ClickExecutionTest, StakeClickForBet365ClearsThenTypesEachCharacter) {
  json reply = execution.execute_click(message("click_stake"));
  EXPECT_EQ(reply["msg"], "clickedstake");
  // Page y 50 plus the 140 above the page gives 190, and page x 100 in a window starting at 1920
  // gives 2020. recorder_x is 100 less the recorder offset of 10.
  EXPECT_EQ(reply["actual_click"], (json{{"screen_x", 2020},
                                         {"screen_y", 190},
                                         {"page_x", 100},
                                         {"page_y", 50},
                                         {"recorder_x", 90.0},
                                         {"recorder_y", 50.0},
                                         {"intended_page_x", nullptr},
                                         {"intended_page_y", nullptr}}));
  auto events = desktop->events();
  // Three mouse events, then 17 clearing keys from End at index 3 to Backspace at index 19, then
  // one character event for each part of "2.0".
  ASSERT_EQ(events.size(), 3u + 17u + 3u);
  EXPECT_EQ(events[2], "button " + id() + " 100,190 up");
  EXPECT_EQ(events[3], "key " + id() + " End");
  EXPECT_EQ(events[19], "key " + id() + " Backspace");
  EXPECT_EQ(events[20], "char " + id() + " 2");
  EXPECT_EQ(events[21], "char " + id() + " .");
  EXPECT_EQ(events[22], "char " + id() + " 0");
  EXPECT_EQ(profiles.get("bet365")->last_click->x, 2020);
}

TEST_F(ClickExecutionTest, ValueCheckCancelsOnlyAutomaticBetsAfterTheOddsClick) {
  set_value(0);
  EXPECT_EQ(execution.execute_click(message("click_stake")), (json{{"msg", "cancel_bet"}}));
  // The cancel is decided before delivery, so nothing may have reached the window.
  EXPECT_TRUE(desktop->events().empty());
  // The odds click itself is not checked again, and a manual bet never is.
  EXPECT_EQ(execution.execute_click(message("runner_odds"))["msg"], "clickedrunner_odds");
  EXPECT_EQ(execution.execute_click(message("submit", false))["msg"], "clickedsubmit");
  // A runner the analysis no longer knows cancels as well.
  state.current_races.with([](auto& races) { races["14:30 Ascot"].results.clear(); });
  EXPECT_EQ(execution.execute_click(message("odds")), (json{{"msg", "cancel_bet"}}));
}

TEST_F(ClickExecutionTest, ResultWithoutItsValueFailsTheClick) {
  state.current_races.with(
      [](auto& races) { races["14:30 Ascot"].results["WIN"]["Frankel"]["bet365"].value.reset(); });
  // A runner still listed but without a value is an error, unlike a runner that is gone, which
  // gives "cancel_bet".
  EXPECT_THROW(execution.execute_click(message("submit")), std::runtime_error);
  EXPECT_TRUE(desktop->events().empty());
}

TEST_F(ClickExecutionTest, KeyboardLeaseFromOddsClickUntilASecondAfterSubmit) {
  clock->set_auto_advance(true);
  execution.execute_click(message("runner_odds"));
  EXPECT_TRUE(blocking.holds_lease("t1"));
  // A failed submit keeps the lease.
  desktop->update_window(window, [](platform::FakeWindow& w) { w.title = "Login - Chromium"; });
  // The window title no longer contains "Ascot", so validation throws before the submit is
  // delivered.
  EXPECT_THROW(execution.execute_click(message("submit")), ClickValidationError);
  EXPECT_TRUE(blocking.holds_lease("t1"));
  desktop->update_window(window, [](platform::FakeWindow& w) { w.title = "Ascot - Chromium"; });
  EXPECT_EQ(execution.execute_click(message("submit"))["msg"], "clickedsubmit");
  // The lease may outlast the submit's reply, so the test polls in real time for up to 2000
  // rounds.
  for (int i = 0; i < 2000 && blocking.holds_lease("t1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(blocking.holds_lease("t1"));
}

TEST_F(ClickExecutionTest, BlockingClickEndsWithPointerHomeAndInputBack) {
  desktop->set_cursor_position({2500, 500});
  json msg = message("username");
  msg["bet_info"] = json::object();
  msg["x"] = 5000;  // outside the viewport: the delivery fails
  EXPECT_THROW(execution.execute_click(msg), ClickValidationError);  // refused before blocking
  msg["x"] = 100;
  // A window shorter than the page says: accepted, but its page area disagrees with the page's
  // size, so the delivery fails inside the block.
  desktop->update_window(window, [](platform::FakeWindow& w) { w.rect.bottom = 600; });
  // A bottom edge of 600 still includes y 190, so validation passes and the failure comes back as
  // a reply, not as an exception.
  EXPECT_EQ(execution.execute_click(msg)["msg"], "click failed");
  // Column 1919 is the last one before the window's left edge at 1920; the row is kept.
  EXPECT_EQ(desktop->cursor_position(), (platform::Point{1919, 500}));
  EXPECT_FALSE(blocking.mouse_blocked());
  EXPECT_FALSE(blocking.keyboard_blocked());
}

}  // namespace
}  // namespace orvanta::windows
