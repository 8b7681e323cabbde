// FakeDesktop: an in-memory desktop for tests.
//
// Tests add windows with their class, title and rectangle (topmost first in add order unless
// raised), and read back every request and every piece of input the code under test made, in
// order, as short text lines ("button W 10,20 down", "key W End", "char W 2", "move W 0,0
// 1920x1080", "physical 5,6", ...). Activating a window also raises it above the others, as a
// window manager does. The screen is a picture the test can paint. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace orvanta::platform {

struct FakeWindow {
  std::string window_class;
  std::string title;
  Rect rect;
  bool visible = true;
  bool minimised = false;
  bool popup = false;
  int pid = 0;
  // The window-manager frame around `rect`: pixels left, right, top, bottom.
  int frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;
};

class FakeDesktop : public Desktop {
 public:
  // Adds a window above all others and returns its id (ids start at 0x100 and count up).
  WindowId add_window(FakeWindow window);
  void remove_window(WindowId window);
  // Changes a window in place.
  void update_window(WindowId window, const std::function<void(FakeWindow&)>& change);
  FakeWindow window(WindowId window);
  void set_active(WindowId window) {
    std::lock_guard lock(mutex_);
    active_ = window;
  }
  void set_dpi(int dpi) {
    std::lock_guard lock(mutex_);
    dpi_ = dpi;
  }
  // The screen's pixels: a picture of `width` x `height` filled with one colour.
  void set_screen(int width, int height, std::uint32_t bgra);
  void set_refuse_activation(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_activation_ = refuse;
  }
  // Requests and input so far, oldest first; take_events() also clears them.
  std::vector<std::string> events();
  std::vector<std::string> take_events();
  bool keyboard_grabbed() {
    std::lock_guard lock(mutex_);
    return keyboard_grabbed_;
  }
  bool pointer_grabbed() {
    std::lock_guard lock(mutex_);
    return pointer_grabbed_;
  }

  std::vector<WindowId> top_level_windows() override;
  bool window_exists(WindowId window) override;
  std::string window_class(WindowId window) override;
  std::string window_title(WindowId window) override;
  bool window_visible(WindowId window) override;
  bool window_minimised(WindowId window) override;
  Rect window_rect(WindowId window) override;
  Rect window_frame_rect(WindowId window) override;
  int window_pid(WindowId window) override;
  WindowId window_at(Point point) override;
  WindowId active_window() override;
  void restore_window(WindowId window) override;
  void move_window(WindowId window, const Rect& area) override;
  void maximise_window(WindowId window) override;
  bool activate_window(WindowId window) override;
  void close_window(WindowId window) override;
  int screen_dpi() override;
  void send_pointer_motion(WindowId window, Point at) override;
  void send_button(WindowId window, Point at, bool pressed) override;
  void send_key(WindowId window, Key key) override;
  void send_character(WindowId window, char32_t character) override;
  void physical_click(Point at) override;
  Point cursor_position() override;
  void set_cursor_position(Point at) override;
  BgraImage capture(const Rect& region) override;
  void grab_keyboard() override;
  void release_keyboard() override;
  void grab_pointer() override;
  void release_pointer() override;
  std::unique_ptr<BannerWindow> create_banner() override;

  // The banners made so far, by creation order: shown (with where and how) or not, and whether
  // they still exist.
  struct BannerState {
    bool exists = true;
    bool shown = false;
    Rect area;
    BannerLook look;
    bool layout_change_pending = false;  // the next handle_events() reports a layout change
  };
  std::vector<BannerState> banners();
  // The monitors changed: every existing banner reports it at its next handle_events().
  void change_layout();

 private:
  FakeWindow& find_locked(WindowId window);
  void record_locked(std::string event) { events_.push_back(std::move(event)); }

  std::mutex mutex_;
  std::map<WindowId, FakeWindow> windows_;             // guarded by mutex_
  std::vector<WindowId> order_;                        // topmost first; guarded by mutex_
  WindowId next_id_ = 0x100;                           // guarded by mutex_
  WindowId active_ = 0;                                // guarded by mutex_
  int dpi_ = 96;                                       // guarded by mutex_
  bool refuse_activation_ = false;                     // guarded by mutex_
  Point cursor_;                                       // guarded by mutex_
  BgraImage screen_;                                   // guarded by mutex_
  bool keyboard_grabbed_ = false;                      // guarded by mutex_
  bool pointer_grabbed_ = false;                       // guarded by mutex_
  std::vector<std::string> events_;                    // guarded by mutex_
  std::vector<std::shared_ptr<BannerState>> banners_;  // guarded by mutex_
  friend class FakeBanner;
};

}  // namespace orvanta::platform
