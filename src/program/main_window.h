// The program's main window: the GUI session (window, page methods, GUI thread, closing) put
// together with the App's start, stop and close, the exchange logout and the account-data
// refresh, as start-up opens it after login. The main page's first GUILoaded counts as the main
// page being up (for `--autostart`), and the page's own Start is what autostart presses.
#pragma once

#include "program/program_parts.h"

namespace orvanta::program {

// StartGui for the program (ProgramOptions::start_gui).
GuiParts start_main_window(const GuiContext& context);

}  // namespace orvanta::program
