// The errors of the exchange API client.
//
// ExchangeError is every failure of an exchange call; its kind() says which: no HTTP answer
// (network, time-out, TLS), an HTTP status other than 2xx, an answer that is not the JSON-RPC
// answer expected (not JSON, no result, a field of the wrong type), or an error the exchange
// reported. ExchangeApiException, a kind of ExchangeError, is the exchange's own error (the
// JSON-RPC error object, usually carrying an APINGException): branch on error_code().
//
// Messages name the operation and the endpoint without query; they never carry the session token,
// request headers or request bodies. Plain values, safe to copy between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace orvanta::exchange {

enum class ExchangeErrorKind {
  network,          // no connection, DNS failure, connection reset, ...
  timeout,          // the connect or whole-call time limit was reached
  tls,              // handshake or certificate failure
  invalid_request,  // the request could not be sent as given (bad URL, malformed header)
  http_status,      // an HTTP status other than 2xx
  bad_response,     // not JSON, not a JSON-RPC answer, or a field missing or of the wrong type
  api,              // the exchange answered with an error (ExchangeApiException)
};

const char* to_string(ExchangeErrorKind kind);

class ExchangeError : public std::runtime_error {
 public:
  ExchangeError(ExchangeErrorKind kind, const std::string& message, int http_status = 0)
      : std::runtime_error(message), kind_(kind), http_status_(http_status) {}
  ExchangeErrorKind kind() const { return kind_; }
  // The HTTP status of the answer, or 0 when none arrived.
  int http_status() const { return http_status_; }

 private:
  ExchangeErrorKind kind_;
  int http_status_;
};

// The exchange's error object. For an operation error (APINGException, AccountAPINGException):
// error_code() such as "INVALID_SESSION_INFORMATION", error_details(), request_uuid(). A generic
// JSON-RPC failure (bad JSON, unknown method, bad params) has no such data: error_code() is empty
// and rpc_code() tells it (-32700, -32601, -32602, -32603).
struct ApiErrorInfo {
  int rpc_code = 0;            // error.code (-32099 for an operation error)
  std::string rpc_message;     // error.message, an internal tag such as "ANGX-0003"
  std::string exception_name;  // error.data.exceptionname, e.g. "APINGException"
  std::string error_code;      // error.data.<exception>.errorCode
  std::string error_details;   // error.data.<exception>.errorDetails
  std::string request_uuid;    // error.data.<exception>.requestUUID
};

class ExchangeApiException : public ExchangeError {
 public:
  ExchangeApiException(ApiErrorInfo info, const std::string& message, int http_status)
      : ExchangeError(ExchangeErrorKind::api, message, http_status), info_(std::move(info)) {}
  const std::string& error_code() const { return info_.error_code; }
  int rpc_code() const { return info_.rpc_code; }
  const ApiErrorInfo& info() const { return info_; }

 private:
  ApiErrorInfo info_;
};

// True for the exchange's refusals of a session (INVALID_SESSION_INFORMATION, NO_SESSION).
bool is_session_error_code(const std::string& error_code);
// True for an ExchangeApiException with such a code.
bool is_session_error(const std::exception& error);
// True for a failure that reached no answer of the exchange: no connection, a time-out, a TLS
// failure, an HTTP 5xx status.
bool is_unreachable_error(const std::exception& error);

}  // namespace orvanta::exchange
