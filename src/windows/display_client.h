// DisplayClient: the answers to the windows parts' display queries, from the desktop's monitors
// (XRandR) and the display broker (OrvantaDisplayManager), which switches virtual monitors on and
// off for background operation.
//
// Without a broker program the real displays still answer; asking for the broker then fails with
// "The display manager program is not available".
//
// Thread-safe: the monitor source opens its own X connection per query and the display manager
// serialises its session.
#pragma once

#include <filesystem>
#include <memory>

#include "core/shared_state.h"
#include "platform/desktop.h"
#include "platform/monitors.h"
#include "windows/display_manager.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

class DisplayClient {
 public:
  // `broker`: the broker program; empty when there is none.
  DisplayClient(core::SharedState& state, std::unique_ptr<platform::Monitors> monitors,
                std::filesystem::path broker);

  // The queries, valid while this client and `desktop` live.
  DisplayQueries queries(platform::Desktop& desktop);

 private:
  core::SharedState& state_;
  std::unique_ptr<platform::Monitors> monitors_;
  DisplayManager manager_;
};

}  // namespace orvanta::windows
