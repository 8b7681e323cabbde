// Monitors: the desktop's monitors as the X server lists them (XRandR 1.5 monitors, including the
// virtual ones the display broker's driver tool defines) with each monitor's work area (the EWMH
// work area of the current desktop, cut to the monitor; the whole monitor when no window manager
// publishes one).
//
// A monitor is named by its XRandR monitor name ("DP-1", "ORVANTA-VIRTUAL-1", ...); that name is
// the display id the rest of the program stores. Rectangles are in screen pixels with the right
// and bottom edges excluded.
//
// X11Monitors opens its own connection to the X server for each query and closes it again, so
// queries from any thread are safe. FakeMonitors is the in-memory stand-in for tests; its members
// are thread-safe too.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rect.h"

namespace orvanta::platform {

struct MonitorInfo {
  std::string name;
  Rect rect;
  Rect work_area;
  bool primary = false;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// The X server cannot be reached or lacks what a query needs (RandR 1.5).
class MonitorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A virtual monitor (one the display broker's driver tool defines) is named with this prefix.
inline constexpr std::string_view kVirtualMonitorPrefix = "ORVANTA-VIRTUAL";

inline bool is_virtual_monitor(std::string_view name) {
  return name.starts_with(kVirtualMonitorPrefix);
}

class Monitors {
 public:
  virtual ~Monitors() = default;
  // The active monitors in the server's order. Throws MonitorError.
  virtual std::vector<MonitorInfo> list() = 0;
};

// The monitors of the X display `display_name` ("" = $DISPLAY).
std::unique_ptr<Monitors> make_x11_monitors(std::string display_name = {});

// A fixed, editable monitor list.
class FakeMonitors : public Monitors {
 public:
  std::vector<MonitorInfo> list() override;
  void set(std::vector<MonitorInfo> monitors);
  void add(MonitorInfo monitor);
  // Makes list() throw MonitorError with `message` (empty: answer again).
  void fail_with(std::string message);
  int list_count();

 private:
  std::mutex mutex_;
  std::vector<MonitorInfo> monitors_;  // guarded by mutex_
  std::string failure_;                // guarded by mutex_
  int calls_ = 0;                      // guarded by mutex_
};

}  // namespace orvanta::platform
