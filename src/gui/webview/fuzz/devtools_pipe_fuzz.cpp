// libFuzzer target: arbitrary bytes as what a browser writes on its DevTools pipe (NUL-ended
// messages), read by the program's end until the browser's end closes.
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gui/webview/devtools_pipe.h"
#include "platform/fd_stream.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  // The browser's side writes everything, then goes away.
  std::thread browser([&] {
    size_t at = 0;
    while (at < size) {
      ssize_t n = ::write(fds[1], data + at, size - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::promise<void> closed;
  orvanta::FakeClock clock;
  {
    orvanta::gui::DevToolsPipe pipe(
        std::make_unique<orvanta::platform::FdStream>(fds[0], fds[0]),
        [](const std::string& method, const nlohmann::json& params, const std::string& session) {
          (void)(method.size() + session.size());
          (void)params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        },
        [&] { closed.set_value(); }, clock);
    closed.get_future().wait();
  }
  browser.join();
  return 0;
}
