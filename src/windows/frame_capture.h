// FrameCapture: pictures of the virtual monitors for the user interface.
//
// While background operation runs, a thread ("BackgroundFrameCapture", at most one) takes every 2
// seconds a picture of each profile's virtual monitor, marks the running task's last click with a
// red cross, halves it, and stores it as "<frames>/<bookmaker>.jpg" (JPEG quality 70, written to a
// temporary file and renamed over the old one, so a reader never sees half a picture; a picture
// the file already holds is not written again). OpenCV works on the calling thread alone. The frame
// index (bookmaker -> capture time and file name) lists the pictures of the profiles that still
// have a display; the GUI lists it and the loopback server serves the files it names.
//
// Thread-safe: start and stop may be called from any thread; the index has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "windows/windows_context.h"

namespace orvanta::windows {

struct FrameEntry {
  std::string datetime;  // UTC, ISO 8601 with "+00:00"
  std::string filename;
};

class FrameCapture {
 public:
  static constexpr std::chrono::seconds kCaptureInterval{2};
  static constexpr double kScale = 0.5;
  static constexpr int kJpegQuality = 70;
  static constexpr int kClickMarkerSize = 24;

  FrameCapture(WindowsContext ctx, std::filesystem::path frames_dir);
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  // Starts the capture thread unless it runs.
  void start_frame_capture();
  // Stops it, waiting up to 3 s for it to end.
  void stop_frame_capture();
  bool capturing();

  // What one capturing thread keeps from frame to frame: the half-size picture (BGRX rows, no
  // padding), and a digest of each bookmaker's picture last written. A picture equal to the one
  // its file already holds is not encoded and written again (the file would get the same bytes);
  // its index entry still gets the new capture time. The capture thread keeps one for as long as
  // it runs.
  struct FrameBuffers {
    std::vector<std::uint8_t> half;
    std::map<std::string, std::uint64_t> written;
  };

  // One round: every profile with a display except "all"; then the index keeps only those.
  void capture_round();
  void capture_round(FrameBuffers& buffers);
  void capture_bookmaker_frame(const std::string& bookmaker, const std::string& display);
  void capture_bookmaker_frame(const std::string& bookmaker, const std::string& display,
                               FrameBuffers& buffers);

  // The index as {"<bookmaker>": {"datetime": ..., "filename": ...}}.
  nlohmann::json background_frames();
  std::vector<std::string> frame_filenames();
  const std::filesystem::path& frames_directory() const { return frames_dir_; }

  // "<name with runs of other characters than A-Z a-z 0-9 _ - made one _, trimmed of _>.jpg",
  // "bookmaker.jpg" when nothing is left.
  static std::string frame_filename(const std::string& bookmaker);

 private:
  struct Run {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;  // guarded by mutex
    bool done = false;  // guarded by mutex
  };
  void loop(std::shared_ptr<Run> run);

  WindowsContext ctx_;
  const std::filesystem::path frames_dir_;
  std::mutex thread_mutex_;
  std::thread thread_;        // guarded by thread_mutex_
  std::shared_ptr<Run> run_;  // guarded by thread_mutex_
  std::mutex frames_mutex_;
  std::map<std::string, FrameEntry> frames_;  // guarded by frames_mutex_
};

}  // namespace orvanta::windows
