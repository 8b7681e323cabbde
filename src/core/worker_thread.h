// WorkerThread: one long-lived, named worker thread.
//
// A worker is a body that runs until its stop predicate turns true (a few never stop). The
// thread is started by start() and joined by join(); destroying a WorkerThread whose body is
// still running detaches it, as the process ends without waiting for its workers.
// Not thread-safe: owned by the orchestrator.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace orvanta::core {

// Returns true once the worker must stop.
using StopPredicate = std::function<bool()>;

class WorkerThread {
 public:
  WorkerThread(std::string key, std::function<void()> body);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  const std::string& key() const { return key_; }
  void start();
  // Waits for the body to return.
  void join();

 private:
  std::string key_;
  std::function<void()> body_;
  std::thread thread_;
};

}  // namespace orvanta::core
