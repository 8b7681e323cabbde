// UploadTransport: the HTTP(S) POST that carries diagnostic uploads (flight recordings, saved
// pages, screenshots) and stops the moment its transfer is cancelled.
//
// One multipart/form-data request over a socket of its own: no retries, no redirects, no
// connection pool, nothing spooled to disk. Every wait (connect, TLS handshake, proxy tunnel,
// send, receive) is a non-blocking step repeated in 0.05-second polls, so a cancel from another
// thread (which shuts the socket down) ends it at once, and each limit holds: 5 seconds to connect
// to one address, 15 seconds of inactivity per socket operation, the caller's whole-upload limit
// (after which the transfer is cancelled), 65536-byte body chunks with a cancellation check before
// each, and at most 1048576 bytes of response body. Limits are measured on the injected clock.
//
// Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy, upper-case
// forms too); loopback hosts never use one, and only a plain http proxy is accepted. HTTPS is
// verified against ORVANTA_CA_BUNDLE, else CURL_CA_BUNDLE, else the system's trusted authorities,
// with the host name checked and sent for SNI.
//
// Thread-safe: post() runs on its caller's thread; the transfer is the only shared part.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/vendor_client.h"
#include "diagnostics/transfer.h"
#include "platform/environment.h"
#include "util/clock.h"

namespace orvanta::diagnostics {

// A failed upload with the system's own text ("Recording connect timeout", ...).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FilePart {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct UploadResponse {
  int status = 0;
  core::HttpHeaders headers;
  std::string body;
};

struct TransportLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds inactivity{15000};
  std::chrono::milliseconds poll_step{50};
  size_t chunk = 65536;
  size_t max_response_body = 1048576;
};

class UploadTransport {
 public:
  UploadTransport(const platform::Environment& env, Clock& clock, TransportLimits limits = {});

  UploadResponse post(const std::string& url, const FormFields& fields,
                      const std::vector<FilePart>& files, std::chrono::milliseconds time_limit,
                      Transfer& transfer);

 private:
  const platform::Environment& env_;
  Clock& clock_;
  TransportLimits limits_;
};

// The multipart body for the fields and files, with its Content-Type (boundary included).
std::pair<std::string, std::string> multipart_body(const FormFields& fields,
                                                   const std::vector<FilePart>& files);

}  // namespace orvanta::diagnostics
