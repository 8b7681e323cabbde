// Termination signals: Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) as a request to
// close the program.
//
// watch_termination_signals() blocks the three signals in the calling thread (so every thread
// started after it inherits the block; call it before starting any) and starts a background thread
// that waits for them and calls `handler` with the signal number, once per signal received, on that
// thread. The handler may take its time: signals arriving meanwhile wait. Call it once per
// process; the watcher runs until the process ends.
#pragma once

#include <functional>

namespace orvanta::platform {

void watch_termination_signals(std::function<void(int signal)> handler);

}  // namespace orvanta::platform
