// The GUI's message boxes: their fixed texts and buttons, each shown through a Dialogs (the
// page's modal while the main window is up). Every box is titled "Orvanta". Stateless; each
// call blocks its thread until the user answers.
#pragma once

#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace orvanta::gui {

inline constexpr const char* kBoxTitle = "Orvanta";

// "Saving changes ... will require starting the app again": true for OK.
bool ask_restart_confirmation(platform::Dialogs& dialogs);
// The settings the user changed and did not save: true for Yes.
bool ask_save_unsaved_changes(platform::Dialogs& dialogs, const std::vector<std::string>& names);
// Start pressed with no bookmaker selected.
void show_no_bookmakers(platform::Dialogs& dialogs);
// The automation profiles could not be prepared; `error` says why.
void show_profile_setup_error(platform::Dialogs& dialogs, const std::string& error);
// Closing while sportsbook bets still wait for their lay: true for OK (close anyway).
bool ask_close_with_pending_lays(platform::Dialogs& dialogs);

}  // namespace orvanta::gui
