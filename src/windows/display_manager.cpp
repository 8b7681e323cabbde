#include "windows/display_manager.h"

namespace orvanta::windows {

std::filesystem::path display_manager_path(const std::filesystem::path& program_dir,
                                           const std::filesystem::path& built) {
  std::error_code ec;
  auto beside = program_dir / "OrvantaDisplayManager";
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return built;
}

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
  if (!session) throw DisplayManagerError("Display-manager session has already closed");
  session->request(on ? "ENABLE" : "DISABLE");
}

}  // namespace orvanta::windows
