// GuiSession: the main window and everything behind it, as start-up opens it after login
// (`start_gui`).
//
// It creates the window through the factory it is given (the DevTools host in the program, a
// fake in tests): title "Orvanta", 1220 x 750, first page the loading page. On it it builds the
// page's message boxes, the operation-loading overlay, the closing sequence (the window's close
// requests go to it), the WebviewGUIApi with every page method exposed, the GuiThread and the
// stop-request thread, which it starts at once. Start-up puts gui_worker() into its constant
// thread table (key "gui"); "start_main" on gui_queue then replaces the loading page with the
// main page. run() blocks until the window is gone and then closes the app unless closing has
// begun already.
//
// The session must outlive the gui worker's thread. Thread-safe as its parts are.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/app.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "gui/gui_api.h"
#include "gui/gui_closing.h"
#include "gui/gui_hooks.h"
#include "gui/gui_loaded.h"
#include "gui/gui_overlay.h"
#include "gui/gui_page_dialogs.h"
#include "gui/gui_status.h"
#include "gui/gui_stop_requests.h"
#include "gui/gui_thread.h"
#include "gui/webview/page_window.h"
#include "platform/dialogs.h"

namespace orvanta::gui {

// Creates a window showing options.first_page. Throws PageError when it cannot.
using PageWindowFactory = std::function<std::unique_ptr<PageWindow>(const WindowOptions&)>;

inline constexpr const char* kLoadingPage = "login/loading.html";
inline constexpr const char* kMainPage = "login/main/gui.html";

// The main window's options: "Orvanta", 1220 x 750, the loading page first.
WindowOptions main_window_options();

class GuiSession {
 public:
  // `desktop_dialogs` serve the message boxes until the page can show them, and must outlive the
  // session.
  GuiSession(core::SharedState& state, core::Settings& settings, platform::Dialogs& desktop_dialogs,
             const PageWindowFactory& make_window, GuiCallbacks callbacks, GuiHooks hooks = {},
             GuiThreadOptions thread_options = {});
  // Stops the stop-request thread; waits for the AppClose thread and background refreshes.
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // The GUI thread's entry in the constant thread table.
  core::WorkerSpec gui_worker() { return gui_thread_->worker_spec(); }

  // Blocks until the window is gone, then closes the app unless closing has begun.
  void run();

  PageWindow& window() { return *window_; }
  WebviewGUIApi& api() { return *api_; }
  GuiThread& gui_thread() { return *gui_thread_; }
  ClosingSequence& closing() { return *closing_; }
  // The message boxes (the page's modal); start-up's profile-setup error goes here too.
  platform::Dialogs& dialogs() { return *page_dialogs_; }
  GuiLoaded& loaded() { return loaded_; }

 private:
  std::unique_ptr<PageWindow> window_;
  AppStatusCell status_;
  GuiLoaded loaded_;
  std::unique_ptr<PageDialogs> page_dialogs_;
  std::unique_ptr<OperationOverlay> overlay_;
  std::unique_ptr<ClosingSequence> closing_;
  std::unique_ptr<WebviewGUIApi> api_;
  std::unique_ptr<GuiThread> gui_thread_;
  std::unique_ptr<StopRequestThread> stop_requests_;
  std::atomic<bool> stop_requests_done_{false};
  std::thread stop_request_thread_;
};

// The update path's window (`start_loading_screen`): runs `work` on a thread of its own while a
// window titled "Orvanta" shows the loading page (1220 x 750, no page methods); returns when the
// window is gone and the work has finished. A failure of the work is logged.
void start_loading_screen(const PageWindowFactory& make_window, std::function<void()> work);

}  // namespace orvanta::gui
