// XTestServer: a private X desktop for tests that need a real X server: the server on a display
// number it picks itself (-displayfd), and openbox on it, waited for until the window manager has
// announced itself (or, asked for WindowManager::none, a bare server no window manager runs on).
// The destructor ends openbox and the server. The kinds of server are its subclasses
// (xvfb_session.h, xorg_dummy_session.h).
//
// The programs are installed by scripts/install-deps; when one of them is missing or does not come
// up the constructor throws XTestServerError with the reason, so a test fails with that reason
// instead of skipping. One object is used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvanta::platform::testing {

class XTestServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the desktop runs a window manager.
enum class WindowManager { openbox, none };

struct ScreenSize {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenSize&) const = default;
};

class XTestServer {
 public:
  virtual ~XTestServer();
  XTestServer(const XTestServer&) = delete;
  XTestServer& operator=(const XTestServer&) = delete;

  // The display name for DISPLAY, e.g. ":3".
  const std::string& display() const { return display_; }

  // The name of the one real, primary monitor of the desktop.
  virtual std::string real_monitor() const = 0;

  // Runs xrandr with `args` on this display; throws XTestServerError when it fails.
  void xrandr(const std::vector<std::string>& args) const;

  // The X screen's size as the server has it now.
  ScreenSize screen_size() const;

 protected:
  XTestServer() = default;

  // Starts the server `argv`, which writes its display number to descriptor 3 once it accepts
  // connections (-displayfd 3), runs `prepare` (monitors), then starts openbox unless `manager`
  // is none. `name` is the server's name in error messages.
  void start(const std::string& name, const std::vector<std::string>& argv,
             const std::function<void()>& prepare = {},
             WindowManager manager = WindowManager::openbox);

  // Ends openbox and the server; the subclass's destructor calls it before its own files go.
  void stop_all();

 private:
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> openbox_;
  std::string display_;
};

// Throws XTestServerError naming the package when `name` is not on PATH.
void require_program(const std::string& name);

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
