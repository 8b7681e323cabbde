// Desktop: the top-level windows of the user's desktop, input sent to them, the pointer, screen
// grabs and whole-device input grabs.
//
// Windows are the window manager's client windows (the browser's top-level windows) and the
// mapped override-redirect windows (the browser's pop-ups, such as its autofill list). Positions
// are screen pixels with the origin at the top-left corner of the whole screen. Input sent to a
// window (send_*) goes to that window only, as events of its own: the user's pointer, keyboard
// focus and the active window are not touched. Physical input (physical_click) moves the real
// pointer as a user would.
//
// The X11 implementation (open_x11_desktop) talks to the X server named by DISPLAY; FakeDesktop
// (platform/fake_desktop.h) is an in-memory desktop for tests. Implementations are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rect.h"

namespace orvanta::platform {

// A window of the desktop; 0 stands for none.
using WindowId = std::uint64_t;

// Keys sent by name rather than by the character they type.
enum class Key { End, Backspace };

// A grabbed screen region: 4 bytes per pixel in the order blue, green, red, unused; rows one
// after the other without padding.
struct BgraImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A grabbed screen region where it lies: rows `stride` bytes apart, each of `width` pixels of
// 4 bytes in the order blue, green, red, unused.
struct BgraView {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

// A failing call of the desktop (the window vanished, the server refused); the message says which.
class DesktopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A small picture with transparency: 4 bytes per pixel in the order blue, green, red, opacity
// (not premultiplied); rows one after the other without padding.
struct BgraPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// How a banner looks: colours as 0xRRGGBB, a logo at its left (none when null) and two lines of
// text, a small title above a larger status line.
struct BannerLook {
  std::uint32_t background = 0;
  std::uint32_t border = 0;
  std::uint32_t title_colour = 0;
  std::uint32_t status_colour = 0;
  std::string title;
  std::string status;
  std::shared_ptr<const BgraPicture> logo;
  bool operator==(const BannerLook&) const = default;
};

// A small always-on-top window shown at a fixed place on the screen. It never takes focus and
// never takes input: clicks on it reach the window below. Used by one thread only.
class BannerWindow {
 public:
  virtual ~BannerWindow() = default;
  virtual void show(const Rect& area, const BannerLook& look) = 0;
  virtual void hide() = 0;
  // Answers what the display asked of the banner since the last call (redraws what was covered
  // and is visible again). True when the monitors or the work area changed meanwhile, so that
  // the owner places its banners again. Call it often (every few tens of milliseconds).
  virtual bool handle_events() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Top-level windows, topmost first: mapped pop-ups first, then the window manager's clients
  // (without a window manager: the mapped windows on the root that carry a class).
  virtual std::vector<WindowId> top_level_windows() = 0;
  virtual bool window_exists(WindowId window) = 0;
  // The class part of WM_CLASS ("" when unset).
  virtual std::string window_class(WindowId window) = 0;
  // The window's title as UTF-8 ("" when unset).
  virtual std::string window_title(WindowId window) = 0;
  // Mapped and viewable.
  virtual bool window_visible(WindowId window) = 0;
  virtual bool window_minimised(WindowId window) = 0;
  // The window's own area (without any window-manager frame) in screen pixels.
  virtual Rect window_rect(WindowId window) = 0;
  // The area the window takes up with its window-manager frame (_NET_FRAME_EXTENTS); its own area
  // when it has no frame.
  virtual Rect window_frame_rect(WindowId window) = 0;
  // The process that made the window (_NET_WM_PID); 0 when the window does not say.
  virtual int window_pid(WindowId window) = 0;
  // The topmost visible top-level window under the point; 0 when none.
  virtual WindowId window_at(Point point) = 0;
  // The active window (_NET_ACTIVE_WINDOW; without a window manager the top-level window holding
  // the keyboard focus); 0 when none.
  virtual WindowId active_window() = 0;

  // Window-manager requests; each is sent and flushed, not waited for. Without a window manager
  // (an X server no window manager runs on) the server is asked directly: a move places the
  // window's own area at `area`, and activating raises the window and gives it the keyboard focus.
  virtual void restore_window(WindowId window) = 0;
  // Places the window with its frame on `area`.
  virtual void move_window(WindowId window, const Rect& area) = 0;
  virtual void maximise_window(WindowId window) = 0;
  // Asks for the window to become active (raised above the others, with the keyboard focus);
  // false when the request could not be made.
  virtual bool activate_window(WindowId window) = 0;
  virtual void close_window(WindowId window) = 0;

  // Dots per inch the desktop renders at (96 unless the desktop asks for another).
  virtual int screen_dpi() = 0;

  // Input as events of the window itself, at a point relative to its top-left corner.
  virtual void send_pointer_motion(WindowId window, Point at) = 0;
  virtual void send_button(WindowId window, Point at, bool pressed) = 0;
  virtual void send_key(WindowId window, Key key) = 0;
  // One key press and release that types `character`.
  virtual void send_character(WindowId window, char32_t character) = 0;

  // A left click of the real pointer at a screen point.
  virtual void physical_click(Point at) = 0;
  virtual Point cursor_position() = 0;
  virtual void set_cursor_position(Point at) = 0;

  // The screen region's pixels.
  virtual BgraImage capture(const Rect& region) = 0;
  // Grabs the region and hands its pixels to `use` where they lie, without a copy when the
  // desktop can (the X server's shared-memory grab); the view and its pixels, which `use` may
  // change, hold only during the call. Other calls of this desktop wait until `use` returns,
  // so `use` must not call it.
  virtual void capture_in_place(const Rect& region,
                                const std::function<void(const BgraView&)>& use) {
    BgraImage image = capture(region);
    use(BgraView{image.pixels.data(), image.width, image.height, size_t(image.width) * 4});
  }

  // Whole-device grabs: while held, the user's keys (pointer input) reach no window. A grab the
  // server refuses throws DesktopError.
  virtual void grab_keyboard() = 0;
  virtual void release_keyboard() = 0;
  virtual void grab_pointer() = 0;
  virtual void release_pointer() = 0;

  // A new, hidden banner.
  virtual std::unique_ptr<BannerWindow> create_banner() = 0;
};

// The desktop of the X server named by `display` (DISPLAY when empty). Throws DesktopError when it
// cannot be opened.
std::shared_ptr<Desktop> open_x11_desktop(const std::string& display = "");

// A desktop for a program that has none: it lists no windows and every other call throws
// DesktopError(`reason`).
std::shared_ptr<Desktop> unavailable_desktop(const std::string& reason);

}  // namespace orvanta::platform
