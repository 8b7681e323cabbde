// InstanceLock: keeps the program single. Held for the life of the process: an exclusive
// flock on <runtime dir>/instance.lock, released by the kernel when the process ends, however
// it ends.
#pragma once

#include <filesystem>
#include <memory>

namespace orvanta::platform {

class InstanceLock {
 public:
  // The lock, or nullptr when another process holds it. Throws std::runtime_error when the lock
  // file cannot be opened at all.
  static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& lock_file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvanta::platform
