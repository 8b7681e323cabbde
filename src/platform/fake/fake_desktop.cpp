#include "platform/fake_desktop.h"

#include <algorithm>
#include <utility>

namespace orvanta::platform {
namespace {

std::string id_text(WindowId window) { return std::to_string(window); }
std::string point_text(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

}  // namespace

WindowId FakeDesktop::add_window(FakeWindow window) {
  std::lock_guard lock(mutex_);
  WindowId id = next_id_++;
  windows_[id] = std::move(window);
  // New windows go to the front, so order_ runs from the newest, which counts as topmost, to the
  // oldest.
  order_.insert(order_.begin(), id);
  return id;
}

// The map and order_ change under one lock, so the ids in order_ keep matching entries in the map.
// Removing an unknown id does nothing.
void FakeDesktop::remove_window(WindowId window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
}

// `change` runs with the mutex held and must not call back into this desktop: the mutex is not
// recursive. An unknown window throws DesktopError before `change` is called.
void FakeDesktop::update_window(WindowId window, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  change(find_locked(window));
}

// Returns a copy, so the caller can read it without the lock; later changes do not show in it.
FakeWindow FakeDesktop::window(WindowId window) {
  std::lock_guard lock(mutex_);
  return find_locked(window);
}

void FakeDesktop::set_screen(int width, int height, std::uint32_t bgra) {
  std::lock_guard lock(mutex_);
  screen_.width = width;
  screen_.height = height;
  screen_.pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < screen_.pixels.size(); i += 4) {
    // The lowest byte goes first, which is blue: 0x00112233 is stored as 33, 22, 11, 00, so blue
    // is 0x33, green 0x22 and red 0x11.
    for (int b = 0; b < 4; ++b) screen_.pixels[i + b] = std::uint8_t(bgra >> (8 * b));
  }
}

std::vector<std::string> FakeDesktop::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeDesktop::take_events() {
  std::lock_guard lock(mutex_);
  // Leaves the log empty, so the next call returns only what happened in between; events() leaves
  // the log as it is.
  return std::exchange(events_, {});
}

// The reference points into the map, so it may be used only while the caller still holds the
// mutex.
FakeWindow& FakeDesktop::find_locked(WindowId window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) throw DesktopError("The window no longer exists");
  return it->second;
}

// Two passes put pop-ups ahead of ordinary windows and keep newest first within each group. Adding
// A, pop-up B and then C makes order_ C, B, A and the result B, C, A.
std::vector<WindowId> FakeDesktop::top_level_windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (WindowId id : order_) {
    if (windows_[id].popup) out.push_back(id);
  }
  for (WindowId id : order_) {
    if (!windows_[id].popup) out.push_back(id);
  }
  return out;
}

bool FakeDesktop::window_exists(WindowId window) {
  std::lock_guard lock(mutex_);
  return windows_.count(window) > 0;
}

// Looks up with find because operator[] would add an entry for an unknown id. A vanished window
// reads as "" here, whereas window_rect throws.
std::string FakeDesktop::window_class(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? "" : it->second.window_class;
}

std::string FakeDesktop::window_title(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? "" : it->second.title;
}

// An unknown window counts as not visible. Minimising is a separate flag, so a minimised window
// can still report true here.
bool FakeDesktop::window_visible(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.visible;
}

bool FakeDesktop::window_minimised(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.minimised;
}

Rect FakeDesktop::window_rect(WindowId window) {
  std::lock_guard lock(mutex_);
  return find_locked(window).rect;
}

Rect FakeDesktop::window_frame_rect(WindowId window) {
  std::lock_guard lock(mutex_);
  const FakeWindow& w = find_locked(window);
  return {w.rect.left - w.frame_left, w.rect.top - w.frame_top, w.rect.right + w.frame_right,
          w.rect.bottom + w.frame_bottom};
}

int FakeDesktop::window_pid(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.pid;
}

// top_level_windows takes the mutex itself, so it must run before this method locks; the lock is
// then taken anew for each window. The first hit wins, so a pop-up beats an ordinary window that
// was added later.
WindowId FakeDesktop::window_at(Point point) {
  for (WindowId id : top_level_windows()) {
    std::lock_guard lock(mutex_);
    const FakeWindow& w = windows_[id];
    if (w.visible && !w.minimised && w.rect.contains(point.x, point.y)) return id;
  }
  return 0;
}

WindowId FakeDesktop::active_window() {
  std::lock_guard lock(mutex_);
  return active_;
}

void FakeDesktop::restore_window(WindowId window) {
  std::lock_guard lock(mutex_);
  find_locked(window).minimised = false;
  record_locked("restore " + id_text(window));
}

void FakeDesktop::move_window(WindowId window, const Rect& area) {
  std::lock_guard lock(mutex_);
  FakeWindow& w = find_locked(window);
  w.rect = {area.left + w.frame_left, area.top + w.frame_top, area.right - w.frame_right,
            area.bottom - w.frame_bottom};
  record_locked("move " + id_text(window) + " " + point_text({area.left, area.top}) + " " +
                std::to_string(area.width()) + "x" + std::to_string(area.height()));
}

void FakeDesktop::maximise_window(WindowId window) {
  std::lock_guard lock(mutex_);
  // Called only for its exception when the window is unknown; the stored rectangle stays as it
  // was.
  find_locked(window);
  record_locked("maximise " + id_text(window));
}

bool FakeDesktop::activate_window(WindowId window) {
  std::lock_guard lock(mutex_);
  record_locked("activate " + id_text(window));
  if (refuse_activation_) return false;
  active_ = window;
  auto at = std::find(order_.begin(), order_.end(), window);
  if (at != order_.end()) std::rotate(order_.begin(), at, at + 1);
  return true;
}

// Only logs the request. The window stays listed until the test calls remove_window, much as a
// real program may take its time to close or decline to.
void FakeDesktop::close_window(WindowId window) {
  std::lock_guard lock(mutex_);
  record_locked("close " + id_text(window));
}

int FakeDesktop::screen_dpi() {
  std::lock_guard lock(mutex_);
  return dpi_;
}

// The send_ methods do not look the window up, so input to an unknown id is logged and nothing is
// thrown. They leave cursor_ alone too, as such input must not move the user's pointer.
void FakeDesktop::send_pointer_motion(WindowId window, Point at) {
  std::lock_guard lock(mutex_);
  record_locked("motion " + id_text(window) + " " + point_text(at));
}

void FakeDesktop::send_button(WindowId window, Point at, bool pressed) {
  std::lock_guard lock(mutex_);
  record_locked("button " + id_text(window) + " " + point_text(at) + (pressed ? " down" : " up"));
}

void FakeDesktop::send_key(WindowId window, Key key) {
  std::lock_guard lock(mutex_);
  record_locked("key " + id_text(window) + (key == Key::End ? " End" : " Backspace"));
}

void FakeDesktop::send_character(WindowId window, char32_t character) {
  std::lock_guard lock(mutex_);
  // A character outside ASCII is logged as "?", so a test can count such characters but not tell
  // them apart.
  std::string text = character < 0x80 ? std::string(1, char(character)) : "?";
  record_locked("char " + id_text(window) + " " + text);
}

void FakeDesktop::physical_click(Point at) {
  std::lock_guard lock(mutex_);
  // Unlike send_button, a physical click takes the pointer along, so cursor_position() returns
  // this point afterwards.
  cursor_ = at;
  record_locked("physical " + point_text(at));
}

Point FakeDesktop::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void FakeDesktop::set_cursor_position(Point at) {
  std::lock_guard lock(mutex_);
  cursor_ = at;
  record_locked("cursor " + point_text(at));
}

BgraImage FakeDesktop::capture(const Rect& region) {
  std::lock_guard lock(mutex_);
  // The right and bottom edges are exclusive, so a region may end exactly at the screen's width or
  // height. Empty regions, and any part outside the screen, are refused rather than clipped.
  if (region.left < 0 || region.top < 0 || region.right > screen_.width ||
      region.bottom > screen_.height || region.width() <= 0 || region.height() <= 0) {
    throw DesktopError("Unable to grab the screen region");
  }
  BgraImage out;
  out.width = region.width();
  out.height = region.height();
  out.pixels.resize(size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows are copied one by one because a screen row is usually longer than a region row. On a
    // screen 10 pixels wide, a region at left 2, top 1 starts at byte (1 * 10 + 2) * 4 = 48.
    auto from = screen_.pixels.begin() + (size_t(region.top + y) * screen_.width + region.left) * 4;
    std::copy(from, from + out.width * 4, out.pixels.begin() + size_t(y) * out.width * 4);
  }
  return out;
}

// The grab is a flag and not a count: a single release ends it however often it was taken.
void FakeDesktop::grab_keyboard() {
  std::lock_guard lock(mutex_);
  keyboard_grabbed_ = true;
  record_locked("grab keyboard");
}

void FakeDesktop::release_keyboard() {
  std::lock_guard lock(mutex_);
  keyboard_grabbed_ = false;
  record_locked("release keyboard");
}

void FakeDesktop::grab_pointer() {
  std::lock_guard lock(mutex_);
  pointer_grabbed_ = true;
  record_locked("grab pointer");
}

void FakeDesktop::release_pointer() {
  std::lock_guard lock(mutex_);
  pointer_grabbed_ = false;
  record_locked("release pointer");
}

// Holds a reference to the desktop's mutex, so a banner must be destroyed before its desktop. The
// state is shared with the desktop's list and outlives the banner.
class FakeBanner : public BannerWindow {
 public:
  FakeBanner(std::mutex& mutex, std::shared_ptr<FakeDesktop::BannerState> state)
      : mutex_(mutex), state_(std::move(state)) {}
  ~FakeBanner() override {
    std::lock_guard lock(mutex_);
    // Marks the record instead of removing it, so banners() can still show that this banner
    // existed and is gone.
    state_->exists = false;
    state_->shown = false;
  }
  void show(const Rect& area, const BannerLook& look) override {
    std::lock_guard lock(mutex_);
    state_->shown = true;
    state_->area = area;
    state_->look = look;
  }
  void hide() override {
    std::lock_guard lock(mutex_);
    state_->shown = false;
  }
  bool handle_events() override {
    std::lock_guard lock(mutex_);
    // Reports each layout change once: reading the flag also clears it.
    return std::exchange(state_->layout_change_pending, false);
  }

 private:
  std::mutex& mutex_;
  std::shared_ptr<FakeDesktop::BannerState> state_;
};

std::unique_ptr<BannerWindow> FakeDesktop::create_banner() {
  std::lock_guard lock(mutex_);
  banners_.push_back(std::make_shared<BannerState>());
  return std::make_unique<FakeBanner>(mutex_, banners_.back());
}

void FakeDesktop::change_layout() {
  std::lock_guard lock(mutex_);
  // Each banner has its own flag, so one banner's handle_events() does not use up the notice meant
  // for another. Destroyed banners get false.
  for (const auto& banner : banners_) banner->layout_change_pending = banner->exists;
}

// Returns copies in order of creation, destroyed banners included, so an index keeps meaning the
// same banner throughout a test.
std::vector<FakeDesktop::BannerState> FakeDesktop::banners() {
  std::lock_guard lock(mutex_);
  std::vector<BannerState> out;
  for (const auto& banner : banners_) out.push_back(*banner);
  return out;
}

}  // namespace orvanta::platform
