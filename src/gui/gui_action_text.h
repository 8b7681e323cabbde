// The dashboard's status line ("action text"): what the automation is doing now.
//
// While the automation runs it names the next race ("Next event: <race>") or says it waits for
// races; an automation task reported by the scheduler (its pause source: race_name, bookmaker,
// method) replaces it with the task's text from the table below, with the words race_name and
// bookmaker replaced by the task's values. Pure functions; thread-safe.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/shared_state.h"

namespace orvanta::gui {

// Automation method -> text (`all_action_text`).
const std::map<std::string, std::string>& all_action_text();

// Replaces, in `text`, the first occurrence of each key of the pause source ("race_name",
// "bookmaker", "method") by that key's value. Values are not searched again, so a race called
// "bookmaker" stays as it is.
std::string fill_action_text(const std::string& text, const nlohmann::json& pause_source);

// The status-line text for an active automation (an inactive one shows ""), from the races of
// the catalogue that pass the race filter and the pause source.
std::string action_text(core::SharedState& state, const nlohmann::json& pause_source);

}  // namespace orvanta::gui
