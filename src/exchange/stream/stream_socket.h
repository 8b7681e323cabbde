// StreamSocket: a line-oriented client socket to the exchange stream, plain TCP or TLS.
//
// connect() resolves the host, connects within the connect time limit (trying each address in
// turn) and, with TLS, completes the handshake within the same limit: SNI is sent, the peer's
// certificate must chain to the CA file given (or to the system's store when none is given) and
// name the host. Lines are CRLF-terminated: send_line() writes the text and "\r\n" in full;
// read_line() returns the next complete line without its terminator, buffering what arrives in
// between (one read may carry several lines or part of one).
//
// Every wait polls the socket together with a stop event, so stop(), callable from any thread at
// any time (also before connect()), ends a blocked connect, read or write at once; the socket then
// stays stopped. Failures throw StreamError (network, timeout, tls, closed, protocol, stopped).
//
// Thread-safety: one thread connects and reads; send_line() may be called from other threads
// (writes are serialised, and TLS reads and writes never use the session at the same time);
// stop() from any thread. The socket must outlive those calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta::exchange {

struct StreamSocketOptions {
  bool tls = true;
  std::string ca_bundle;  // PEM file of trusted CA certificates; empty: the system's store
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A read fails with a time-out when nothing at all arrives for this long; a write fails when
  // it makes no progress for this long.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // A line longer than this is a protocol error, not an unbounded allocation.
  size_t max_line_bytes = size_t{256} << 20;
};

class StreamSocket {
 public:
  // Throws StreamError (network) when the stop event cannot be created.
  explicit StreamSocket(StreamSocketOptions options = {});
  ~StreamSocket();
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // Connects (and completes the TLS handshake); once per socket. Throws StreamError: network,
  // timeout, tls, stopped (stop() was called before or during the attempt).
  void connect(const std::string& host, int port);

  // Writes `text` followed by "\r\n". Throws StreamError (network, timeout, tls, stopped).
  void send_line(std::string_view text);

  // Waits for the next complete line and stores it in `out` (without CR/LF): true. False when
  // stop() was called. Throws StreamError: closed when the peer closed the connection (a partial
  // last line is dropped), timeout, network, tls, protocol (line too long).
  bool read_line(std::string& out);

  // Ends any blocked or later connect, read or write. Thread-safe, idempotent.
  void stop();
  bool stopped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::exchange
