// The overlay's thread on a private X server: the banner appears at the work area's corner in the
// blocked colours, turns green when the input is free again and is gone a second later.
#include <gtest/gtest.h>

#include "platform/testing/xvfb_session.h"
#include "windows/input_overlay.h"
#include "windows/windows_test_support.h"

namespace orvanta::windows {
namespace {

TEST(InputOverlayOnX, BannerGoesRedThenGreenThenAway) {
  platform::testing::XvfbSession session;
  auto x_desktop = platform::open_x11_desktop(session.display());
  testing::WindowsFixture fixture;
  WindowsContext ctx{fixture.state, *x_desktop, fixture.profiles, fixture.ctx.displays, {}};
  ctx.displays.active_displays = [] {
    return std::vector<ActiveDisplay>{{platform::testing::XvfbSession::kRealMonitor, false}};
  };
  ctx.displays.work_area = [](const std::string&) { return platform::Rect{0, 0, 1920, 1040}; };
  core::Queue queue;
  InputOverlay overlay(ctx, queue);

  // The top edge of the banner, 20 pixels in from the work area's left and 32 down.
  auto edge = [&] {
    platform::BgraImage pixel = x_desktop->capture({190, 32, 191, 33});
    return std::uint32_t(pixel.pixels[2]) << 16 | std::uint32_t(pixel.pixels[1]) << 8 |
           pixel.pixels[0];
  };
  const std::uint32_t bare = edge();
  std::vector<std::uint32_t> seen;
  int passes = 0;
  queue.put({{"keyboard", true}, {"mouse", true}});
  // Every pass of the thread asks whether to stop; the fake clock moves 25 ms a pass.
  overlay.run([&] {
    std::uint32_t now = edge();
    if (seen.empty() || seen.back() != now) {
      seen.push_back(now);
      if (now == InputOverlay::kBlockedBorder) queue.put({{"keyboard", false}, {"mouse", false}});
    }
    return ++passes > 200 || (seen.size() > 1 && now == bare);
  });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{bare, InputOverlay::kBlockedBorder,
                                              InputOverlay::kUnblockedBorder, bare}));
  EXPECT_GE(passes, 40) << "the green banner went away before its second was up";
}

}  // namespace
}  // namespace orvanta::windows
