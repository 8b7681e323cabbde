// The broker's full cleanup: switch off every virtual monitor and wait until none is left.
//
// One switch-off run of the driver tool per virtual monitor counted at the start, 250 ms after
// each; a run that fails ends the cleanup at once with its result. Then the count is checked at
// once and every 100 ms for 10 s: 0 completes the cleanup with 0; monitors still there at the end
// make it 1460. A count that cannot be taken (the X server is out of reach) ends the cleanup with
// kDesktopUnreachable: nothing was switched off, so it never passes for success. Every step is
// logged. Time comes from the clock. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "display_broker/broker_log.h"
#include "util/clock.h"

namespace orvanta::display_broker {

// Cleanup gave up while virtual monitors were still attached.
inline constexpr uint32_t kTimeout = 1460;
// The virtual monitors could not be counted: the desktop is out of reach ("device not ready").
inline constexpr uint32_t kDesktopUnreachable = 21;

struct CleanupDeps {
  // The number of virtual monitors; nullopt when the desktop cannot be reached.
  std::function<std::optional<int>()> count_virtual_displays;
  std::function<uint32_t(bool on)> run_device_installer;
  BrokerLog* log;
  Clock* clock;
};

uint32_t cleanup_virtual_displays(const CleanupDeps& deps);

}  // namespace orvanta::display_broker
