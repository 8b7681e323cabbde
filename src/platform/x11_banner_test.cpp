// The X11 banner on a private X server: where it draws, that clicks go through it, that it
// repaints what was covered, and that it notices monitor changes.
#include <gtest/gtest.h>

#include <algorithm>

// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/desktop.h"
#include "platform/testing/xvfb_session.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;

constexpr Rect kArea{20, 32, 360, 114};

// Waits (a few seconds at most) for something the X server does on its own time.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint32_t rgb_at(const BgraImage& image, int x, int y) {
  const std::uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

BannerLook red_look() {
  auto logo = std::make_shared<BgraPicture>();
  logo->width = 8;
  logo->height = 8;
  // Left half opaque blue (0x2040c0), right half the same at half opacity.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      logo->pixels.insert(logo->pixels.end(), {0xc0, 0x40, 0x20, std::uint8_t(x < 4 ? 255 : 128)});
    }
  }
  return {0xad2634,
          0xed6672,
          0xf0f3f5,
          0xffffff,
          "ORVANTA // INPUT CONTROL",
          "KEYBOARD & MOUSE BLOCKED",
          logo};
}

class X11BannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new testing::XvfbSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    desktop_ = open_x11_desktop(session_->display());
    x_ = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(x_, w);
    XCloseDisplay(x_);
  }

  // A plain, unmanaged window of this test's own, mapped above everything there is.
  Window add_window(const Rect& r, unsigned long background, long event_mask) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = background;
    attrs.event_mask = event_mask;
    Window w = XCreateWindow(x_, DefaultRootWindow(x_), r.left, r.top, unsigned(r.width()),
                             unsigned(r.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(x_, w);
    XSync(x_, False);
    windows_.push_back(w);
    return w;
  }

  // The topmost mapped child of the root with exactly this place and size; 0 when none.
  Window mapped_window_at(const Rect& r) {
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = count; i-- > 0 && found == 0;) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
          Rect{a.x, a.y, a.x + a.width, a.y + a.height} == r) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  static testing::XvfbSession* session_;
  std::shared_ptr<Desktop> desktop_;
  Display* x_ = nullptr;
  std::vector<Window> windows_;
};

testing::XvfbSession* X11BannerTest::session_ = nullptr;

TEST_F(X11BannerTest, DrawsItsColoursTextAndLogoWhereAsked) {
  auto banner = desktop_->create_banner();
  banner->show(kArea, red_look());
  banner->handle_events();
  BgraImage shot = desktop_->capture(kArea);

  EXPECT_EQ(rgb_at(shot, 0, 0), 0xed6672u);                                   // border
  EXPECT_EQ(rgb_at(shot, kArea.width() - 1, kArea.height() - 1), 0xed6672u);  // border
  EXPECT_EQ(rgb_at(shot, kArea.width() - 3, 3), 0xad2634u);                   // background
  // The logo sits 14 pixels in, centred; its half-transparent half is mixed with the red.
  const int logo_top = (kArea.height() - 8) / 2;
  EXPECT_EQ(rgb_at(shot, 14, logo_top), 0x2040c0u);
  EXPECT_EQ(rgb_at(shot, 14 + 7, logo_top + 7), 0x66337au);
  // Both lines of text are drawn to the right of the logo: white pixels in the status line's
  // band and light ones in the title's.
  int white = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 14 + 8 + 10; x < shot.width; ++x) white += rgb_at(shot, x, y) == 0xffffffu;
  }
  EXPECT_GT(white, 50);
}

TEST_F(X11BannerTest, ClicksGoThroughToTheWindowBelowAndItNeverHasTheFocus) {
  Window below = add_window({0, 0, 600, 300}, 0x303030, ButtonPressMask);
  auto listed_before = desktop_->top_level_windows();

  auto banner = desktop_->create_banner();
  banner->show(kArea, red_look());
  banner->handle_events();
  ASSERT_EQ(rgb_at(desktop_->capture(kArea), kArea.width() - 3, 3), 0xad2634u)
      << "the banner is not on top of the window below";
  Window shown = mapped_window_at(kArea);
  ASSERT_NE(shown, 0u);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_, &focus, &revert);
  EXPECT_NE(focus, shown);

  desktop_->physical_click({kArea.left + 200, kArea.top + 40});
  XEvent event{};
  ASSERT_TRUE(eventually([&] { return XCheckWindowEvent(x_, below, ButtonPressMask, &event); }))
      << "the click did not reach the window below the banner";
  EXPECT_EQ(event.xbutton.x, kArea.left + 200);
  EXPECT_EQ(event.xbutton.y, kArea.top + 40);

  // Not mistaken for one of the browser's pop-ups.
  EXPECT_EQ(desktop_->top_level_windows(), listed_before);
}

TEST_F(X11BannerTest, RepaintsWhatWasCoveredAndLeavesNothingWhenHidden) {
  BgraImage bare = desktop_->capture(kArea);
  auto banner = desktop_->create_banner();
  banner->show(kArea, red_look());
  banner->handle_events();
  BgraImage drawn = desktop_->capture(kArea);

  Window cover = add_window({0, 0, 400, 200}, 0xffffff, 0);
  ASSERT_EQ(rgb_at(desktop_->capture(kArea), 50, 50), 0xffffffu);
  XUnmapWindow(x_, cover);
  XSync(x_, False);
  EXPECT_TRUE(eventually([&] {
    banner->handle_events();
    return desktop_->capture(kArea).pixels == drawn.pixels;
  })) << "the uncovered banner was not drawn again";

  banner->hide();
  EXPECT_TRUE(eventually([&] { return desktop_->capture(kArea).pixels == bare.pixels; }));
}

TEST_F(X11BannerTest, StaysAboveAWindowRaisedOverIt) {
  auto banner = desktop_->create_banner();
  banner->show(kArea, red_look());
  banner->handle_events();
  BgraImage drawn = desktop_->capture(kArea);

  add_window({0, 0, 400, 200}, 0xffffff, 0);
  EXPECT_TRUE(eventually([&] {
    banner->handle_events();
    return desktop_->capture(kArea).pixels == drawn.pixels;
  })) << "the banner stayed below the window raised over it";
}

TEST_F(X11BannerTest, ReportsMonitorChanges) {
  auto banner = desktop_->create_banner();
  session_->xrandr({"--setmonitor", "ORVANTA-VIRTUAL-BANNER", "1920/508x1080/286+1920+0", "none"});
  EXPECT_TRUE(eventually([&] { return banner->handle_events(); }));
  session_->xrandr({"--delmonitor", "ORVANTA-VIRTUAL-BANNER"});
  EXPECT_TRUE(eventually([&] { return banner->handle_events(); }));
}

// Not the banner's own: the desktop's screen grabs, which keep their shared image between grabs
// of one size and must make a new one when the size changes; a grab handed out in place has the
// pixels of a copied one, row by row.
TEST_F(X11BannerTest, ScreenGrabsFollowTheRegionAsItsSizeChanges) {
  add_window({600, 400, 700, 500}, 0x123456, 0);
  add_window({700, 400, 800, 500}, 0xabcdef, 0);
  const Rect both{600, 400, 800, 500}, left{610, 410, 650, 430}, right{750, 450, 800, 500};
  for (int round = 0; round < 2; ++round) {
    BgraImage whole = desktop_->capture(both);
    ASSERT_EQ(whole.width, 200);
    ASSERT_EQ(whole.height, 100);
    EXPECT_EQ(rgb_at(whole, 0, 0), 0x123456u);
    EXPECT_EQ(rgb_at(whole, 199, 99), 0xabcdefu);
    BgraImage part = desktop_->capture(left);
    ASSERT_EQ(part.width, 40);
    EXPECT_EQ(rgb_at(part, 39, 19), 0x123456u);
    part = desktop_->capture(right);
    ASSERT_EQ(part.height, 50);
    EXPECT_EQ(rgb_at(part, 0, 0), 0xabcdefu);
    EXPECT_EQ(rgb_at(part, 49, 49), 0xabcdefu);
    for (const Rect& region : {both, right}) {
      const BgraImage copied = desktop_->capture(region);
      int rows = 0;
      desktop_->capture_in_place(region, [&](const BgraView& grab) {
        ASSERT_EQ(grab.width, copied.width);
        ASSERT_EQ(grab.height, copied.height);
        ASSERT_GE(grab.stride, size_t(grab.width) * 4);
        for (int y = 0; y < grab.height; ++y, ++rows) {
          const std::uint8_t* row = copied.pixels.data() + size_t(y) * copied.width * 4;
          ASSERT_TRUE(std::equal(row, row + copied.width * 4, grab.pixels + y * grab.stride))
              << "row " << y;
        }
      });
      EXPECT_EQ(rows, copied.height);
    }
  }
}

}  // namespace
}  // namespace orvanta::platform
