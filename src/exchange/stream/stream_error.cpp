/*
 * Gives stream failures their printable names and the general kind seen by callers that catch
 * ExchangeError, and composes the text of a failure status. StreamStatusError builds its text
 * once, in its constructor, and passes it with the kind to StreamError, which maps that kind
 * through exchange_error_kind().
 */
#include "exchange/stream/stream_error.h"

namespace orvanta::exchange {

const char* to_string(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::network:
      return "network";
    case StreamErrorKind::timeout:
      return "timeout";
    case StreamErrorKind::tls:
      return "tls";
    case StreamErrorKind::closed:
      return "closed";
    case StreamErrorKind::protocol:
      return "protocol";
    case StreamErrorKind::status:
      return "status";
    case StreamErrorKind::stopped:
      return "stopped";
  }
  return "unknown";
}

// Lost, closed and stopped connections all come out as network, so a caller that must tell them
// apart needs StreamError::kind().
ExchangeErrorKind exchange_error_kind(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::timeout:
      return ExchangeErrorKind::timeout;
    case StreamErrorKind::tls:
      return ExchangeErrorKind::tls;
    case StreamErrorKind::protocol:
      return ExchangeErrorKind::bad_response;
    case StreamErrorKind::status:
      return ExchangeErrorKind::api;
    case StreamErrorKind::network:
    case StreamErrorKind::closed:
    case StreamErrorKind::stopped:
      return ExchangeErrorKind::network;
  }
  return ExchangeErrorKind::network;
}

namespace {

// Code INVALID_CLOCK with an empty message and a closed connection gives "stream status FAILURE
// INVALID_CLOCK (connection closed)".
std::string status_text(const std::string& error_code, const std::string& error_message,
                        bool connection_closed) {
  std::string text = "stream status FAILURE " + (error_code.empty() ? "(no code)" : error_code);
  if (!error_message.empty()) text += ": " + error_message;
  if (connection_closed) text += " (connection closed)";
  return text;
}

}  // namespace

// The base is initialised before the members, so status_text() reads both strings before they are
// moved from.
StreamStatusError::StreamStatusError(std::string error_code, std::string error_message,
                                     bool connection_closed)
    : StreamError(StreamErrorKind::status,
                  status_text(error_code, error_message, connection_closed)),
      error_code_(std::move(error_code)),
      error_message_(std::move(error_message)),
      connection_closed_(connection_closed) {}

}  // namespace orvanta::exchange
