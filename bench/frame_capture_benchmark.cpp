// Background frames on a private Xvfb, on a 1920x1080 monitor showing a page-like picture:
//  - BM_GrabMonitor: the desktop's screen grab of the monitor alone; BM_GrabMonitorInPlace the
//    same handed out where it lies (no copy).
//  - BM_CaptureFrame: one frame as the capture thread takes it every 2 seconds: grab, mark the
//    last click, halve, write the JPEG and rename it over the last one, with the thread's buffers;
//    changed:0 the same when the picture is the one the file already holds (not written again).
// CPU time is this process's, every thread; the X server's part of a grab is in the real time
// only.
#include <benchmark/benchmark.h>
#include <unistd.h>

// After the benchmark library: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/shared_state.h"
#include "platform/desktop.h"
#include "platform/testing/xvfb_session.h"
#include "util/clock.h"
#include "windows/frame_capture.h"

namespace {

using namespace orvanta;

constexpr platform::Rect kMonitor{0, 0, 1920, 1080};

// A window over the monitor whose background is a page-like picture: white, with rows of dark
// "text" runs and a few coloured blocks, so that the JPEG has edges to encode.
class PagePicture {
 public:
  explicit PagePicture(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) std::abort();
    const int screen = DefaultScreen(x_);
    const int width = kMonitor.width(), height = kMonitor.height();
    auto* data = static_cast<char*>(std::malloc(size_t(width) * height * 4));
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    auto* pixels = reinterpret_cast<std::uint32_t*>(data);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t colour = 0xffffff;
        if ((y / 240 + x / 480) % 5 == 0) colour = 0x1f6feb;                    // blocks
        if (y % 24 < 14 && x % 480 > 40 && next() % 3 == 0) colour = 0x202020;  // text
        pixels[size_t(y) * width + x] = colour;
      }
    }
    XImage* image = XCreateImage(x_, DefaultVisual(x_, screen), DefaultDepth(x_, screen), ZPixmap,
                                 0, data, unsigned(width), unsigned(height), 32, 0);
    Pixmap picture = XCreatePixmap(x_, DefaultRootWindow(x_), unsigned(width), unsigned(height),
                                   unsigned(DefaultDepth(x_, screen)));
    GC gc = XCreateGC(x_, picture, 0, nullptr);
    XPutImage(x_, picture, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(x_, gc);
    XDestroyImage(image);  // frees data
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = picture;
    Window window = XCreateWindow(x_, DefaultRootWindow(x_), kMonitor.left, kMonitor.top,
                                  unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
    XMapRaised(x_, window);
    XSync(x_, False);
  }
  ~PagePicture() { XCloseDisplay(x_); }
  PagePicture(const PagePicture&) = delete;
  PagePicture& operator=(const PagePicture&) = delete;

 private:
  Display* x_;
};

struct Desk {
  platform::testing::XvfbSession session;
  PagePicture page{session.display()};
  std::shared_ptr<platform::Desktop> desktop = platform::open_x11_desktop(session.display());
};

// One X server for the program's benchmarks, ended with the program.
Desk& desk() {
  static Desk shared;
  return shared;
}

void BM_GrabMonitor(benchmark::State& state) {
  platform::Desktop& desktop = *desk().desktop;
  for (auto _ : state) benchmark::DoNotOptimize(desktop.capture(kMonitor));
}
BENCHMARK(BM_GrabMonitor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same handed out where it lies, as the capture thread takes it.
void BM_GrabMonitorInPlace(benchmark::State& state) {
  platform::Desktop& desktop = *desk().desktop;
  for (auto _ : state) {
    desktop.capture_in_place(kMonitor, [](const platform::BgraView& grab) {
      benchmark::DoNotOptimize(grab.pixels[grab.stride]);
    });
  }
}
BENCHMARK(BM_GrabMonitorInPlace)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// state.range(0): 1 when the picture changed since the last frame (it is written), 0 when it is
// the one the file holds.
void BM_CaptureFrame(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  core::SharedState shared(core::ServiceConfig{}, platform::Paths{}, std::make_shared<RealClock>());
  windows::WindowsContext ctx{shared, *desk().desktop, shared.automation_profiles, {}, {}};
  ctx.displays.monitor_rect = [](const std::string&) { return kMonitor; };
  shared.automation_profiles.create("Sandbox Bet");
  const auto frames_dir = std::filesystem::temp_directory_path() /
                          ("orvanta_frame_benchmark_" + std::to_string(::getpid()));
  {
    windows::FrameCapture frames(ctx, frames_dir);
    windows::FrameCapture::FrameBuffers buffers;  // kept from frame to frame, as the thread does
    for (auto _ : state) {
      if (changed) buffers.written.clear();  // as if the last picture had been another one
      frames.capture_bookmaker_frame("Sandbox Bet", "DESK-1", buffers);
    }
  }
  if (!std::getenv("KEEP_FRAMES")) std::filesystem::remove_all(frames_dir);
}
BENCHMARK(BM_CaptureFrame)
    ->ArgName("changed")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
