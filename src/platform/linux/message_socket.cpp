// SOCK_SEQPACKET Unix-domain sockets for the display broker and its client.
#include "platform/message_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace orvanta::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what, int code) {
  throw std::system_error(code, std::generic_category(), what);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    throw_errno("Socket path too long: " + text, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace

MessageSocket::~MessageSocket() {
  if (fd_ >= 0) ::close(fd_);
}

MessageSocket::MessageSocket(MessageSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MessageSocket::send(std::string_view message) {
  while (true) {
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) return;  // a seqpacket send takes the whole message or fails
    if (errno != EINTR) throw_errno("Unable to send a message", errno);
  }
}

ReceivedMessage MessageSocket::receive(size_t max_size) {
  std::vector<char> buffer(max_size + 1);
  while (true) {
    // MSG_TRUNC makes recv report the message's real length.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return {ReceivedMessage::Kind::kClosed, {}};
      throw_errno("Unable to receive a message", errno);
    }
    if (static_cast<size_t>(n) > max_size) return {ReceivedMessage::Kind::kTooLong, {}};
    if (n > 0) return {ReceivedMessage::Kind::kMessage, std::string(buffer.data(), n)};
    // Zero bytes are either an empty message or the end: the end leaves the peer's side shut.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) {
      return {ReceivedMessage::Kind::kClosed, {}};
    }
    return {ReceivedMessage::Kind::kMessage, {}};
  }
}

MessageListener::MessageListener(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un address = socket_address(path_);
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("Unable to create a socket", errno);
  // bind() creates the file exclusively (EADDRINUSE when the name exists); the mask makes it
  // owner-only from the start.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd_);
    fd_ = -1;
    throw_errno("Unable to create socket " + path_.string(), bind_error);
  }
  if (::listen(fd_, 1) != 0) {
    int listen_error = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    throw_errno("Unable to listen on socket " + path_.string(), listen_error);
  }
}

MessageListener::~MessageListener() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

MessageSocket MessageListener::accept_one() {
  while (true) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw_errno("Unable to accept a connection", errno);
    }
    if (!peer_is_this_user(client)) {
      ::close(client);
      continue;
    }
    // A listening socket shut for reading refuses every later connect (ECONNREFUSED) while its
    // name stays taken.
    ::shutdown(fd_, SHUT_RDWR);
    return MessageSocket(client);
  }
}

std::optional<MessageSocket> connect_message_socket(const std::filesystem::path& path) {
  sockaddr_un address = socket_address(path);
  // Non-blocking, so that a listener whose queue is full answers EAGAIN instead of holding the
  // caller; the connection is made blocking once it stands.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw_errno("Unable to create a socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EACCES) {
      return std::nullopt;
    }
    throw_errno("Unable to connect to " + path.string(), error);
  }
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    throw_errno("Unable to set up the connection to " + path.string(), error);
  }
  return MessageSocket(fd);
}

}  // namespace orvanta::platform
