// StopRequestThread: stops the automation when another worker asks for it (`stopAppOutside`).
//
// The lay worker's repeated failures and an outdated extension put `true` on the API's
// stop-request queue through the GUI thread; this thread waits up to 0.5 s at a time for an
// item and calls stopApp for each true one. stopApp may block until pending
// lays are finished, which is why it does not run on the GUI thread. A failing stop is logged
// and the thread goes on. Runs on its own thread until its stop predicate is true.
#pragma once

#include <chrono>
#include <memory>

#include "core/worker_thread.h"
#include "gui/gui_api.h"

namespace spdlog {
class logger;
}

namespace orvanta::gui {

class StopRequestThread {
 public:
  explicit StopRequestThread(WebviewGUIApi& api);

  void run(const core::StopPredicate& stop);
  // Serves at most one request, waiting up to `wait`; true when one was taken.
  bool serve_once(std::chrono::milliseconds wait);

 private:
  WebviewGUIApi& api_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace orvanta::gui
