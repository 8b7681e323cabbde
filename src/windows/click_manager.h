// ClickManager: the queue of the extension's `click` messages and the threads that run them.
//
// The `click` handler (click()) runs on the loopback server's request thread: it makes a job,
// queues it and waits for its one reply. The manager thread takes jobs in order: a job that waited
// more than 5 s is answered "click expired" without being run; ordinary jobs run side by side on a
// pool of 10 workers; a blocking job (one that blocks the user's input) waits until no ordinary
// job runs and then runs alone on the manager thread, holding the queue until it is done.
//
// Thread-safe: click() may be called from any number of threads; run() is the one manager thread.
// The count of running ordinary jobs is kept under one lock with a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/worker_thread.h"
#include "util/blocking_queue.h"
#include "util/clock.h"

namespace orvanta::windows {

// Where a job's one reply goes; a second reply is dropped with a warning.
class ClickReplySlot {
 public:
  void put(nlohmann::json reply);
  nlohmann::json wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<nlohmann::json> reply_;  // guarded by mutex_
};

struct ClickJob {
  nlohmann::json info;
  std::function<nlohmann::json(const nlohmann::json&)> execute;
  std::shared_ptr<ClickReplySlot> response_queue;
  MonotonicTime queued_at;
  bool blocking = false;
};

class ClickManager {
 public:
  static constexpr std::chrono::duration<double> kQueueTimeout{5.0};
  static constexpr int kWorkers = 10;

  // `execute` runs one click (ClickExecution::execute_click); `early_check` is the check made
  // before a bet's odds click is queued (it throws ClickValidationError to refuse it).
  ClickManager(Clock& clock, std::function<nlohmann::json(const nlohmann::json&)> execute,
               std::function<void(const nlohmann::json&)> early_check);

  // The `click` handler: returns the job's reply, waiting for it without a time limit.
  nlohmann::json click(const nlohmann::json& message);
  // The manager thread "ClickManager"; returns once `stop` holds and the running jobs ended.
  void run(const core::StopPredicate& stop);

  static bool is_blocking(const std::string& click_type);
  // Jobs waiting for the manager thread.
  size_t queued_jobs() const { return click_queue_.size(); }

 private:
  void run_job(ClickJob& job);
  bool expired(const ClickJob& job);

  Clock& clock_;
  std::function<nlohmann::json(const nlohmann::json&)> execute_;
  std::function<void(const nlohmann::json&)> early_check_;
  BlockingQueue<std::shared_ptr<ClickJob>> click_queue_;
  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  int running_ = 0;  // ordinary jobs running; guarded by running_mutex_
};

}  // namespace orvanta::windows
