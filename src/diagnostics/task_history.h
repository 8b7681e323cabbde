// TaskHistory: the uploader of the task-outcome outbox and the runtime the automation scheduler
// records finished tasks through.
//
// The scheduler calls finished() once for every task that ends; the outcome is normalised and
// appended to the outbox under the account that ran the task. A background thread,
// "TaskHistoryUpload", ticks the uploader every 0.5 seconds: at most every 30 seconds it sends
// the signed-in account's oldest 50 events, deletes what the server accepted, quarantines an
// event the server rejects for good, and backs off after failures (60 s doubling to 3600 s, plus
// up to 10 s of jitter; a Retry-After is honoured). It runs whatever the Advanced Diagnostics
// setting is.
//
// Thread-safe: finished() runs on the scheduler's thread, tick() on the upload thread; they share
// only the outbox file.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "diagnostics/diagnostic_consent.h"
#include "diagnostics/task_outbox.h"
#include "util/clock.h"

namespace orvanta::diagnostics {

// An upload that did not deliver: its category and, where known, the HTTP status.
struct UploadFailure {
  std::string category;
  int status = 0;
  std::optional<double> retry_after;  // "http_retry"
  std::optional<int> rejected_index;  // "event_validation"
  std::string rejection;              // the server's error for the rejected event
};

struct UploadAnswer {
  std::set<std::string> accepted;
  std::optional<UploadFailure> failure;
};

// The POST of one batch; never throws.
UploadAnswer upload_batch(const HttpSend& send, const std::string& url,
                          const std::string& client_id,
                          const std::vector<nlohmann::ordered_json>& batch);

// Throws std::invalid_argument unless `origin` is https (or http on a loopback host) with no user
// name, password, query or fragment, and an empty or "/" path.
void check_task_history_origin(const std::string& origin);

class TaskHistoryUploader {
 public:
  TaskHistoryUploader(TaskOutbox& outbox, std::string origin, HttpSend send,
                      std::function<std::string()> client_id, Clock& clock,
                      std::function<double()> jitter = {});

  void tick();

  MonotonicTime next_attempt() const { return next_attempt_; }
  int failures() const { return failures_; }

 private:
  TaskOutbox& outbox_;
  std::string url_;
  bool origin_ok_ = false;
  HttpSend send_;
  std::function<std::string()> client_id_;
  Clock& clock_;
  std::function<double()> jitter_;
  MonotonicTime next_attempt_{};
  int failures_ = 0;
};

class TaskHistoryRuntime {
 public:
  TaskHistoryRuntime(core::SharedState& state, core::StopPredicate stop, HttpSend send);
  ~TaskHistoryRuntime();

  // Records a finished task (see the header comment); throws on a storage error.
  void finished(const nlohmann::json& task, const nlohmann::json& status,
                const nlohmann::json& reason);

  TaskOutbox& outbox() { return *outbox_; }

 private:
  core::SharedState& state_;
  core::StopPredicate stop_;
  std::unique_ptr<TaskOutbox> outbox_;
  std::unique_ptr<TaskHistoryUploader> uploader_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The runtime for the scheduler: the outbox of the built-in vendor origin beside the log
// directory, and its upload thread. Throws when it cannot be set up.
std::unique_ptr<TaskHistoryRuntime> create_runtime(core::SharedState& state,
                                                   core::StopPredicate stop, HttpSend send);

}  // namespace orvanta::diagnostics
