/*
 * Carries clicks from the calling thread to the threads that run them, and their replies back.
 * click() queues a job and sleeps on its reply slot; run() takes jobs one at a time and passes
 * ordinary ones to its workers through a second queue, but runs a blocking one itself, so later
 * jobs cannot start meanwhile. running_ links the two sides: run() raises it before a hand-over
 * and a worker lowers it once the job has its reply.
 */
#include "windows/click_manager.h"

#include <thread>
#include <vector>

#include "core/logging.h"
#include "platform/thread_name.h"
#include "windows/click_execution.h"
#include "windows/click_validation.h"

namespace orvanta::windows {
namespace {

using nlohmann::json;

auto log() { return core::logger("click_manager"); }

std::string click_type_of(const json& message) {
  auto type = message.find("click_type");
  return type != message.end() && type->is_string() ? type->get<std::string>() : "unknown";
}

}  // namespace

void ClickReplySlot::put(json reply) {
  {
    std::lock_guard lock(mutex_);
    // The first reply wins, because the waiting caller may already have taken it.
    if (reply_) {
      log()->warn("Click response receiver is no longer available");
      return;
    }
    reply_ = std::move(reply);
  }
  ready_.notify_all();
}

json ClickReplySlot::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a reply put before the wait began, whose notification would otherwise be
  // missed.
  ready_.wait(lock, [this] { return reply_.has_value(); });
  return *reply_;
}

ClickManager::ClickManager(Clock& clock, std::function<json(const json&)> execute,
                           std::function<void(const json&)> early_check)
    : clock_(clock), execute_(std::move(execute)), early_check_(std::move(early_check)) {}

bool ClickManager::is_blocking(const std::string& click_type) {
  return is_blocking_click(click_type);
}

json ClickManager::click(const json& message) {
  const MonotonicTime started = clock_.monotonic();
  const std::string raw_type = click_type_of(message);
  json reply;
  try {
    // Runs on the caller's thread, so a refused click never enters the queue. The
    // ClickValidationError handler below serves this call; the same exception thrown while the job
    // runs becomes "click failed" in run_job().
    if (early_check_) early_check_(message);
    auto job = std::make_shared<ClickJob>();
    job->info = message;
    job->execute = execute_;
    job->response_queue = std::make_shared<ClickReplySlot>();
    job->queued_at = clock_.monotonic();
    job->blocking = is_blocking(raw_type);
    click_queue_.put(job);
    reply = job->response_queue->wait();
  } catch (const ClickValidationError& e) {
    log()->error("Rejected click with invalid task details: {}", e.what());
    reply = {{"msg", "invalid details"}};
  } catch (const std::exception& e) {
    log()->error("Unable to queue click: {}", e.what());
    reply = {{"msg", "click failed"}};
  }
  std::string bookmaker = "unknown";
  auto source = message.find("source");
  if (source != message.end() && source->is_object()) {
    auto name = source->find("bookmaker");
    if (name != source->end() && name->is_string()) bookmaker = name->get<std::string>();
  }
  log()->info("Click call completed in {:.3f}s ({}, {})",
              std::chrono::duration<double>(clock_.monotonic() - started).count(), bookmaker,
              raw_type);
  return reply;
}

bool ClickManager::expired(const ClickJob& job) {
  // A wait of exactly 5 s is still in time.
  return clock_.monotonic() - job.queued_at > kQueueTimeout;
}

void ClickManager::run_job(ClickJob& job) {
  // Checked a second time because the job may have gone on waiting, for a free worker or for
  // ordinary jobs to finish, after run() checked it.
  if (expired(job)) {
    log()->warn("Discarding expired {} click after {:.2f}s", click_type_of(job.info),
                std::chrono::duration<double>(clock_.monotonic() - job.queued_at).count());
    job.response_queue->put({{"msg", "click expired"}});
    return;
  }
  json reply;
  try {
    reply = job.execute(job.info);
  } catch (const std::exception& e) {
    log()->error("Unhandled exception while executing click: {}", e.what());
    reply = {{"msg", "click failed"}};
  }
  job.response_queue->put(std::move(reply));
}

void ClickManager::run(const core::StopPredicate& stop) {
  platform::set_current_thread_name("ClickManager");
  log()->info("ClickManager thread started");
  // Workers wait for work without waking up in between; an empty job tells one to end.
  BlockingQueue<std::shared_ptr<ClickJob>> work;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([this, &work, i] {
      platform::set_current_thread_name("ClickWorker-" + std::to_string(i));
      for (;;) {
        std::shared_ptr<ClickJob> job = work.get();
        if (!job) return;
        run_job(*job);
        {
          // Taking the lock keeps run() from missing the change between its test of running_ and
          // the start of its wait.
          std::lock_guard lock(running_mutex_);
          --running_;
        }
        running_changed_.notify_all();
      }
    });
  }

  while (!stop()) {
    auto next = click_queue_.get(std::chrono::milliseconds(100));
    if (!next) continue;
    ClickJob& job = **next;
    if (expired(job)) {
      job.response_queue->put({{"msg", "click expired"}});
      continue;
    }
    if (job.blocking) {
      std::unique_lock lock(running_mutex_);
      // The timed wait lets a stop be noticed even when no worker reports. Only this thread raises
      // running_, so a 0 seen here stays 0 while the blocking job runs.
      while (running_ > 0 && !stop()) {
        running_changed_.wait_for(lock, std::chrono::milliseconds(100));
      }
      lock.unlock();
      run_job(job);
      continue;
    }
    {
      std::lock_guard lock(running_mutex_);
      // Counted before the hand-over, since a blocking job taken next could otherwise see 0 and
      // start beside this one. An eleventh job still waiting for a worker counts too.
      ++running_;
    }
    work.put(*next);
  }

  // A worker ends after taking one empty job, so each needs its own. The joins must finish before
  // work goes out of scope, because the workers use it by reference.
  for (int i = 0; i < kWorkers; ++i) work.put(nullptr);
  for (auto& worker : workers) worker.join();
  log()->info("ClickManager thread stopped");
}

}  // namespace orvanta::windows
