// The broker's full cleanup: switch off every virtual monitor and wait until none is left.
//
// One switch-off run of the driver tool per virtual monitor counted at the start, 250 ms after
// each; a run that fails ends the cleanup at once with its result. Then the count is checked at
// once and every 100 ms for 10 s: 0 completes the cleanup with 0; monitors still there at the end
// make it 1460. Every step is logged. Time comes from the clock. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>

#include "display_broker/broker_log.h"
#include "util/clock.h"

namespace orvanta::display_broker {

// Cleanup gave up while virtual monitors were still attached.
inline constexpr uint32_t kTimeout = 1460;

struct CleanupDeps {
  std::function<int()> count_virtual_displays;
  std::function<uint32_t(bool on)> run_device_installer;
  BrokerLog* log;
  Clock* clock;
};

uint32_t cleanup_virtual_displays(const CleanupDeps& deps);

}  // namespace orvanta::display_broker
