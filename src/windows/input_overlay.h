// InputOverlay: the banner on every real monitor that tells the user their keyboard and/or mouse
// are blocked, and for one second that they are free again.
//
// Input blocking puts {"keyboard": bool, "mouse": bool} on the overlay queue whenever the pair
// changes; the overlay thread ("InputBlockOverlayManager") applies them every 25 ms and keeps one
// banner per active real display (340 x 82, 20 pixels from the work area's left edge and 32 from
// its top), checking the displays every 2 s and at once when a banner reports that the monitors
// changed. Banner: hidden -> blocked (red) -> unblocked (green, 1 s) -> hidden; a new block during
// the green second turns it red again. While the banners are up, a monitor that appears gets its
// banner at once and a banner whose work area moved follows it.
//
// Thread-safety: the banners are touched by the overlay thread only; other threads only put
// messages on the queue.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "platform/desktop.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

class InputOverlay {
 public:
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 82;
  static constexpr int kMargin = 20;
  static constexpr int kTopMargin = 32;
  static constexpr std::uint32_t kBlockedBackground = 0xad2634, kBlockedBorder = 0xed6672;
  static constexpr std::uint32_t kUnblockedBackground = 0x16834c, kUnblockedBorder = 0x63d69b;
  static constexpr std::uint32_t kWhite = 0xffffff, kMutedWhite = 0xf0f3f5;

  InputOverlay(WindowsContext ctx, core::Queue& queue);

  // The thread body; returns when `stop` holds.
  void run(const core::StopPredicate& stop);

  // The logo drawn on every banner from now on (none when null); run() loads it.
  void set_logo(std::shared_ptr<const platform::BgraPicture> logo) { logo_ = std::move(logo); }

  // Steps of the thread: apply waiting messages and hide when due; let the banners answer the
  // display (true when the monitors changed); place one banner per real display.
  void process_queue();
  bool handle_banner_events();
  void reconcile_displays();
  void apply(bool keyboard, bool mouse);
  void hide_when_due();

 private:
  struct Banner {
    std::unique_ptr<platform::BannerWindow> window;
    platform::Rect area;
  };
  void show_all(const std::string& status, bool blocked);

  WindowsContext ctx_;
  core::Queue& queue_;
  std::map<std::string, Banner> banners_;
  std::shared_ptr<const platform::BgraPicture> logo_;
  std::optional<platform::BannerLook> shown_look_;  // while the banners are up
  bool keyboard_ = false;
  bool mouse_ = false;
  std::optional<MonotonicTime> hide_at_;
};

// "KEYBOARD & MOUSE ", "KEYBOARD " or "MOUSE " followed by `suffix`.
std::string overlay_state_text(bool keyboard, bool mouse, const std::string& suffix);

}  // namespace orvanta::windows
