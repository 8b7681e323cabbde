// Monitor queries for placing windows and checking screen coordinates: a display's work area and
// rectangle, the monitor a window lies on, and the point-in-rectangle rule every click check uses.
//
// Stateless functions over a platform::Monitors source (rectangles exclude their right and bottom
// edges); thread-safe as the source is.
#pragma once

#include <string>

#include "platform/monitors.h"
#include "windows/displays.h"

namespace orvanta::windows {

// The work area of the display named `name`. Throws DisplayError "Unable to find working area
// for display <name>".
platform::Rect get_display_work_area(platform::Monitors& monitors, const std::string& name);

// The whole record of the display named `name`. Throws DisplayError "Unable to find display
// <name>".
platform::MonitorInfo get_monitor_info_for_display(platform::Monitors& monitors,
                                                   const std::string& name);

// The monitor a window with the rectangle `window` lies on: the one it overlaps most, else the
// nearest. Throws DisplayError "Unable to find the Chrome window display" when there is none.
platform::MonitorInfo get_monitor_info_for_window(platform::Monitors& monitors,
                                                  const platform::Rect& window);

}  // namespace orvanta::windows
