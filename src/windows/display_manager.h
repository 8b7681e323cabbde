// DisplayManager: the program's one display-broker session at a time.
//
// The session is created on first need; shutdown_display_manager() ends it and forgets it, so
// that a later need starts a fresh broker. run_display_manager(true) asks the broker for one more
// virtual monitor ("ENABLE"), false for one less ("DISABLE"). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "windows/display_manager_session.h"

namespace orvanta::windows {

class DisplayManager {
 public:
  using SessionFactory = std::function<std::unique_ptr<DisplayManagerSession>()>;

  explicit DisplayManager(SessionFactory make_session) : make_session_(std::move(make_session)) {}
  // Ends the session if one is open.
  ~DisplayManager();
  DisplayManager(const DisplayManager&) = delete;
  DisplayManager& operator=(const DisplayManager&) = delete;

  // Creates the session when there is none, then makes sure its broker runs. Throws as
  // DisplayManagerSession::ensure_started().
  void ensure_display_manager_started();
  // Shuts the session down (if any) and forgets it.
  void shutdown_display_manager();
  // ensure_display_manager_started(), then "ENABLE" (on) or "DISABLE" (off). Throws as
  // DisplayManagerSession::request().
  void run_display_manager(bool on);

 private:
  SessionFactory make_session_;
  std::mutex mutex_;
  std::shared_ptr<DisplayManagerSession> session_;  // guarded by mutex_
};

}  // namespace orvanta::windows
