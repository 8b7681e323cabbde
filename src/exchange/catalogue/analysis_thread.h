// AnalysisThread: what the race manager needs of a race's analysis thread.
//
// The race manager creates one per race when the race's first bookmaker price arrives, starts it
// as a background thread and keeps it for the life of the process. It never stops one: it only
// sets the thread's own status, "paused" when the automation stops and "active" when it starts
// again; a paused thread keeps running but does no work. A thread ends only by itself, and its
// object stays in the race manager's list afterwards.
//
// Implementations must be thread-safe: the status is set from the race manager thread while the
// analysis thread reads it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/worker_thread.h"

namespace orvanta::exchange {

enum class AnalysisStatus { active, paused };

class AnalysisThread {
 public:
  virtual ~AnalysisThread() = default;
  // Starts the background thread; called once.
  virtual void start() = 0;
  virtual void set_status(AnalysisStatus status) = 0;
  virtual AnalysisStatus status() const = 0;
};

// Creates (without starting) the analysis thread of one race, given the race name and the
// thread's stop predicate.
using AnalysisThreadFactory = std::function<std::shared_ptr<AnalysisThread>(
    const std::string& race_name, core::StopPredicate stop)>;

}  // namespace orvanta::exchange
