// ClickExecution: one `click` message from the browser extension, from its checks to its reply.
//
// A click is validated (the task identity, the window, the position), an automatic bet's value is
// checked again before its odds, stake and submit clicks ("cancel_bet" when it is gone), the click
// is delivered, the stake is typed after a stake-field click (the text and the keys by bookmaker),
// the autofill pop-up is clicked after an autofill click, and a bet task's keyboard lease is taken
// at its odds click and let go one second after its submit. Blocking clicks (user names, autofill)
// block the user's input for their duration and always end with the pointer off the virtual
// monitors and input enabled again.
//
// Replies: "clicked<type>" with `actual_click`, "cancel_bet", "click failed". Thread-safe: each
// call works on its own message; clicks of different profiles run at the same time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "windows/click_validation.h"
#include "windows/input_blocking.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

// The click type's meaning: the part after "click_" when it starts so ("click_stake" is "stake").
std::string normalised_click_type(const std::string& click_type);

// Whether the click type blocks the user's input: in lower case it contains "blocking" or
// "autofill", or is "username" or "click_username".
bool is_blocking_click(const std::string& click_type);

// The stake as typed: below 3 rounded to two places and written shortest with at least one decimal
// (2 -> "2.0", 1.234 -> "1.23", 2.999 -> "3.0"); from 3 on its whole part (7.8 -> "7").
std::string stake_text(double stake);

// A bet click: the source's method is "start_bet" and bet_info is not empty.
bool is_bet_click(const nlohmann::json& message);

class ClickExecution {
 public:
  ClickExecution(WindowsContext ctx, InputBlocking& blocking);

  // Runs one click and returns the reply. Throws on failures that the caller replies as
  // "click failed".
  nlohmann::json execute_click(const nlohmann::json& message);

  // The early check of a bet's odds click, before it is queued: the task identity, and the
  // task's keyboard lease. Throws ClickValidationError when the task does not match.
  void check_before_queueing(const nlohmann::json& message);

 private:
  bool value_gone(const nlohmann::json& message, const std::string& type);
  void type_stake(const nlohmann::json& message, const ValidatedClick& click);

  WindowsContext ctx_;
  InputBlocking& blocking_;
};

}  // namespace orvanta::windows
