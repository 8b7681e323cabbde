// Message sockets: a private, message-preserving local channel between two programs of this
// system, a Unix-domain socket of type SOCK_SEQPACKET (one send is one message, boundaries kept).
//
// The display broker listens on one with MessageListener: the socket file is created exclusively
// (creation fails when anything already has that name) with owner-only permissions, serves exactly
// one client, refuses every later connection while it lives, and removes its file when destroyed.
// Clients connect with connect_message_socket(). Both ends accept only peers that run as this
// user. Every object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvanta::platform {

// What one receive brought.
struct ReceivedMessage {
  enum class Kind {
    kMessage,  // `text` holds one whole message (possibly empty)
    kClosed,   // the peer has closed its end
    kTooLong,  // the message was longer than allowed; it is discarded
  };
  Kind kind = Kind::kClosed;
  std::string text;
};

class MessageSocket {
 public:
  explicit MessageSocket(int fd) : fd_(fd) {}
  ~MessageSocket();
  MessageSocket(MessageSocket&& other) noexcept;
  MessageSocket& operator=(MessageSocket&& other) noexcept;

  // Sends one message, blocking until the socket takes it. Throws std::system_error (EPIPE when
  // the peer has gone).
  void send(std::string_view message);
  // Waits without limit for the next message of at most `max_size` bytes. Throws
  // std::system_error.
  ReceivedMessage receive(size_t max_size);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class MessageListener {
 public:
  // Creates the socket at `path` (mode 0600) and listens. Throws std::system_error: EADDRINUSE
  // when a file of that name exists already.
  explicit MessageListener(std::filesystem::path path);
  ~MessageListener();
  MessageListener(const MessageListener&) = delete;
  MessageListener& operator=(const MessageListener&) = delete;

  // Waits without limit for the one client (connections from other users are closed and
  // skipped), then refuses any further connection; the socket file stays until destruction.
  // Throws std::system_error.
  MessageSocket accept_one();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Connects to the socket at `path`: nullopt when nothing listens there, the listener refuses,
// or it runs as another user. Throws std::system_error on other failures.
std::optional<MessageSocket> connect_message_socket(const std::filesystem::path& path);

}  // namespace orvanta::platform
