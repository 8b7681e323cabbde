// Screen geometry: points and rectangles in screen pixels, with the origin at the top-left corner
// of the whole screen (all monitors together).
#pragma once

namespace orvanta::platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A rectangle whose left and top edges are inside it and whose right and bottom edges are not.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
  bool operator==(const Rect&) const = default;
};

}  // namespace orvanta::platform
