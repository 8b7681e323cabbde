// Monitors of an X display through XRandR 1.5 and the EWMH work area.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>

#include "platform/linux/x_display.h"
#include "platform/monitors.h"

namespace orvanta::platform {
namespace {

// One connection for one query.
class XConnection {
 public:
  explicit XConnection(const std::string& name) : display_(open_x_display(name)) {
    if (display_ == nullptr) {
      throw MonitorError("Unable to open the X display" + (name.empty() ? "" : " " + name));
    }
  }
  ~XConnection() { close_x_display(display_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ::Display* get() const { return display_; }

 private:
  ::Display* display_;
};

// The root window's CARDINAL property as numbers; empty when it is not set.
std::vector<long> cardinals(::Display* display, const char* property) {
  ::Atom atom = ::XInternAtom(display, property, True);
  if (atom == None) return {};
  ::Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = ::XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False,
                                    XA_CARDINAL, &type, &format, &count, &after, &data);
  std::vector<long> values;
  if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const long* items = reinterpret_cast<const long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) ::XFree(data);
  return values;
}

// The work area of the current desktop, if the window manager publishes one.
std::optional<Rect> desktop_work_area(::Display* display) {
  std::vector<long> area = cardinals(display, "_NET_WORKAREA");
  std::vector<long> current = cardinals(display, "_NET_CURRENT_DESKTOP");
  size_t desktop = current.empty() ? 0 : static_cast<size_t>(current[0]);
  if (area.size() < 4 * (desktop + 1)) desktop = 0;
  if (area.size() < 4) return std::nullopt;
  const long* a = &area[4 * desktop];
  return Rect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[0] + a[2]),
              static_cast<int>(a[1] + a[3])};
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) return a;  // no overlap: the whole monitor
  return r;
}

class X11Monitors : public Monitors {
 public:
  explicit X11Monitors(std::string display_name) : display_name_(std::move(display_name)) {}

  std::vector<MonitorInfo> list() override {
    XConnection connection(display_name_);
    ::Display* display = connection.get();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!::XRRQueryExtension(display, &event_base, &error_base) ||
        !::XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 5) || major < 1) {
      throw MonitorError("The X server does not offer RandR 1.5 monitors");
    }
    std::optional<Rect> work_area = desktop_work_area(display);
    int count = 0;
    ::XRRMonitorInfo* monitors =
        ::XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::vector<MonitorInfo> result;
    for (int i = 0; i < count; ++i) {
      const ::XRRMonitorInfo& m = monitors[i];
      MonitorInfo info;
      char* name = ::XGetAtomName(display, m.name);
      if (name != nullptr) {
        info.name = name;
        ::XFree(name);
      }
      info.rect = Rect{m.x, m.y, m.x + m.width, m.y + m.height};
      info.work_area = work_area ? intersect(info.rect, *work_area) : info.rect;
      info.primary = m.primary != 0;
      result.push_back(std::move(info));
    }
    if (monitors != nullptr) ::XRRFreeMonitors(monitors);
    return result;
  }

 private:
  const std::string display_name_;
};

}  // namespace

std::unique_ptr<Monitors> make_x11_monitors(std::string display_name) {
  return std::make_unique<X11Monitors>(std::move(display_name));
}

}  // namespace orvanta::platform
