#include "relay/seqpacket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvanta::relay {

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
  throw SeqpacketError(what + ": " + std::strerror(code), code);
}

// False when the path does not fit a socket address.
bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Waits until `fd` is readable: true. Throws SeqpacketStopped when `stop` asks for it.
void wait_readable(int fd, const StopWatch& stop) {
  while (true) {
    if (stop.stop_requested()) throw SeqpacketStopped();
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.event ? stop.event->fd() : -1, POLLIN, 0}};
    int timeout = stop.predicate ? static_cast<int>(stop.poll_interval.count()) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    if (fds[1].revents != 0) throw SeqpacketStopped();
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

bool SeqpacketError::peer_gone() const { return code_ == EPIPE || code_ == ECONNRESET; }

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) fail("eventfd", errno);
}

StopEvent::~StopEvent() { ::close(fd_); }

void StopEvent::signal() {
  uint64_t one = 1;
  // The counter only ever grows, so the event stays readable; a full counter is signalled too.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool StopEvent::signalled() const {
  pollfd fds{fd_, POLLIN, 0};
  return ::poll(&fds, 1, 0) > 0;
}

bool StopWatch::stop_requested() const {
  return (event && event->signalled()) || (predicate && predicate());
}

bool StopWatch::wait_for_stop(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (predicate) left = std::min(left, poll_interval);
    pollfd fds{event ? event->fd() : -1, POLLIN, 0};
    ::poll(&fds, 1, static_cast<int>(left.count()));
  }
  return true;
}

SeqpacketConnection::SeqpacketConnection(int fd) : fd_(fd) {}

SeqpacketConnection::~SeqpacketConnection() { close(); }

SeqpacketConnection::SeqpacketConnection(SeqpacketConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      pending_at_(other.pending_at_),
      stop_(std::move(other.stop_)) {}

SeqpacketConnection& SeqpacketConnection::operator=(SeqpacketConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    pending_at_ = other.pending_at_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void SeqpacketConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SeqpacketConnection::send_message(const char* data, size_t n) {
  while (::send(fd_, data, n, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) fail("send", errno);
  }
}

size_t SeqpacketConnection::read_some(char* buffer, size_t n) {
  if (n == 0) return 0;
  if (pending_at_ < pending_.size()) {
    size_t take = std::min(n, pending_.size() - pending_at_);
    std::memcpy(buffer, pending_.data() + pending_at_, take);
    pending_at_ += take;
    return take;
  }
  if (stop_) wait_readable(fd_, *stop_);
  // The size of the next message, so that none of it is cut off.
  ssize_t size;
  while ((size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC)) < 0) {
    if (errno != EINTR) fail("recv", errno);
  }
  char* target = buffer;
  if (static_cast<size_t>(size) > n) {
    pending_.resize(static_cast<size_t>(size));
    target = pending_.data();
  }
  ssize_t got;
  while ((got = ::recv(fd_, target, static_cast<size_t>(size), 0)) < 0) {
    if (errno != EINTR) fail("recv", errno);
  }
  if (target == buffer) return static_cast<size_t>(got);
  pending_.resize(static_cast<size_t>(got));
  pending_at_ = 0;
  return read_some(buffer, n);
}

std::optional<SeqpacketConnection> connect_seqpacket(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!make_address(path, address)) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  SeqpacketConnection connection(fd);
  // Non-blocking: a server whose queue is full answers EAGAIN at once instead of making us wait.
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) return std::nullopt;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::nullopt;
  if (!peer_is_this_user(fd)) return std::nullopt;
  return connection;
}

SeqpacketListener::SeqpacketListener(std::filesystem::path path) : path_(std::move(path)) {
  // The socket is bound and listening under a temporary name first and then renamed into place,
  // so a client that finds the path can always connect (no refusal between bind and listen).
  const std::filesystem::path bound_path = path_.string() + ".new";
  sockaddr_un address;
  if (!make_address(path_, address) || !make_address(bound_path, address)) {
    throw SeqpacketError("Socket path is too long: " + path_.string(), ENAMETOOLONG);
  }
  struct stat existing;
  if (::lstat(path_.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    throw SeqpacketError(path_.string() + " exists and is not a socket", EEXIST);
  }
  // Left by an earlier run, as is a socket at path_ (replaced by the rename below); the instance
  // lock keeps us single.
  if (::lstat(bound_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    ::unlink(bound_path.c_str());
  }
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) fail("socket", errno);
  auto close_and_fail = [&](const std::string& what) {
    int code = errno;
    ::close(fd_);
    fail(what, code);
  };
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close_and_fail("bind " + bound_path.string());
  }
  // Nobody can connect before the rename, so the mode is in place before the first client.
  if (::chmod(bound_path.c_str(), 0600) != 0 || ::listen(fd_, 8) != 0 ||
      ::rename(bound_path.c_str(), path_.c_str()) != 0) {
    int code = errno;
    ::unlink(bound_path.c_str());
    errno = code;
    close_and_fail("listen " + path_.string());
  }
}

SeqpacketListener::~SeqpacketListener() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

SeqpacketConnection SeqpacketListener::accept(const StopWatch& stop) {
  while (true) {
    wait_readable(fd_, stop);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      fail("accept", errno);
    }
    SeqpacketConnection connection(fd);
    if (peer_is_this_user(fd)) return connection;
  }
}

}  // namespace orvanta::relay
