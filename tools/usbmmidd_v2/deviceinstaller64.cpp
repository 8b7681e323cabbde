// deviceinstaller64: the stand-in for the virtual display driver's tool on an X desktop.
//
//   deviceinstaller64 enableidd 1   defines one more virtual monitor
//   deviceinstaller64 enableidd 0   removes the most recently defined virtual monitor
//
// A virtual monitor is an XRandR 1.5 monitor without outputs named "ORVANTA-VIRTUAL-<n>", 1920x1080
// pixels, placed right of every monitor already on the screen (top edge at 0). It must fit inside
// the screen's current framebuffer, which a monitor definition cannot grow, so the X server has to
// start large enough. The number <n> is one more than the highest one in use; "enableidd 0"
// removes the highest, and succeeds without change when there is none.
//
// Exit codes: 0 done, 1 wrong command line, 3 no X display, 4 the server lacks RandR 1.5, 5 no
// room left in the framebuffer, 6 the server refused the change.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kPrefix = "ORVANTA-VIRTUAL-";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// A 24-inch 16:9 panel, so that DPI computations on the monitor come out at about 96.
constexpr int kWidthMm = 508;
constexpr int kHeightMm = 286;

enum ExitCode {
  kDone = 0,
  kUsage = 1,
  kNoDisplay = 3,
  kNoRandr = 4,
  kNoRoom = 5,
  kRefused = 6,
};

bool x_error_seen = false;

int record_x_error(Display*, XErrorEvent*) {
  x_error_seen = true;
  return 0;
}

struct Monitor {
  std::string name;
  Atom atom;
  int right;
};

// The number of a virtual monitor's name, or nullopt for any other monitor.
std::optional<long> virtual_number(const std::string& name) {
  size_t prefix = std::strlen(kPrefix);
  if (name.size() <= prefix || name.compare(0, prefix, kPrefix) != 0) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(name.c_str() + prefix, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

std::vector<Monitor> list_monitors(Display* display) {
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), False, &count);
  std::vector<Monitor> monitors;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, info[i].name);
    monitors.push_back({name != nullptr ? name : "", info[i].name, info[i].x + info[i].width});
    if (name != nullptr) XFree(name);
  }
  if (info != nullptr) XRRFreeMonitors(info);
  return monitors;
}

int add_monitor(Display* display) {
  std::vector<Monitor> monitors = list_monitors(display);
  int left = 0;
  long highest = 0;
  for (const Monitor& m : monitors) {
    left = std::max(left, m.right);
    if (auto n = virtual_number(m.name)) highest = std::max(highest, *n);
  }
  int screen = DefaultScreen(display);
  if (left + kWidth > DisplayWidth(display, screen) || kHeight > DisplayHeight(display, screen)) {
    std::fprintf(stderr,
                 "deviceinstaller64: no room for another %dx%d monitor in the %dx%d screen\n",
                 kWidth, kHeight, DisplayWidth(display, screen), DisplayHeight(display, screen));
    return kNoRoom;
  }
  std::string name = kPrefix + std::to_string(highest + 1);
  XRRMonitorInfo monitor{};
  monitor.name = XInternAtom(display, name.c_str(), False);
  monitor.x = left;
  monitor.y = 0;
  monitor.width = kWidth;
  monitor.height = kHeight;
  monitor.mwidth = kWidthMm;
  monitor.mheight = kHeightMm;
  monitor.noutput = 0;
  monitor.outputs = nullptr;
  XRRSetMonitor(display, DefaultRootWindow(display), &monitor);
  XSync(display, False);
  if (x_error_seen) {
    std::fprintf(stderr, "deviceinstaller64: the X server refused monitor %s\n", name.c_str());
    return kRefused;
  }
  return kDone;
}

int remove_monitor(Display* display) {
  std::optional<Monitor> last;
  long highest = -1;
  for (const Monitor& m : list_monitors(display)) {
    auto n = virtual_number(m.name);
    if (n && *n > highest) {
      highest = *n;
      last = m;
    }
  }
  if (!last) return kDone;
  XRRDeleteMonitor(display, DefaultRootWindow(display), last->atom);
  XSync(display, False);
  if (x_error_seen) {
    std::fprintf(stderr, "deviceinstaller64: the X server refused to remove %s\n",
                 last->name.c_str());
    return kRefused;
  }
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "enableidd") != 0 ||
      (std::strcmp(argv[2], "1") != 0 && std::strcmp(argv[2], "0") != 0)) {
    std::fprintf(stderr, "usage: deviceinstaller64 enableidd 1|0\n");
    return kUsage;
  }
  bool on = argv[2][0] == '1';
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "deviceinstaller64: no X display (DISPLAY is not set or not reachable)\n");
    return kNoDisplay;
  }
  XSetErrorHandler(record_x_error);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  int code = kNoRandr;
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    code = on ? add_monitor(display) : remove_monitor(display);
  } else {
    std::fprintf(stderr, "deviceinstaller64: the X server does not offer RandR 1.5 monitors\n");
  }
  XCloseDisplay(display);
  return code;
}
