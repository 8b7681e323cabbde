// Seqpacket sockets: the local, message-preserving channel between pipe_proxy and the main
// program, a Unix-domain socket of type SOCK_SEQPACKET in the private runtime directory.
//
// One send is one message. SeqpacketConnection::read_some() presents the messages as a byte
// stream (the rest of a message stays for the next call), so the frame reader takes exactly the
// bytes it asks for whether a peer sent length and body as two messages or as one.
//
// Both ends check that the peer runs as this user. A listener binds with owner-only permissions
// and removes its socket file when destroyed. Waits in the server can be ended from another
// thread through a StopEvent. Connections, listeners and events are owned by one thread each;
// StopEvent::signal() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvanta::relay {

// A socket call failed; `code` is the errno value.
class SeqpacketError : public std::runtime_error {
 public:
  SeqpacketError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // The peer closed its end (EPIPE, ECONNRESET): the connection is simply gone.
  bool peer_gone() const;

 private:
  int code_;
};

// A wait ended because the stop event was signalled or the stop predicate turned true.
class SeqpacketStopped : public std::runtime_error {
 public:
  SeqpacketStopped() : std::runtime_error("Stopped") {}
};

// A latch that wakes every wait polling it, once signalled, for good.
class StopEvent {
 public:
  StopEvent();  // throws SeqpacketError
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void signal();
  bool signalled() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// How a server-side wait ends early: the event at once, the predicate within `poll_interval`.
struct StopWatch {
  explicit StopWatch(const StopEvent* event, std::function<bool()> predicate = {},
                     std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100))
      : event(event), predicate(std::move(predicate)), poll_interval(poll_interval) {}

  const StopEvent* event;
  std::function<bool()> predicate;
  std::chrono::milliseconds poll_interval;

  bool stop_requested() const;
  // Waits up to `d` for a stop request: true when one came.
  bool wait_for_stop(std::chrono::milliseconds d) const;
};

class SeqpacketConnection {
 public:
  explicit SeqpacketConnection(int fd);
  ~SeqpacketConnection();
  SeqpacketConnection(SeqpacketConnection&& other) noexcept;
  SeqpacketConnection& operator=(SeqpacketConnection&& other) noexcept;

  // Waits made by read_some() end with SeqpacketStopped when `stop` asks for it. Without a stop
  // watch, reads block until data or end of input.
  void set_stop_watch(StopWatch stop) { stop_ = std::move(stop); }

  // Sends one message. Throws SeqpacketError.
  void send_message(const char* data, size_t n);
  // Up to `n` bytes of the message stream; 0 at end of input (the peer closed its end). Throws
  // SeqpacketError, or SeqpacketStopped.
  size_t read_some(char* buffer, size_t n);

  int fd() const { return fd_; }

 private:
  void close();

  int fd_ = -1;
  std::string pending_;  // the unread rest of the last message
  size_t pending_at_ = 0;
  std::optional<StopWatch> stop_;
};

// Connects to the socket at `path` without waiting: nullopt when no server is there, the server
// cannot take another connection now, access is refused, or the server runs as another user.
std::optional<SeqpacketConnection> connect_seqpacket(const std::filesystem::path& path);

class SeqpacketListener {
 public:
  // Binds `path` with mode 0600 and listens. A socket file left by an earlier run is replaced;
  // any other file at `path` is an error. Throws SeqpacketError.
  explicit SeqpacketListener(std::filesystem::path path);
  ~SeqpacketListener();  // closes and removes the socket file
  SeqpacketListener(const SeqpacketListener&) = delete;
  SeqpacketListener& operator=(const SeqpacketListener&) = delete;

  // Waits for the next connection from this user; connections from other users are closed and
  // skipped. Throws SeqpacketStopped when `stop` asks for it, SeqpacketError on a failure.
  SeqpacketConnection accept(const StopWatch& stop);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The largest message the writers of this program send on a seqpacket socket; longer bodies go
// as several messages.
inline constexpr size_t kMaxSeqpacketMessage = 64 * 1024;

}  // namespace orvanta::relay
