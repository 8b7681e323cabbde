#include "platform/testing/x_test_server.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace orvanta::platform::testing {
namespace {

using namespace std::chrono_literals;

// Start-up of a real X server and window manager on a busy machine: generous, real time.
constexpr auto kStartLimit = 30s;

// Reads the display number the server writes to `fd` once it accepts connections.
std::string read_display_number(int fd, ChildProcess& server) {
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready > 0) {
      char c = 0;
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1 && c != '\n') {
        number.push_back(c);
        continue;
      }
      if (n == 1 || !number.empty()) return number;
      if (n == 0) break;
    }
    if (server.exit_code()) break;
  }
  return number;
}

// True once a window manager has announced itself on the display (EWMH supporting window).
bool window_manager_ready(const std::string& display_name) {
  ::Display* display = ::XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  ::Atom check = ::XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  ::Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = ::XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                    AnyPropertyType, &type, &format, &count, &after, &data);
  bool ready = status == Success && data != nullptr && count == 1;
  if (data != nullptr) ::XFree(data);
  ::XCloseDisplay(display);
  return ready;
}

// Asks the program to end, waits a little for it, and lets ChildProcess kill what is left.
void stop(std::unique_ptr<ChildProcess>& process) {
  if (!process) return;
  process->signal_group(SIGTERM);
  for (int i = 0; i < 250 && !process->exit_code(); ++i) std::this_thread::sleep_for(20ms);
  process.reset();
}

}  // namespace

void require_program(const std::string& name) {
  if (!find_on_path(name)) {
    throw XTestServerError("The X test session needs " + name +
                           " on PATH (scripts/install-deps installs it)");
  }
}

XTestServer::~XTestServer() { stop_all(); }

void XTestServer::stop_all() {
  stop(openbox_);
  stop(server_);
}

void XTestServer::start(const std::string& name, const std::vector<std::string>& argv,
                        const std::function<void()>& prepare, WindowManager manager) {
  require_program(argv.front());
  if (manager == WindowManager::openbox) require_program("openbox");
  require_program("xrandr");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw XTestServerError("Unable to make a pipe for " + name);
  try {
    server_ = std::make_unique<ChildProcess>(argv, std::vector<FdMapping>{{fds[1], 3}});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string number = read_display_number(fds[0], *server_);
  ::close(fds[0]);
  if (number.empty()) {
    stop(server_);
    throw XTestServerError(name + " did not come up (no display number within 30 s)");
  }
  display_ = ":" + number;

  try {
    if (prepare) prepare();
    if (manager == WindowManager::none) return;
    openbox_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "DISPLAY=" + display_, "openbox"},
        std::vector<FdMapping>{});
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!window_manager_ready(display_)) {
      if (openbox_->exit_code()) throw XTestServerError("openbox ended during start-up");
      if (std::chrono::steady_clock::now() >= deadline) {
        throw XTestServerError("openbox did not announce itself within 30 s");
      }
      std::this_thread::sleep_for(20ms);
    }
  } catch (...) {
    stop_all();
    throw;
  }
}

void XTestServer::xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xrandr", "-display", display_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = run_and_wait(argv, std::chrono::seconds(30));
  if (result.timed_out || result.exit_code != 0) {
    std::string text;
    for (const auto& a : args) text += " " + a;
    throw XTestServerError("xrandr" + text + " failed on " + display_);
  }
}

ScreenSize XTestServer::screen_size() const {
  // A new connection's screen record is the server's current size.
  ::Display* display = ::XOpenDisplay(display_.c_str());
  if (display == nullptr) throw XTestServerError("Unable to open " + display_);
  ScreenSize size{DisplayWidth(display, DefaultScreen(display)),
                  DisplayHeight(display, DefaultScreen(display))};
  ::XCloseDisplay(display);
  return size;
}

ScopedDisplayVariable::ScopedDisplayVariable(const std::string& display) {
  if (const char* old = std::getenv("DISPLAY")) {
    had_value_ = true;
    old_value_ = old;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplayVariable::~ScopedDisplayVariable() {
  if (had_value_) {
    ::setenv("DISPLAY", old_value_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace orvanta::platform::testing
