// VendorClient: the HTTP(S) client for the vendor's web service and its file downloads.
//
// One object serves the whole process and is thread-safe: every call uses its own libcurl easy
// handle, while connections, DNS answers and TLS sessions are shared between calls (so a
// connection is kept alive and reused). Certificate verification is always on; the CA bundle is
// the configured file or the system's store. Proxies come from the usual environment variables
// (http_proxy, https_proxy, no_proxy); loopback addresses never go through a proxy. Responses
// may be gzip-compressed. Only http and https URLs are accepted, for the request and for every
// redirect.
//
// A call throws VendorHttpError only when no HTTP answer arrived (network failure, time-out,
// TLS failure, too many redirects, a malformed request). Any status code, 4xx and 5xx included,
// is returned as an HttpResponse: callers decide what 403, 410, 429 or 503 mean, or call
// raise_for_status(). Error messages name the method and the URL without its query, and never
// carry request headers or bodies (they may hold tokens).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/time.h"

namespace orvanta::core {

enum class HttpErrorKind {
  network,             // no connection, DNS failure, connection reset, ...
  timeout,             // connect or total time limit reached
  tls,                 // handshake or certificate failure
  too_many_redirects,  // the redirect bound was reached
  invalid_request,     // bad URL, scheme other than http(s), header with a line break
  status,              // raise_for_status() on a non-2xx answer
  bad_json,            // the body is not JSON
};

const char* to_string(HttpErrorKind kind);

class VendorHttpError : public std::runtime_error {
 public:
  VendorHttpError(HttpErrorKind kind, const std::string& message, int status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  HttpErrorKind kind() const { return kind_; }
  // The HTTP status for kind() == status, otherwise 0.
  int status() const { return status_; }

 private:
  HttpErrorKind kind_;
  int status_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Response headers in arrival order, looked up without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value of the header, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  const HeaderList& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  HeaderList entries_;
};

struct RequestOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole request
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  bool follow_redirects = true;
  int max_redirects = 5;
  // When set: the request also fails as a time-out once no byte has moved for this long (whole
  // seconds), well before `timeout`.
  std::optional<std::chrono::seconds> read_timeout;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // sent with any method, GET included
  RequestOptions options;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, after followed redirects
  std::string body;
  std::string method;  // of the request, for messages
  std::string url;     // the requested URL without its query, for messages

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The Retry-After wait (delta-seconds or HTTP-date relative to the clock's UTC now), or
  // nullopt when the header is absent or unreadable.
  std::optional<std::chrono::seconds> retry_after(Clock& clock) const;
  // Throws VendorHttpError (kind status) unless ok().
  void raise_for_status() const;
  // The body parsed as JSON; throws VendorHttpError (kind bad_json) otherwise.
  nlohmann::json json() const;
};

// Reads a Retry-After value: a non-negative number of seconds, or an HTTP-date (IMF-fixdate,
// RFC 850 or asctime form), giving the seconds from `now` to it (0 when it has passed).
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, UtcTime now);

struct VendorClientConfig {
  std::string ca_bundle;   // empty: the system's CA store
  std::string user_agent;  // empty: "Orvanta/<version>"
};

class VendorClient {
 public:
  explicit VendorClient(VendorClientConfig config = {});
  ~VendorClient();
  VendorClient(const VendorClient&) = delete;
  VendorClient& operator=(const VendorClient&) = delete;

  // Sends the request and returns whatever HTTP answer arrives.
  HttpResponse send(const HttpRequest& request);

  // JSON request: Accept: application/json; a body is sent as JSON (GET may carry one too).
  HttpResponse request_json(const std::string& method, const std::string& url,
                            const std::optional<nlohmann::json>& body = std::nullopt,
                            const HeaderList& headers = {}, const RequestOptions& options = {});
  HttpResponse get_json(const std::string& url,
                        const std::optional<nlohmann::json>& body = std::nullopt,
                        const HeaderList& headers = {}, const RequestOptions& options = {});
  HttpResponse post_json(const std::string& url, const nlohmann::json& body,
                         const HeaderList& headers = {}, const RequestOptions& options = {});
  // Plain GET whose body is taken as raw bytes (downloads).
  HttpResponse get_bytes(const std::string& url, const HeaderList& headers = {},
                         const RequestOptions& options = {});

 private:
  struct Shared;
  VendorClientConfig config_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace orvanta::core
