#include "platform/testing/xorg_dummy_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <stdlib.h>

#include "util/files.h"

namespace orvanta::platform::testing {
namespace {

namespace fs = std::filesystem;

// One 1920x1080 mode, the only one the screen starts with, so the screen is exactly its monitor.
// The virtual size only sizes the driver's first framebuffer; RandR grows the screen past it.
constexpr const char* kConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
    Virtual 8192 4096
  EndSubSection
EndSection
)";

}  // namespace

XorgDummySession::XorgDummySession() {
  if (!running_as_root()) {
    throw XTestServerError("The Xorg test desktop needs root (Xorg with the dummy driver)");
  }
  std::string pattern = (fs::temp_directory_path() / "orvanta-xorg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw XTestServerError("Unable to make a folder");
  dir_ = pattern;
  fs::create_directories(dir_ / "conf.d");
  write_file_atomic(dir_ / "xorg.conf", kConfig);
  try {
    start("Xorg", {"Xorg", "-config", (dir_ / "xorg.conf").string(), "-configdir",
                   (dir_ / "conf.d").string(), "-logfile", log_file().string(), "-displayfd", "3",
                   "-noreset", "-nolisten", "tcp", "-novtswitch"});
  } catch (const XTestServerError& e) {
    std::string log = fs::exists(log_file()) ? read_file(log_file()) : "";
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw XTestServerError(std::string(e.what()) + "\n" + log);
  }
}

XorgDummySession::~XorgDummySession() {
  stop_all();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string XorgDummySession::real_crtc_geometry() const {
  ::Display* display = ::XOpenDisplay(this->display().c_str());
  if (display == nullptr) throw XTestServerError("Unable to open " + this->display());
  std::string out;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  for (int i = 0; resources != nullptr && i < resources->noutput && out.empty(); ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (output != nullptr && output->name == std::string(kRealMonitor) && output->crtc != None) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
      if (crtc != nullptr) {
        out = std::to_string(crtc->width) + "x" + std::to_string(crtc->height) + "+" +
              std::to_string(crtc->x) + "+" + std::to_string(crtc->y);
        XRRFreeCrtcInfo(crtc);
      }
    }
    if (output != nullptr) XRRFreeOutputInfo(output);
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  ::XCloseDisplay(display);
  return out;
}

}  // namespace orvanta::platform::testing
