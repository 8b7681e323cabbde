// pipe_proxy: the native-messaging host Chromium starts for the Orvanta extension. It relays each
// framed message from standard input to the main program's socket and the reply back to standard
// output. Its log is "proxy.log" and its standard error goes to "proxy_stderr.log", both in the
// current directory. Arguments from Chromium are ignored.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "platform/environment.h"
#include "platform/paths.h"
#include "relay/native_socket.h"
#include "relay/proxy_log.h"
#include "relay/relay.h"
#include "util/clock.h"

namespace {

orvanta::relay::ProxyLog* g_log = nullptr;

// Everything the process writes to standard error goes to "proxy_stderr.log".
void redirect_stderr() {
  int fd = ::open("proxy_stderr.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Installed for errors nothing else caught.
void exception_handler() {
  if (g_log) {
    try {
      if (auto current = std::current_exception()) std::rethrow_exception(current);
      g_log->error("UNCAUGHT EXCEPTION");
    } catch (const std::exception& e) {
      g_log->error("UNCAUGHT EXCEPTION", &e);
    } catch (...) {
      g_log->error("UNCAUGHT EXCEPTION");
    }
  }
  std::abort();
}

}  // namespace

int main() {
  redirect_stderr();
  // A write to a Chrome that has gone fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  orvanta::relay::ProxyLog log("proxy.log", orvanta::default_clock());
  g_log = &log;
  std::set_terminate(exception_handler);
  try {
    std::filesystem::path socket_path;
    try {
      socket_path = orvanta::relay::native_socket_path(
          orvanta::platform::resolve_paths(orvanta::platform::ProcessEnvironment()).runtime_dir);
    } catch (const orvanta::platform::PathsError& e) {
      // With no socket path every message is answered main_app_not_running.
      log.error("Cannot locate the main program's socket", &e);
    }
    orvanta::relay::Relay relay(STDIN_FILENO, STDOUT_FILENO, socket_path, log);
    relay.run();
  } catch (const std::exception& e) {
    log.error("UNCAUGHT EXCEPTION", &e);
    return 1;
  }
  g_log = nullptr;
  return 0;
}
