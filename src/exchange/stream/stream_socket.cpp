/*
 * Carries text lines over one non-blocking client socket, in the clear or through an OpenSSL
 * session that reaches the same descriptor by a small custom BIO. connect() opens TCP and then
 * runs the handshake under one deadline; after that read_line() alternates between cutting lines
 * from a buffer, reading more and waiting, while send_line() pushes out a whole line. Waiting goes
 * through one helper that polls the socket beside an eventfd, which stop() makes readable for
 * good. Reader and writers share the TLS session under ssl_mutex, which is released before a
 * thread polls.
 */
#include "exchange/stream/stream_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "exchange/stream/stream_error.h"

namespace orvanta::exchange {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

[[noreturn]] void fail(StreamErrorKind kind, const std::string& message) {
  throw StreamError(kind, message);
}

std::string errno_text(int error) { return std::strerror(error); }

// The newest OpenSSL error on this thread's queue (cleared), or `fallback`.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

bool is_ip_address(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// A BIO over the non-blocking socket that writes with MSG_NOSIGNAL, so a peer that has gone away
// gives an error instead of SIGPIPE killing the process.
int bio_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// SSL_get_error() reports WANT_WRITE only if the retry flag is set, so it is cleared before the
// call and set for errors that pass. EINTR counts as one; the caller then polls and tries again.
int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(bio_fd(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* out, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(bio_fd(bio), out, static_cast<size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  } else if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the write BIO during the handshake and takes a result of 0 or less as failure,
// so flush reports success although nothing is buffered here. Unknown commands answer 0, meaning
// not supported.
long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

// BIO_read() and BIO_write() refuse to run until init is set. There is no destroy callback, so
// freeing the BIO leaves the descriptor open for close_connection() to close.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvanta stream");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

// State and blocking logic behind StreamSocket. An `fd` below 0 means not connected, and a null
// `ssl` means plain TCP. buffer, start and scan have no lock, so they belong to the one reading
// thread.
struct StreamSocket::Impl {
  enum class Wait { ready, stopped, timeout };

  StreamSocketOptions options;
  int stop_fd = -1;
  std::atomic<bool> stop_requested{false};
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex ssl_mutex;    // one TLS call at a time (the reader and a writer share the session)
  std::mutex write_mutex;  // one line written at a time
  // Read buffer: bytes [start, size) are unread; [start, scan) hold no line end.
  std::string buffer;
  size_t start = 0;
  size_t scan = 0;

  ~Impl() {
    close_connection();
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Can run on a half-built connection, since each handle is tested and then reset. SSL_free()
  // also frees the BIO, which still refers to `fd`, so the descriptor is closed last.
  void close_connection() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Waits until `fd` is ready for `events`, stop() is called or the deadline passes.
  Wait wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (stop_requested.load()) return Wait::stopped;
      // Rounded up: with 0.4 ms left poll gets 1 ms, while rounding down would report a timeout
      // before the deadline. The time left is worked out anew on each pass, so a signal doesn't
      // extend the wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::timeout;
      int timeout_ms =
          static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
      pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(StreamErrorKind::network, "stream poll failed: " + errno_text(errno));
      }
      if (fds[1].revents != 0 || stop_requested.load()) return Wait::stopped;
      // Any event counts, including POLLERR and POLLHUP, which poll() reports unasked; the socket
      // call that follows then returns the actual error.
      if (fds[0].revents != 0) return Wait::ready;
    }
  }

  [[noreturn]] void fail_wait(Wait result, const char* what) {
    if (result == Wait::stopped) fail(StreamErrorKind::stopped, std::string(what) + ": stopped");
    fail(StreamErrorKind::timeout, std::string(what) + ": timed out");
  }

  // Leaves the first address that connects in `fd`. One deadline covers them all, so a timeout,
  // like a stop, ends the attempt instead of moving on; after other errors the next address is
  // tried.
  void connect_tcp(const std::string& host, int port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      fail(StreamErrorKind::network,
           "cannot resolve stream host " + host + ": " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
    std::string last_error = "no address";
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_error = errno_text(errno);
        continue;
      }
      int error = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          // A non-blocking connect finishes in the background, and the socket turns writable on
          // success and failure alike, so SO_ERROR has to be read to learn which. A refused
          // connection leaves ECONNREFUSED in `error`.
          Wait result = wait(POLLOUT, deadline);
          if (result != Wait::ready) {
            close_connection();
            fail_wait(result, ("connecting to stream host " + host).c_str());
          }
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
      if (error == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return;
      }
      last_error = errno_text(error);
      close_connection();
    }
    fail(StreamErrorKind::network,
         "cannot connect to stream host " + host + ":" + service + ": " + last_error);
  }

  void handshake(const std::string& host, Clock::time_point deadline) {
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) fail(StreamErrorKind::tls, openssl_error_text("cannot create the TLS context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Makes a peer that drops the connection without a close_notify look like an orderly close, so
    // read_some() reports `closed` rather than a TLS error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write() return once part of a long line is out, so write_all()
    // releases ssl_mutex between pieces and the reader gets its turn.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!options.ca_bundle.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, options.ca_bundle.c_str(), nullptr) != 1) {
        ERR_clear_error();
        fail(StreamErrorKind::tls, "cannot load the CA file " + options.ca_bundle);
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      fail(StreamErrorKind::tls, openssl_error_text("cannot load the system CA store"));
    }

    ssl = SSL_new(ctx);
    BIO* bio = ssl ? BIO_new(socket_bio_method()) : nullptr;
    if (!bio) fail(StreamErrorKind::tls, openssl_error_text("cannot create the TLS session"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries DNS names only. For a name, SSL_set1_host() makes the host check part of
    // verification.
    if (is_ip_address(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }

    for (;;) {
      int rc = SSL_connect(ssl);
      if (rc == 1) return;
      int error = SSL_get_error(ssl, rc);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        // A rejected certificate leaves a code that says why, so it is preferred to the queue's
        // general message. If the peer just hangs up, the code is still X509_V_OK.
        long verify = SSL_get_verify_result(ssl);
        std::string reason = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                                 : openssl_error_text("connection closed");
        ERR_clear_error();
        fail(StreamErrorKind::tls, "TLS handshake with stream host " + host + " failed: " + reason);
      }
      Wait result = wait(events, deadline);
      if (result != Wait::ready) fail_wait(result, ("TLS handshake with " + host).c_str());
    }
  }

  // Reads what is available into the buffer: the number of bytes read, 0 when nothing was
  // available yet (`want` then says what to wait for). Throws on end of stream and errors.
  size_t read_some(short& want) {
    size_t old = buffer.size();
    // Reads straight into the buffer's tail; both paths below then shrink it to what arrived. With
    // 100 bytes held and 40 read it goes to 65636, then to 140; a failed read puts it back to 100.
    buffer.resize(old + kReadChunk);
    char* into = buffer.data() + old;
    ssize_t got = 0;
    if (!ssl) {
      got = ::recv(fd, into, kReadChunk, 0);
      int error = errno;
      buffer.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) fail(StreamErrorKind::closed, "the stream connection was closed by the peer");
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        want = POLLIN;
        return 0;
      }
      fail(StreamErrorKind::network, "stream read failed: " + errno_text(error));
    }
    int error = 0;
    int sys_errno = 0;
    std::string ssl_text;
    {
      std::lock_guard lock(ssl_mutex);
      // SSL_get_error() also looks at this thread's error queue, so an old entry left there would
      // turn a simple WANT_READ into SSL_ERROR_SSL.
      ERR_clear_error();
      int n = SSL_read(ssl, into, static_cast<int>(kReadChunk));
      got = n;
      if (n <= 0) {
        error = SSL_get_error(ssl, n);
        sys_errno = errno;
        if (error == SSL_ERROR_SSL) ssl_text = openssl_error_text("TLS error");
        ERR_clear_error();
      }
    }
    buffer.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) return static_cast<size_t>(got);
    switch (error) {
      case SSL_ERROR_WANT_READ:
        want = POLLIN;
        return 0;
      case SSL_ERROR_WANT_WRITE:
        want = POLLOUT;
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        fail(StreamErrorKind::closed, "the stream connection was closed by the peer");
      case SSL_ERROR_SYSCALL:
        if (sys_errno == 0 || sys_errno == ECONNRESET) {
          fail(StreamErrorKind::closed, "the stream connection was closed by the peer");
        }
        fail(StreamErrorKind::network, "stream read failed: " + errno_text(sys_errno));
      default:
        fail(StreamErrorKind::tls, "stream TLS read failed: " + ssl_text);
    }
  }

  // Moves the next complete line out of the buffer; false when there is none yet.
  bool take_line(std::string& out) {
    // Starts at `scan`, so a long line arriving in many reads isn't searched from its beginning
    // each time. For "ab", "c\r", "\nd\r\n" the searches begin at 0, 2 and 4; the third finds the
    // end at 4, drops the CR and yields "abc".
    size_t end = buffer.find('\n', scan);
    if (end == std::string::npos) {
      scan = buffer.size();
      if (buffer.size() - start > options.max_line_bytes) too_long();
      return false;
    }
    size_t length = end - start;
    if (length > 0 && buffer[end - 1] == '\r') --length;
    if (length > options.max_line_bytes) too_long();
    out.assign(buffer, start, length);
    start = scan = end + 1;
    if (start == buffer.size()) {
      buffer.clear();
      start = scan = 0;
    } else if (start >= kReadChunk && start > buffer.size() / 2) {
      // Erasing moves the unread rest, so it waits until the consumed part is large and outweighs
      // that rest: at start 70000 it happens with 100000 bytes held, but not with 200000.
      buffer.erase(0, start);
      scan -= start;
      start = 0;
    }
    return true;
  }

  [[noreturn]] void too_long() {
    fail(StreamErrorKind::protocol,
         "stream line longer than " + std::to_string(options.max_line_bytes) + " bytes");
  }

  // Writes all of `data`; throws on failure, stop or no progress within the read time limit.
  void write_all(std::string_view data) {
    while (!data.empty()) {
      if (stop_requested.load()) fail(StreamErrorKind::stopped, "stream write: stopped");
      short want = 0;
      ssize_t sent = 0;
      if (!ssl) {
        sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
          int error = errno;
          if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            fail(StreamErrorKind::network, "stream write failed: " + errno_text(error));
          }
          want = POLLOUT;
        }
      } else {
        int error = 0;
        int sys_errno = 0;
        std::string ssl_text;
        {
          std::lock_guard lock(ssl_mutex);
          ERR_clear_error();
          // The length is capped at 1 << 30 to fit SSL_write()'s int. After WANT_READ or
          // WANT_WRITE `data` is unchanged, so the next call repeats the same bytes, as OpenSSL
          // demands of a retry.
          int n =
              SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
          sent = n;
          if (n <= 0) {
            error = SSL_get_error(ssl, n);
            sys_errno = errno;
            if (error == SSL_ERROR_SSL) ssl_text = openssl_error_text("TLS error");
            ERR_clear_error();
          }
        }
        if (sent <= 0) {
          if (error == SSL_ERROR_WANT_WRITE) {
            want = POLLOUT;
          } else if (error == SSL_ERROR_WANT_READ) {
            want = POLLIN;
          } else if (error == SSL_ERROR_SYSCALL) {
            fail(StreamErrorKind::network, "stream write failed: " + errno_text(sys_errno));
          } else {
            fail(StreamErrorKind::tls, "stream TLS write failed: " + ssl_text);
          }
        }
      }
      if (sent > 0) {
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      // The limit restarts with each wait, so a slow but moving peer doesn't time out. ssl_mutex
      // is already released; holding it here would lock out the reader for the whole wait.
      Wait result = wait(want, Clock::now() + options.read_timeout);
      if (result != Wait::ready) fail_wait(result, "stream write");
    }
  }
};

StreamSocket::StreamSocket(StreamSocketOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->stop_fd < 0) {
    fail(StreamErrorKind::network, "cannot create the stream stop event: " + errno_text(errno));
  }
}

StreamSocket::~StreamSocket() = default;

void StreamSocket::connect(const std::string& host, int port) {
  Impl& s = *impl_;
  if (s.stop_requested.load()) fail(StreamErrorKind::stopped, "stream connect: stopped");
  if (s.fd >= 0) fail(StreamErrorKind::network, "the stream socket is already connected");
  auto deadline = Clock::now() + s.options.connect_timeout;
  try {
    s.connect_tcp(host, port, deadline);
    if (s.options.tls) s.handshake(host, deadline);
  } catch (...) {
    // Puts `fd` back to -1, so connect() can be tried again after a failure. Once connected, `fd`
    // stays set until destruction, even after the peer closes.
    s.close_connection();
    throw;
  }
}

void StreamSocket::send_line(std::string_view text) {
  Impl& s = *impl_;
  // Held for the whole line, including the waits, so that lines from several threads don't
  // interleave. Text and CRLF are joined into one buffer to go out together.
  std::lock_guard lock(s.write_mutex);
  if (s.fd < 0) fail(StreamErrorKind::network, "the stream socket is not connected");
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  s.write_all(line);
}

bool StreamSocket::read_line(std::string& out) {
  Impl& s = *impl_;
  if (s.fd < 0 && !s.stop_requested.load()) {
    fail(StreamErrorKind::network, "the stream socket is not connected");
  }
  for (;;) {
    if (s.stop_requested.load()) return false;
    // Buffered lines come first: one read may have brought three, and these are handed out before
    // an end of stream or error on the socket is noticed.
    if (s.take_line(out)) return true;
    short want = 0;
    // Reads until nothing is available before it waits. With TLS, decrypted bytes may sit inside
    // the session where poll() can't see them, and waiting too early would stall on data already
    // received.
    if (s.read_some(want) > 0) continue;
    Impl::Wait result = s.wait(want, Clock::now() + s.options.read_timeout);
    if (result == Impl::Wait::stopped) return false;
    if (result == Impl::Wait::timeout) {
      fail(StreamErrorKind::timeout,
           "no data on the stream for " + std::to_string(s.options.read_timeout.count()) + " ms");
    }
  }
}

void StreamSocket::stop() {
  impl_->stop_requested.store(true);
  uint64_t one = 1;
  // The event only ever counts up; a failed write (counter full) still leaves it readable.
  [[maybe_unused]] ssize_t ignored = ::write(impl_->stop_fd, &one, sizeof one);
}

bool StreamSocket::stopped() const { return impl_->stop_requested.load(); }

}  // namespace orvanta::exchange
