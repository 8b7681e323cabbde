// AppStatus: the dashboard's view of the automation, "inactive", "active" or "closing".
//
// Closing is final: once it is set, a start or stop finishing late cannot move the status back,
// so a close in progress is never mistaken for an idle or running app. Thread-safe (one atomic).
#pragma once

#include <atomic>
#include <string>

namespace orvanta::gui {

enum class AppStatus { kInactive, kActive, kClosing };

inline const char* status_text(AppStatus status) {
  switch (status) {
    case AppStatus::kActive:
      return "active";
    case AppStatus::kClosing:
      return "closing";
    case AppStatus::kInactive:
      break;
  }
  return "inactive";
}

class AppStatusCell {
 public:
  AppStatus get() const { return status_.load(); }
  bool is(AppStatus status) const { return get() == status; }

  // Sets "active" or "inactive" unless closing has begun; false when closing.
  bool set_running(bool active) {
    AppStatus current = status_.load();
    AppStatus wanted = active ? AppStatus::kActive : AppStatus::kInactive;
    while (current != AppStatus::kClosing) {
      if (status_.compare_exchange_weak(current, wanted)) return true;
    }
    return false;
  }

  void set_closing() { status_.store(AppStatus::kClosing); }

 private:
  std::atomic<AppStatus> status_{AppStatus::kInactive};
};

}  // namespace orvanta::gui
