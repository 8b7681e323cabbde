#include "windows/cursor_guard.h"

#include <gtest/gtest.h>

#include "windows/windows_test_support.h"

namespace orvanta::windows {
namespace {

using platform::Point;

class CursorGuardTest : public ::testing::Test, public testing::WindowsFixture {};

TEST_F(CursorGuardTest, PointerOnAVirtualMonitorGoesToTheNearestRealPoint) {
  struct Case {
    Point cursor;
    bool moved;
    Point after;
  };
  const Case cases[] = {
      {{2500, 500}, true, {1919, 500}},     // same height, at the work area's right edge
      {{2500, 1060}, true, {1919, 1039}},   // below the work area: clamped to its bottom
      {{1920, 0}, true, {1919, 0}},         // the virtual monitor's first pixel
      {{1919, 500}, false, {1919, 500}},    // on the real monitor: never moved
      {{1000, 1060}, false, {1000, 1060}},  // on the real monitor's panel: still real
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor.x) + "," + std::to_string(c.cursor.y));
    desktop->set_cursor_position(c.cursor);
    EXPECT_EQ(ensure_cursor_on_real_display(ctx), c.moved);
    EXPECT_EQ(desktop->cursor_position(), c.after);
  }
}

TEST_F(CursorGuardTest, NoRealWorkAreaLeavesThePointer) {
  displays = {{"ORVANTA-VIRTUAL-1", true}};
  desktop->set_cursor_position({2500, 500});
  EXPECT_FALSE(ensure_cursor_on_real_display(ctx));
  EXPECT_EQ(desktop->cursor_position(), (Point{2500, 500}));
}

TEST_F(CursorGuardTest, TheGuardLooksEveryTwoSecondsInTenthsOfASecond) {
  // The pointer is put back on the virtual monitor before every look, so each look moves it.
  desktop->set_cursor_position({2500, 500});
  const MonotonicTime start = clock->monotonic();
  int stop_checks = 0;
  std::vector<MonotonicTime> looks;
  cursor_guard(ctx, [&] {
    if (desktop->cursor_position() != Point{2500, 500}) {
      looks.push_back(clock->monotonic());
      desktop->set_cursor_position({2500, 500});
    }
    return ++stop_checks > 3 * 21;
  });
  ASSERT_EQ(looks.size(), 3u);
  for (size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i] - start, std::chrono::seconds(2) * static_cast<int>(i));
  }
}

}  // namespace
}  // namespace orvanta::windows
