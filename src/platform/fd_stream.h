// FdStream: one two-way byte stream to another program made of two descriptors, one read and one
// written (two pipes, or both ends the same socket), as the web view's DevTools connection uses.
//
// read_some() blocks until bytes arrive; write_all() writes everything or reports that the other
// side has gone, without SIGPIPE. shutdown() makes a blocked or later read_some() return end of
// input and closes the write side, so the peer sees end of input too. Thread-safe for one reader
// thread and any number of writer threads (each write_all() is written whole before the next).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvanta::platform {

class FdStream {
 public:
  // Takes ownership of both descriptors (they may be the same). Throws std::system_error when the
  // stream cannot be set up.
  FdStream(int read_fd, int write_fd);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Appends what arrives to `out` (at least one byte). False at end of input, on an error and
  // after shutdown().
  bool read_some(std::string& out);
  // False when the bytes could not all be written (the other side has gone, or after shutdown()).
  bool write_all(std::string_view bytes);
  // Twice-safe.
  void shutdown();

 private:
  int read_fd_;
  int write_fd_;  // guarded by write_mutex_; -1 once shut down
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex write_mutex_;
};

// The descriptors for talking to a child program over two pipes: this side's stream, and the
// child's reading and writing ends, to be handed over as its descriptors (FdMapping) and then
// closed here (the destructor closes them when still open).
struct ChildPipes {
  ChildPipes();
  ~ChildPipes();
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  std::unique_ptr<FdStream> stream;
  int child_read = -1;   // the child reads what `stream` writes
  int child_write = -1;  // the child writes what `stream` reads
  // Closes this process's copies of the child's ends (after the child has started).
  void close_child_ends();
};

}  // namespace orvanta::platform
