// The errors of the exchange stream client.
//
// StreamError is every failure of the stream connection. It is a kind of ExchangeError, so one
// handler catches "a failure of the exchange client" whether it came from a JSON-RPC call or from
// the stream; kind() says what went wrong on the stream:
//   network   no connection, DNS failure, connection reset, a failed write;
//   timeout   the connect time limit passed, or nothing arrived within the read time limit;
//   tls       handshake or certificate failure (untrusted, wrong host name);
//   closed    the exchange closed the connection;
//   protocol  a line that is not a stream message, an unexpected message, a line too long;
//   status    the exchange reported a failure (StreamStatusError: branch on error_code());
//   stopped   stop() was called while connecting or subscribing (not a fault of either side).
//
// Messages never carry the session token or the text of a line received. Plain values, safe to
// copy between threads.
#pragma once

#include <string>
#include <utility>

#include "exchange/api/api_error.h"

namespace orvanta::exchange {

enum class StreamErrorKind { network, timeout, tls, closed, protocol, status, stopped };

const char* to_string(StreamErrorKind kind);

// The ExchangeErrorKind a stream failure is reported as to callers that catch ExchangeError.
ExchangeErrorKind exchange_error_kind(StreamErrorKind kind);

class StreamError : public ExchangeError {
 public:
  StreamError(StreamErrorKind kind, const std::string& message)
      : ExchangeError(exchange_error_kind(kind), message), kind_(kind) {}
  // The stream's own kind (ExchangeError::kind() gives the general one).
  StreamErrorKind kind() const { return kind_; }

 private:
  StreamErrorKind kind_;
};

// A `status` message with statusCode FAILURE: the answer to one of this client's requests, or an
// error the exchange reported on its own (e.g. TIMEOUT before closing an idle connection).
class StreamStatusError : public StreamError {
 public:
  StreamStatusError(std::string error_code, std::string error_message, bool connection_closed);

  // e.g. "INVALID_SESSION_INFORMATION", "SUBSCRIPTION_LIMIT_EXCEEDED", "INVALID_CLOCK"
  const std::string& error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }
  // True when the exchange closed the connection after reporting the error.
  bool connection_closed() const { return connection_closed_; }
  // The clocks of a resubscription were refused: subscribe afresh without them.
  bool invalid_clock() const { return error_code_ == "INVALID_CLOCK"; }

 private:
  std::string error_code_;
  std::string error_message_;
  bool connection_closed_;
};

}  // namespace orvanta::exchange
