// Displays: the active monitors of the desktop, each either real or virtual (a monitor the
// display broker's driver tool made, named with platform::kVirtualMonitorPrefix), and the real
// display on which windows go when they are to be seen.
//
// Stateless functions over a platform::Monitors source; thread-safe as the source is.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/monitors.h"

namespace orvanta::windows {

// A display query or assignment failed; the message is the text shown to the user.
class DisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A display did not appear in time.
class DisplayTimeoutError : public DisplayError {
 public:
  using DisplayError::DisplayError;
};

struct ActiveDisplay {
  std::string name;
  bool is_virtual = false;
  friend bool operator==(const ActiveDisplay&, const ActiveDisplay&) = default;
};

// The active displays in the desktop's order. Throws platform::MonitorError.
std::vector<ActiveDisplay> get_active_displays(platform::Monitors& monitors);

// The primary real display; else the first real one. Throws DisplayError "No active real display
// was found" when every display is virtual.
std::string get_first_real_display(platform::Monitors& monitors);

}  // namespace orvanta::windows
