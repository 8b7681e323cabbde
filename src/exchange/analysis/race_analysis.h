// RaceAnalysis: the analysis thread of one race (the `Race` thread).
//
// Started by the race manager when the race's first bookmaker prices arrive. A pass runs when the
// race's data change (bookmaker prices stored, a market snapshot routed to it), when one of its
// exchange prices turns stale, and otherwise once a second. Each pass asks the streaming manager
// for the exchange markets the race's bet types need, reads the newest streamed snapshot of each,
// writes the best back and lay prices into the race record, decides whether the race is over (or,
// for a sports event that restarts when it goes in play, whether it has gone in play), and runs the
// bet-type handlers. When the race is over it asks for its markets to be removed, tells the
// automation ("race_off") and marks the race; the thread then ends. While paused it only sleeps.
//
// Lock discipline: every read or write of the race record happens under the catalogue lock
// (SharedState::current_races), taken once per step; the handlers run under it for the whole
// calculation step. The routing queues and the stream task queue have their own locks and are
// used outside the catalogue lock, as is the diagnostic data.
//
// Thread-safe: set_status()/status() from any thread; the step functions are public for tests and
// must not run concurrently with the thread itself.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "exchange/analysis/bet_type_handler.h"
#include "exchange/catalogue/analysis_thread.h"
#include "exchange/streaming/current_streams.h"
#include "exchange/streaming/stream_task.h"

namespace orvanta::exchange {

// What every analysis thread shares; must outlive the threads.
struct RaceAnalysisDeps {
  core::SharedState& state;
  CurrentStreams& current_streams;
  StreamTaskQueue& stream_handler_queue;
  BetTypeHandlers handlers;
  std::function<double()> commission;  // the commission setting
  Shuffle shuffle;
};

// What reading the exchange concluded.
enum class ExchangeReading { active, completed, inplay };

class RaceAnalysis : public AnalysisThread {
 public:
  RaceAnalysis(std::string race_name, core::StopPredicate stop, const RaceAnalysisDeps& deps);
  // Ends the thread at its next check and waits for it.
  ~RaceAnalysis() override;
  RaceAnalysis(const RaceAnalysis&) = delete;
  RaceAnalysis& operator=(const RaceAnalysis&) = delete;

  void start() override;
  void set_status(AnalysisStatus status) override;
  AnalysisStatus status() const override { return status_; }

  // The thread body: the passes until the race closes, then the clean-up.
  void run();

  // The steps of one pass.
  void start_streaming();
  ExchangeReading read_exchange();
  void run_calculations();
  // Once, with the close reason ("completed", "inplay", "stopped" or "error").
  void clean_up(const std::string& close_reason);
  // How long the thread may wait for a signal before its rules need a pass anyway: until the
  // next exchange price turns stale, at most one second.
  Microseconds until_next_rule_time();

 private:
  bool race_exists();

  const std::string race_name_;
  const core::StopPredicate stop_;
  const RaceAnalysisDeps& deps_;
  std::atomic<AnalysisStatus> status_{AnalysisStatus::active};
  std::atomic<bool> ending_{false};
  // Raised when the race's data change (prices stored, a snapshot routed), on a status change
  // and at the end.
  const std::shared_ptr<ClockSignal> wake_;
  std::thread thread_;
};

// The factory the race manager creates analysis threads with.
AnalysisThreadFactory race_analysis_factory(const RaceAnalysisDeps& deps);

}  // namespace orvanta::exchange
