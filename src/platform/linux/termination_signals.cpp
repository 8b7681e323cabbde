#include "platform/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace orvanta::platform {

void watch_termination_signals(std::function<void(int signal)> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  }
  // A program started in the background by a shell without job control inherits SIGINT ignored,
  // and an ignored signal is discarded instead of waiting for sigwait: take the default back now
  // that they are blocked.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  std::thread([set, handler = std::move(handler)] {
    set_current_thread_name("signals");
    while (true) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) handler(signal);
    }
  }).detach();
}

}  // namespace orvanta::platform
