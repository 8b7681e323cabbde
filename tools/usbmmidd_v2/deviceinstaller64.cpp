// deviceinstaller64: the stand-in for the virtual display driver's tool on an X desktop.
//
//   deviceinstaller64 enableidd 1   defines one more virtual monitor
//   deviceinstaller64 enableidd 0   removes the most recently defined virtual monitor
//
// A virtual monitor is an XRandR 1.5 monitor without outputs named "ORVANTA-VIRTUAL-<n>", 1920x1080
// pixels, placed right of every monitor already on the screen (top edge at 0). The number <n> is
// one more than the highest one in use; "enableidd 0" removes the highest, and succeeds without
// change when there is none.
//
// Room for it: a monitor definition cannot grow the screen, so when the screen's framebuffer has
// no room right of the monitors the tool grows the screen with RandR, within the server's maximum
// (a desktop's Xorg; Xvfb cannot grow, its test servers start large instead). Only the screen's
// size changes: the CRTCs keep their modes and positions, so the real monitors go on showing
// what they showed and the grown area is never on any of them. The size the screen had before the
// first growth is kept in a property of the root window; once no virtual monitor is left the
// screen gets that size back (never smaller than the monitors still on it) and the property goes.
//
// Exit codes: 0 done, 1 wrong command line, 3 no X display, 4 the server lacks RandR 1.5, 5 no
// room left (the framebuffer is full and the screen cannot grow far enough), 6 the server refused
// the monitor change, 7 the server refused to grow the screen, 8 the server refused to give the
// screen its size back. Every failure writes one line saying what failed to standard error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kPrefix = "ORVANTA-VIRTUAL-";
constexpr const char* kSavedSizeProperty = "_ORVANTA_SCREEN_SIZE_BEFORE_VIRTUAL";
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
  kGrowRefused = 7,
  kRestoreRefused = 8,
};

int x_error_code = 0;

int record_x_error(Display*, XErrorEvent* event) {
  x_error_code = event->error_code;
  return 0;
}

// Waits for the server to handle everything sent so far; true when none of it failed.
bool sync_ok(Display* display) {
  XSync(display, False);
  bool ok = x_error_code == 0;
  x_error_code = 0;
  return ok;
}

void log_line(const std::string& text) {
  std::fprintf(stderr, "deviceinstaller64: %s\n", text.c_str());
}

struct Monitor {
  std::string name;
  Atom atom;
  int right;
  int bottom;
};

struct ScreenSize {
  int width;
  int height;
  int mm_width;
  int mm_height;
};

std::string size_text(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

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
    monitors.push_back({name != nullptr ? name : "", info[i].name, info[i].x + info[i].width,
                        info[i].y + info[i].height});
    if (name != nullptr) XFree(name);
  }
  if (info != nullptr) XRRFreeMonitors(info);
  return monitors;
}

// The screen's size now. The connection's own copy dates from its opening; each run of the tool
// opens its own connection, so that is now.
ScreenSize current_size(Display* display) {
  int screen = DefaultScreen(display);
  return {DisplayWidth(display, screen), DisplayHeight(display, screen),
          DisplayWidthMM(display, screen), DisplayHeightMM(display, screen)};
}

// Millimetres for `pixels` at the density the screen has now, so that its DPI stays as it is.
int millimetres(int pixels, int now_pixels, int now_mm) {
  if (now_pixels <= 0 || now_mm <= 0) return std::lround(pixels * 25.4 / 96.0);
  return std::max(1, int(std::lround(double(pixels) * now_mm / now_pixels)));
}

std::optional<ScreenSize> saved_size(Display* display) {
  Atom property = XInternAtom(display, kSavedSizeProperty, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<ScreenSize> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    const long* v = reinterpret_cast<const long*>(data);
    out = ScreenSize{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  if (data != nullptr) XFree(data);
  return out;
}

void save_size(Display* display, const ScreenSize& size) {
  long v[4] = {size.width, size.height, size.mm_width, size.mm_height};
  XChangeProperty(display, DefaultRootWindow(display),
                  XInternAtom(display, kSavedSizeProperty, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(v), 4);
}

// Makes the screen at least `width` x `height` pixels, remembering the size it had before.
int grow_screen(Display* display, int width, int height) {
  ScreenSize now = current_size(display);
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  if (!XRRGetScreenSizeRange(display, DefaultRootWindow(display), &min_width, &min_height,
                             &max_width, &max_height)) {
    max_width = now.width;
    max_height = now.height;
  }
  if (width > max_width || height > max_height) {
    log_line("no room for another " + size_text(kWidth, kHeight) + " monitor: the " +
             size_text(now.width, now.height) + " screen would have to be " +
             size_text(width, height) + " and the X server allows at most " +
             size_text(max_width, max_height));
    return kNoRoom;
  }
  if (!saved_size(display)) save_size(display, now);
  XRRSetScreenSize(display, DefaultRootWindow(display), width, height,
                   millimetres(width, now.width, now.mm_width),
                   millimetres(height, now.height, now.mm_height));
  if (!sync_ok(display)) {
    log_line("the X server refused to grow the screen from " + size_text(now.width, now.height) +
             " to " + size_text(width, height));
    return kGrowRefused;
  }
  return kDone;
}

// Gives the screen back the size it had before the first virtual monitor made it grow, never
// smaller than the monitors still on it, once no virtual monitor is left.
int restore_screen(Display* display) {
  std::optional<ScreenSize> saved = saved_size(display);
  if (!saved) return kDone;
  int width = saved->width;
  int height = saved->height;
  for (const Monitor& m : list_monitors(display)) {
    if (virtual_number(m.name)) return kDone;
    width = std::max(width, m.right);
    height = std::max(height, m.bottom);
  }
  ScreenSize now = current_size(display);
  if (width != now.width || height != now.height) {
    XRRSetScreenSize(display, DefaultRootWindow(display), width, height,
                     millimetres(width, saved->width, saved->mm_width),
                     millimetres(height, saved->height, saved->mm_height));
    if (!sync_ok(display)) {
      log_line("the X server refused to give the screen its size back (" +
               size_text(now.width, now.height) + " to " + size_text(width, height) + ")");
      return kRestoreRefused;
    }
  }
  XDeleteProperty(display, DefaultRootWindow(display),
                  XInternAtom(display, kSavedSizeProperty, False));
  sync_ok(display);
  return kDone;
}

int add_monitor(Display* display) {
  std::vector<Monitor> monitors = list_monitors(display);
  int left = 0;
  long highest = 0;
  for (const Monitor& m : monitors) {
    left = std::max(left, m.right);
    if (auto n = virtual_number(m.name)) highest = std::max(highest, *n);
  }
  ScreenSize now = current_size(display);
  if (left + kWidth > now.width || kHeight > now.height) {
    int code =
        grow_screen(display, std::max(now.width, left + kWidth), std::max(now.height, kHeight));
    if (code != kDone) return code;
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
  if (!sync_ok(display)) {
    log_line("the X server refused monitor " + name);
    restore_screen(display);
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
  if (last) {
    XRRDeleteMonitor(display, DefaultRootWindow(display), last->atom);
    if (!sync_ok(display)) {
      log_line("the X server refused to remove " + last->name);
      return kRefused;
    }
  }
  return restore_screen(display);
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
    log_line("no X display (DISPLAY is not set or not reachable)");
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
    log_line("the X server does not offer RandR 1.5 monitors");
  }
  XCloseDisplay(display);
  return code;
}
