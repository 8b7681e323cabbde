// Transfer: one diagnostic upload that any thread may cancel at once.
//
// The uploading thread attaches each socket it opens; cancel(), from any other thread, sets the
// one-way cancelled signal and shuts the attached socket down in both directions, so a connect,
// TLS handshake, send or receive blocked on it fails at once, and every later step raises
// Cancelled. The socket itself is closed by its owner, the uploading thread, never by cancel():
// closing a descriptor another thread is still using could let a new file take its number.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace orvanta::diagnostics {

// Raised by every step of a cancelled transfer.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Upload cancelled") {}
};

class Transfer {
 public:
  // Raises Cancelled when cancelled.
  void check() const;
  // Stores the socket; when already cancelled, shuts it down and raises Cancelled.
  void attach(int fd);
  // Forgets the socket (before its owner closes it).
  void detach(int fd);
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Waits up to `d`, ending early on cancellation; true when cancelled.
  bool wait(std::chrono::milliseconds d);

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::condition_variable cancelled_cv_;
  int fd_ = -1;  // guarded by mutex_
};

// The set of active transfers. The owner guards it with its own lock (the recording permission
// lock).
using ActiveTransfers = std::set<std::shared_ptr<Transfer>>;

}  // namespace orvanta::diagnostics
