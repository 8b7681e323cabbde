// StreamRecorder: writes the sandbox's market stream to a file in the exchange's historical
// format, the input of orvanta-replay and of the stream benchmark.
//
// Every interval (by the Clock) the recorder asks the market source for its markets and runs them
// through a MarketChangeFeed (everything the sandbox serves, best offers to `ladder_levels`): a
// market seen for the first time is written as an image with its market definition, later only
// what changed, and a closed market once more with its final definition and then no longer. Each
// tick that changed anything appends one line {"op":"mcm","clk","pt","mc":[...]} (no id, no
// ct) and flushes it, so the file is complete up to the last line whenever it is read. An existing
// file is appended to: after a restart each market starts again with an image, which a replay
// applies as a fresh start of that market.
//
// start() and stop() are called from one thread; the recording runs on the recorder's own thread.
// record_once() writes one tick on the caller's thread (when the recorder's thread is not running).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "market_change_builder.h"
#include "stream_server.h"
#include "util/clock.h"

namespace orvanta::sandbox {

struct StreamRecorderOptions {
  std::filesystem::path path;
  std::chrono::milliseconds interval{1000};
  std::vector<std::string> market_ids;  // passed to the source; empty: the source's choice
  int ladder_levels = 3;
  std::chrono::milliseconds poll_interval{20};  // real time between looks at the clock
};

class StreamRecorder {
 public:
  // Opens (creates or appends to) the file; throws std::system_error naming it when that fails.
  StreamRecorder(StreamRecorderOptions options, MarketSource source, Clock& clock);
  ~StreamRecorder();
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // Starts recording on the recorder's thread: one tick now, then one every interval.
  void start();
  // Ends the recording thread after at most the current tick. Idempotent.
  void stop();

  // One tick: appends a line when anything changed and returns whether it did. Throws
  // std::system_error when the line cannot be written.
  bool record_once();

  // Lines written so far.
  uint64_t lines() const;
  // Why the recording thread stopped early (a write or the market source failed), if it did.
  std::optional<std::string> error() const;

 private:
  void run();

  StreamRecorderOptions options_;
  MarketSource source_;
  Clock& clock_;
  std::FILE* file_ = nullptr;
  MarketChangeFeed feed_;
  uint64_t clock_count_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;             // guarded by mutex_
  uint64_t lines_ = 0;                // guarded by mutex_
  std::optional<std::string> error_;  // guarded by mutex_
};

}  // namespace orvanta::sandbox
