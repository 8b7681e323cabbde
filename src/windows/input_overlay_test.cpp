#include "windows/input_overlay.h"

#include <gtest/gtest.h>

#include "windows/windows_test_support.h"

namespace orvanta::windows {
namespace {

class InputOverlayTest : public ::testing::Test, public testing::WindowsFixture {
 protected:
  void send(bool keyboard, bool mouse) {
    queue.put({{"keyboard", keyboard}, {"mouse", mouse}});
    overlay.process_queue();
  }

  core::Queue queue;
  InputOverlay overlay{ctx, queue};
};

TEST_F(InputOverlayTest, RedWhileBlockedGreenForASecondThenHidden) {
  send(true, false);
  auto banners = desktop->banners();
  ASSERT_EQ(banners.size(), 1u);  // the real monitor only
  EXPECT_TRUE(banners[0].shown);
  EXPECT_EQ(banners[0].area, (platform::Rect{20, 32, 360, 114}));
  EXPECT_EQ(banners[0].look.status, "KEYBOARD BLOCKED");
  EXPECT_EQ(banners[0].look.background, InputOverlay::kBlockedBackground);

  send(true, true);
  EXPECT_EQ(desktop->banners()[0].look.status, "KEYBOARD & MOUSE BLOCKED");
  send(false, false);
  EXPECT_EQ(desktop->banners()[0].look.status, "KEYBOARD & MOUSE UNBLOCKED");
  EXPECT_EQ(desktop->banners()[0].look.background, InputOverlay::kUnblockedBackground);
  clock->advance(std::chrono::milliseconds(999));
  overlay.process_queue();
  EXPECT_TRUE(desktop->banners()[0].shown);
  clock->advance(std::chrono::milliseconds(1));
  overlay.process_queue();
  EXPECT_FALSE(desktop->banners()[0].shown);
}

TEST_F(InputOverlayTest, NewBlockDuringTheGreenSecondCancelsTheHide) {
  send(false, true);
  send(false, false);
  send(false, true);
  clock->advance(std::chrono::seconds(2));
  overlay.process_queue();
  EXPECT_TRUE(desktop->banners()[0].shown);
  EXPECT_EQ(desktop->banners()[0].look.status, "MOUSE BLOCKED");
}

TEST_F(InputOverlayTest, NothingBlockedAtFirstShowsNothing) {
  send(false, false);
  EXPECT_TRUE(desktop->banners().empty());
}

TEST_F(InputOverlayTest, MonitorsComeAndGo) {
  overlay.reconcile_displays();
  ASSERT_EQ(desktop->banners().size(), 1u);
  displays = {{"ORVANTA-VIRTUAL-1", true}};
  overlay.reconcile_displays();
  EXPECT_FALSE(desktop->banners()[0].exists);
}

}  // namespace
}  // namespace orvanta::windows
