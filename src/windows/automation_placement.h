// Where the automation browser's window goes when background operation is off: beside the
// program's own window, so that neither covers the other.
//
// The program's window (with its frame) sits on the monitor it overlaps most. The automation
// window takes the largest of the free strips of that monitor's work area (right, left, below or
// above the program's window, each as long as the work area) that is at least
// kMinimumWidth x kMinimumHeight; with no such strip it fills another monitor the program's window
// does not reach; else it fills the program's monitor and the program's window stays in front.
// Without a program window it fills the first monitor. A pure function of the layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/rect.h"

namespace orvanta::windows {

// A real monitor: its name and its work area (screen pixels).
struct MonitorArea {
  std::string display;
  platform::Rect work_area;
};

struct AutomationPlacement {
  // The monitor the window goes on.
  std::string display;
  // The area it takes there, beside the program's window; nullopt: the monitor's whole work area
  // (maximised).
  std::optional<platform::Rect> area;
  friend bool operator==(const AutomationPlacement&, const AutomationPlacement&) = default;
};

// Room a bookmaker's page needs to be used.
inline constexpr int kMinimumWidth = 640;
inline constexpr int kMinimumHeight = 480;

// `monitors` in the desktop's order, the first one first choice; not empty.
AutomationPlacement place_automation_window(const std::vector<MonitorArea>& monitors,
                                            const std::optional<platform::Rect>& program_window);

}  // namespace orvanta::windows
