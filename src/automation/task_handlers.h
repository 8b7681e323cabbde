// TaskHandlers: the six kinds of automation task and what each sends to the browser extension.
//
// switch_tab and race_off only send a command; link_race, link_homepage, page_action and start_bet
// start a task on the profile that serves the bookmaker, make sure its Chrome window is ready and
// send automation_task_start with the task's source and an action. start_bet sizes the stake,
// stamps the bet in the race record (a bet stamped already is not started again), opens its bet
// tracker row and, once the row is committed, sends the bet; while new bets are held
// (core::NewBetGate) it drops the bet record instead and starts nothing.
//
// Called only by the scheduler, on its thread; a handler throws with the reason when it fails.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "automation/task_starter.h"
#include "core/shared_state.h"

namespace orvanta::automation {

struct TaskHandlerDeps {
  core::SharedState& state;
  TaskStarter& starter;
  // Returns once the profile's Chrome window is ready; throws otherwise. Empty: always ready.
  std::function<void(const std::string& profile)> ensure_bookmaker_chrome;
  // The user's background_operation setting.
  std::function<bool()> background_operation;
  // Plays the bet attempt chime; returns when it has played. Empty: silence.
  std::function<void()> play_sound;
  // Waits until the bet tracker has committed the bet's row; false when it did not in time.
  // Empty: no wait.
  std::function<bool(const std::string& bet_identifier)> wait_bet_recorded;
};

class TaskHandlers {
 public:
  using Handler = std::function<void(const nlohmann::json& request)>;

  explicit TaskHandlers(TaskHandlerDeps deps);

  // The handler for `method`, nullptr when there is none.
  const Handler* find(const std::string& method) const;

  void switch_tab(const nlohmann::json& request);
  void link_race(const nlohmann::json& request);
  void link_homepage(const nlohmann::json& request);
  void race_off(const nlohmann::json& request);
  void page_action(const nlohmann::json& request);
  void start_bet(const nlohmann::json& request);

 private:
  void ensure_chrome(const std::string& bookmaker);

  TaskHandlerDeps deps_;
  std::map<std::string, Handler> table_;
};

// A runner name without its trap or cloth prefix: a name holding ". " becomes the text between
// its first ". " and the next one (or the end): "1. Swift Lad" -> "Swift Lad".
std::string runner_without_prefix(const std::string& name);

// The runners of every sportsbook market of the race: {market: [runner name, ...]}.
nlohmann::json link_runners(const core::RaceRecord& race);

// A stake as text: a whole stake of 3 or more has no decimals ("23"), a smaller one keeps its
// shortest decimal form ("2.0", "0.35").
std::string stake_text(double stake);
// The stake as a JSON number of the same form (an integer for a whole stake of 3 or more).
nlohmann::json stake_json(double stake);

}  // namespace orvanta::automation
