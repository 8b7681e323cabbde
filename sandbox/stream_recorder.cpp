/*
 * Appends the changes of the configured markets to a file, one `mcm` line per round that has any.
 * start() runs a thread that calls record_once() and waits out the interval; stop() sets the flag,
 * wakes the thread and joins it. mutex_ guards the flag, the line count and the error text.
 */
#include "stream_recorder.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "util/json_text.h"

namespace orvanta::sandbox {

StreamRecorder::StreamRecorder(StreamRecorderOptions options, MarketSource source, Clock& clock)
    : options_(std::move(options)),
      source_(std::move(source)),
      clock_(clock),
      feed_(MarketDataFilter::everything(options_.ladder_levels)) {
  // Append mode keeps earlier recordings in the file.
  file_ = std::fopen(options_.path.c_str(), "ae");
  if (!file_) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open the stream recording " + options_.path.string());
  }
}

StreamRecorder::~StreamRecorder() {
  // The thread writes to the file, so it must be joined before the file is closed.
  stop();
  std::fclose(file_);
}

void StreamRecorder::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void StreamRecorder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StreamRecorder::record_once() {
  std::vector<nlohmann::ordered_json> changes =
      feed_.changes(source_(options_.market_ids), /*conflated=*/false);
  if (changes.empty()) return false;
  nlohmann::ordered_json line;
  line["op"] = "mcm";
  line["clk"] = std::to_string(++clock_count_);
  line["pt"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.utc_now().time_since_epoch())
          .count();
  line["mc"] = std::move(changes);
  std::string text = json_text::compact_ascii(line);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    // Saved first, since later calls may overwrite errno.
    int error = errno;
    std::clearerr(file_);
    throw std::system_error(error, std::generic_category(),
                            "cannot write the stream recording " + options_.path.string());
  }
  std::lock_guard lock(mutex_);
  ++lines_;
  return true;
}

uint64_t StreamRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> StreamRecorder::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void StreamRecorder::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // record_once() locks mutex_ itself, so holding it here would deadlock.
    lock.unlock();
    // Taken before recording, so the time spent writing counts towards the interval.
    MonotonicTime next = clock_.monotonic() + options_.interval;
    try {
      record_once();
    } catch (const std::exception& e) {
      lock.lock();
      error_ = e.what();
      return;
    }
    lock.lock();
    // The interval is measured on the Clock; the real wait is cut into short slices so that a
    // clock moved by hand (and stop()) is noticed promptly.
    while (!stopping_ && clock_.monotonic() < next) {
      wake_.wait_for(lock, options_.poll_interval);
    }
  }
}

}  // namespace orvanta::sandbox
