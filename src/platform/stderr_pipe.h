// StderrPipe: the process's standard error turned into a pipe that the process reads itself.
//
// After redirect(), whatever this process or its children write to standard error arrives at
// read_available(); the original standard error stays reachable through write_original(). One
// reader thread at a time; write_original() may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvanta::platform {

class StderrPipe {
 public:
  // Replaces standard error with the pipe. Throws std::system_error when it cannot.
  static std::unique_ptr<StderrPipe> redirect();
  ~StderrPipe();
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Appends what the pipe holds now, without blocking. False at end of input or on a read error.
  bool read_available(std::string& out);
  // Blocks until there is something to read or the pipe has closed. False on an error.
  bool wait_readable();
  // Writes to the standard error the process had before redirect().
  void write_original(std::string_view text);

 private:
  StderrPipe(int read_fd, int original_fd) : read_fd_(read_fd), original_fd_(original_fd) {}
  int read_fd_;
  int original_fd_;
};

}  // namespace orvanta::platform
