// WindowsParts: the browser windows, clicks, input blocking, cursor guard and background frames as
// the main program runs them.
//
// It works on the shared automation profiles and owns the profiles' browser windows, the click
// queue with its execution, input blocking with its overlay queue, and frame capture, all on one
// desktop (the X display named by DISPLAY; without one, a desktop that has no windows, so window
// work fails with its reason). It gives the program its constant workers ("blocking_timeout",
// "click_manager", "cursor_guard", "input_overlay") and the handlers and answers the extension
// bridge and the GUI need.
//
// The display queries come through the options, or else from the X display it opened itself;
// without either, every display query fails with "Display queries are not connected".
//
// Thread-safety: as its parts (each documents its own).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/shared_state.h"
#include "platform/desktop.h"
#include "windows/chrome_windows.h"
#include "windows/click_execution.h"
#include "windows/click_manager.h"
#include "windows/display_client.h"
#include "windows/frame_capture.h"
#include "windows/input_blocking.h"
#include "windows/input_overlay.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

struct WindowsPartsOptions {
  // The display queries; a missing one fails with "Display queries are not connected". Without
  // any, on the X display opened here, the monitors of that display and the broker answer them.
  DisplayQueries displays;
  // The display broker program (empty: none; background operation then cannot get displays).
  std::filesystem::path display_manager;
  // The background_operation setting.
  std::function<bool()> background_operation;
  // Empty: the X display named by DISPLAY.
  std::shared_ptr<platform::Desktop> desktop;
};

class WindowsParts {
 public:
  WindowsParts(core::SharedState& state, WindowsPartsOptions options);
  ~WindowsParts();
  WindowsParts(const WindowsParts&) = delete;
  WindowsParts& operator=(const WindowsParts&) = delete;

  ChromeWindows& chrome() { return *chrome_; }
  FrameCapture& frames() { return *frames_; }
  InputBlocking& input() { return *input_; }
  ClickManager& clicks() { return *clicks_; }
  const WindowsContext& context() const { return *ctx_; }
  // Overlay notices from input blocking ({"keyboard": bool, "mouse": bool}).
  core::Queue& input_overlay_queue() { return overlay_queue_; }

  // Whether the display client's queries were given (the profiles can then be prepared).
  bool displays_connected() const { return displays_connected_; }

  // The extension's `click` message: its reply, once the click has run.
  nlohmann::json click(const nlohmann::json& message);

  // The constant workers, in start order.
  std::vector<core::WorkerSpec> constant_workers();

 private:
  std::shared_ptr<platform::Desktop> desktop_;
  bool desktop_available_ = true;
  bool displays_connected_ = false;
  core::Queue overlay_queue_;
  std::unique_ptr<DisplayClient> display_client_;
  std::unique_ptr<WindowsContext> ctx_;
  std::unique_ptr<InputBlocking> input_;
  std::unique_ptr<FrameCapture> frames_;
  std::unique_ptr<ChromeWindows> chrome_;
  std::unique_ptr<ClickExecution> execution_;
  std::unique_ptr<ClickManager> clicks_;
  std::unique_ptr<InputOverlay> overlay_;
};

}  // namespace orvanta::windows
