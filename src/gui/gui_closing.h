// ClosingSequence: how the main window closes.
//
// The window's own close is always refused; the sequence decides instead. A close asked for while
// the automation runs with lay requests still pending asks the user first (Cancel keeps the window
// and the automation running). Closing begins at most once: the status turns "closing", and a
// thread named "AppClose" shows the overlay "Closing bookmakers..." and calls start-up's close,
// which stops everything and ends the process. A close request while closing has begun, or while
// the question is still open, does nothing. When the window is gone without closing having begun,
// start-up's close is called as well.
//
// Thread-safe: close requests come from the window host's thread, logout from a page call.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/gui_status.h"
#include "platform/dialogs.h"

namespace spdlog {
class logger;
}

namespace orvanta::gui {

class ClosingSequence {
 public:
  // `pending_lays`: lay requests not yet laid; `show_overlay`: shows the operation-loading
  // overlay (throws when the page cannot); `app_close`: start-up's close.
  ClosingSequence(AppStatusCell& status, platform::Dialogs& dialogs,
                  std::function<size_t()> pending_lays,
                  std::function<void(const std::string&)> show_overlay,
                  std::function<void()> app_close);
  // Waits for the AppClose thread (it returns only where app_close returns, as in tests).
  ~ClosingSequence();
  ClosingSequence(const ClosingSequence&) = delete;
  ClosingSequence& operator=(const ClosingSequence&) = delete;

  // Whether closing may go ahead: yes while closing, while inactive or with no pending lay;
  // otherwise the user's answer to the pending-lays question.
  bool close_warning();

  // The window's closing handler: never lets the window close by itself (false); begins closing
  // when it may.
  bool handle_window_closing();

  // Begins closing (once; later calls do nothing).
  void begin_app_close();

  // The window is gone: start-up's close runs here unless closing has begun.
  void window_closed();

  bool begun() const { return begun_.load(); }

  // Waits for the AppClose thread to finish (tests).
  void join();

 private:
  AppStatusCell& status_;
  platform::Dialogs& dialogs_;
  std::function<size_t()> pending_lays_;
  std::function<void(const std::string&)> show_overlay_;
  std::function<void()> app_close_;
  std::shared_ptr<spdlog::logger> log_;

  std::atomic<bool> asking_{false};
  std::mutex begin_mutex_;
  std::atomic<bool> begun_{false};  // written under begin_mutex_
  std::thread close_thread_;        // guarded by begin_mutex_
};

}  // namespace orvanta::gui
