// XorgDummySession: a private desktop on Xorg with the dummy video driver, standing for a user's
// ordinary X desktop in tests (see x_test_server.h).
//
// The screen starts at 1920x1080 with one monitor "DUMMY0" exactly as large as the framebuffer,
// as on a desktop whose screen is its monitors; the driver lets RandR grow the screen (it reports
// a maximum of 32767x32767). The server runs with a generated xorg.conf, no input devices and its
// own log, in a private folder removed with the object. Xorg needs root (tests and CI run as root);
// otherwise the constructor throws XTestServerError saying so.
#pragma once

#include <filesystem>
#include <string>

#include "platform/testing/x_test_server.h"

namespace orvanta::platform::testing {

class XorgDummySession : public XTestServer {
 public:
  // The one real monitor: the dummy driver's output.
  static constexpr const char* kRealMonitor = "DUMMY0";
  static constexpr ScreenSize kInitialSize{1920, 1080};

  XorgDummySession();
  ~XorgDummySession() override;

  std::string real_monitor() const override { return kRealMonitor; }

  // The server's log (for a failing test's message).
  std::filesystem::path log_file() const { return dir_ / "Xorg.log"; }

  // The real monitor's CRTC as "WxH+X+Y" ("" when it has none): what the monitor shows.
  std::string real_crtc_geometry() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace orvanta::platform::testing
