// XvfbSession: a private Xvfb desktop for tests (see x_test_server.h).
//
// Xvfb gets a 7680x1080 framebuffer, RandR and -noreset (so monitors defined by the tests survive
// their clients); the left 1920x1080 of it is made the one real, primary monitor "DESK-1", and
// the rest of the framebuffer is room for virtual monitors (Xvfb cannot grow its screen). Openbox
// runs on it unless asked for none.
#pragma once

#include <string>

#include "platform/testing/x_test_server.h"

namespace orvanta::platform::testing {

using XvfbSessionError = XTestServerError;

class XvfbSession : public XTestServer {
 public:
  // The name of the real monitor the session defines.
  static constexpr const char* kRealMonitor = "DESK-1";

  explicit XvfbSession(WindowManager manager = WindowManager::openbox);
  ~XvfbSession() override;

  std::string real_monitor() const override { return kRealMonitor; }
};

}  // namespace orvanta::platform::testing
