// XvfbSession: a private X desktop for tests that need a real X server.
//
// Starts Xvfb on a display number it picks itself (-displayfd) with a 7680x1080 framebuffer,
// RandR and -noreset (so monitors defined by the tests survive their clients), makes the left
// 1920x1080 of it the one real, primary monitor "DESK-1" (the rest of the framebuffer is room for
// virtual monitors), and starts openbox on it, waiting until the window manager has announced
// itself. The destructor ends openbox and Xvfb.
//
// Xvfb, openbox and xrandr are installed by scripts/install-deps; when one of them is missing or
// does not come up the constructor throws XvfbSessionError with the reason, so a test fails with
// that reason instead of skipping. One object is used by one thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvanta::platform::testing {

class XvfbSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XvfbSession {
 public:
  // The name of the real monitor the session defines.
  static constexpr const char* kRealMonitor = "DESK-1";

  XvfbSession();
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  // The display name for DISPLAY, e.g. ":3".
  const std::string& display() const { return display_; }

  // Runs xrandr with `args` on this display; throws XvfbSessionError when it fails.
  void xrandr(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> openbox_;
  std::string display_;
};

// Sets DISPLAY for the life of the object and restores the earlier value afterwards.
class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const std::string& display);
  ~ScopedDisplayVariable();
  ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
  ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

 private:
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace orvanta::platform::testing
