/*
 * Keeps the mutex just for reading or replacing the session pointer; starting, requesting and
 * shutting down run outside it on a shared copy, which keeps the session alive meanwhile.
 */
#include "windows/display_manager.h"

namespace orvanta::windows {

DisplayManager::~DisplayManager() { shutdown_display_manager(); }

void DisplayManager::ensure_display_manager_started() {
  std::shared_ptr<DisplayManagerSession> session;
  {
    std::lock_guard lock(mutex_);
    if (!session_) session_ = make_session_();
    session = session_;
  }
  session->ensure_started();
}

void DisplayManager::shutdown_display_manager() {
  std::shared_ptr<DisplayManagerSession> session;
  {
    std::lock_guard lock(mutex_);
    // Empties the member under the lock, so two concurrent calls cannot both take the same
    // session.
    session.swap(session_);
  }
  if (session) session->shutdown();
}

void DisplayManager::run_display_manager(bool on) {
  ensure_display_manager_started();
  std::shared_ptr<DisplayManagerSession> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  // Another thread may have shut the session down between the two locks.
  if (!session) throw DisplayManagerError("Display-manager session has already closed");
  session->request(on ? "ENABLE" : "DISABLE");
}

}  // namespace orvanta::windows
