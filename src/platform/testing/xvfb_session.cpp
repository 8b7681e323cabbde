#include "platform/testing/xvfb_session.h"

namespace orvanta::platform::testing {

XvfbSession::XvfbSession(WindowManager manager) {
  start(
      "Xvfb",
      {"Xvfb", "-displayfd", "3", "-screen", "0", "7680x1080x24", "+extension", "RANDR", "-noreset",
       "-nolisten", "tcp"},
      [this] {
        // A leading "*" makes the monitor the primary one.
        xrandr(
            {"--setmonitor", std::string("*") + kRealMonitor, "1920/508x1080/286+0+0", "screen"});
      },
      manager);
}

XvfbSession::~XvfbSession() = default;

}  // namespace orvanta::platform::testing
