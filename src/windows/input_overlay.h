// InputOverlay: the banner on every real monitor that tells the user their keyboard and/or mouse
// are blocked, and for one second that they are free again.
//
// Input blocking puts {"keyboard": bool, "mouse": bool} on the overlay queue whenever the pair
// changes; the overlay thread ("InputBlockOverlayManager") applies them every 25 ms and keeps one
// banner per active real display (340 x 82, 20 pixels from the work area's left edge and 32 from
// its top), checking the displays every 2 s. Banner: hidden -> blocked (red) -> unblocked (green,
// 1 s) -> hidden; a new block during the green second turns it red again.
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

  // One step of the thread: apply waiting messages, hide when due, check displays when due.
  void process_queue();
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
  bool keyboard_ = false;
  bool mouse_ = false;
  std::optional<MonotonicTime> hide_at_;
};

// "KEYBOARD & MOUSE ", "KEYBOARD " or "MOUSE " followed by `suffix`.
std::string overlay_state_text(bool keyboard, bool mouse, const std::string& suffix);

}  // namespace orvanta::windows
