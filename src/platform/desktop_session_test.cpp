#include "platform/desktop_session.h"

#include <gtest/gtest.h>

namespace orvanta::platform {
namespace {

TEST(DesktopSessionTest, WaylandIsSeenFromEitherVariable) {
  const struct {
    std::map<std::string, std::string> vars;
    bool wayland;
  } cases[] = {
      {{}, false},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      // An empty WAYLAND_DISPLAY (as test runs set it to clear a desktop's value) is no session.
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":5"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, true},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
  };
  for (const auto& c : cases) {
    MapEnvironment env(c.vars);
    EXPECT_EQ(is_wayland_session(env), c.wayland) << ::testing::PrintToString(c.vars);
  }
}

}  // namespace
}  // namespace orvanta::platform
