// The process-wide X error handler on a private X server: errors kept apart per connection.
#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

#include <thread>

#include "platform/linux/x_display.h"
#include "platform/testing/xvfb_session.h"

namespace orvanta::platform {
namespace {

// A request that fails with BadWindow, waited for.
void fail_once(::Display* display) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display, 0x7ffffff0, &attributes);
  XSync(display, False);
}

// Each connection sees only its own protocol errors, also while another thread's connection
// meets errors at the same time.
TEST(XDisplayTest, ProtocolErrorsBelongToTheirConnection) {
  testing::XvfbSession session;
  ::Display* mine = open_x_display(session.display());
  ::Display* other = open_x_display(session.display());
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(other, nullptr);

  fail_once(other);
  EXPECT_EQ(take_x_error(mine), 0);
  EXPECT_EQ(take_x_error(other), BadWindow);
  EXPECT_EQ(take_x_error(other), 0);  // taken

  std::thread noisy([other] {
    for (int i = 0; i < 200; ++i) fail_once(other);
  });
  int seen = 0;
  for (int i = 0; i < 200; ++i) {
    XSync(mine, False);
    seen += take_x_error(mine) != 0 ? 1 : 0;
  }
  noisy.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(take_x_error(other), BadWindow);

  fail_once(mine);
  close_x_display(mine);
  close_x_display(other);
  // A closed connection leaves nothing behind for one that may get its address.
  EXPECT_EQ(take_x_error(mine), 0);
}

}  // namespace
}  // namespace orvanta::platform
