// ServiceConfig: every outside origin the program talks to, and the exchange application key.
//
// Each value is a deployment setting with a built-in default and an environment override:
//   ORVANTA_SERVER_BASE_URL       service origin (accounts, diagnostics, recordings); absent:
//                                 the vendor origin. Trailing "/" removed; must be a bare
//                                 HTTP(S) origin.
//   ORVANTA_VENDOR_ORIGIN         built-in vendor origin (update check, tracker, task history,
//                                 web pages)
//   ORVANTA_EXCHANGE_BETTING_URL  exchange betting JSON-RPC endpoint
//   ORVANTA_EXCHANGE_ACCOUNT_URL  exchange account JSON-RPC endpoint
//   ORVANTA_IDENTITY_ORIGIN       exchange identity service (interactive login, keepAlive, logout)
//   ORVANTA_EXCHANGE_SITE_ORIGIN  the exchange's web site (redirect target of the login page)
//   ORVANTA_STREAM_ENDPOINT       exchange stream "host:port"
//   ORVANTA_STREAM_TLS            "0" for a plain TCP stream (the sandbox), TLS otherwise
//   ORVANTA_EXCHANGE_APP_KEY      exchange application key (16 letters and digits)
//   ORVANTA_EXCHANGE_KEEP_ALIVE_SECONDS  how often the exchange session is kept alive (default
//                                 600: half the shortest session lifetime the exchange gives)
//   ORVANTA_UPDATE_PUBLIC_KEY     PEM file of the publisher key that signs update packages
//   ORVANTA_CA_BUNDLE             CA certificates for HTTPS (default: the system's)
// Immutable after loading; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/environment.h"

namespace orvanta::core {

// Start-up stops with this error when the service origin is not a bare HTTP(S) origin.
class ServiceOriginError : public std::runtime_error {
 public:
  ServiceOriginError() : std::runtime_error("ORVANTA_SERVER_BASE_URL must be an HTTP(S) origin") {}
};

struct ServiceConfig {
  std::string service_origin;
  std::string vendor_origin;
  std::string exchange_betting_url;
  std::string exchange_account_url;
  std::string identity_origin;
  std::string exchange_site_origin;
  std::string stream_host;
  int stream_port = 443;
  bool stream_tls = true;
  std::string app_key;
  int exchange_keep_alive_seconds = 600;
  std::string update_public_key_file;
  std::string ca_bundle;  // empty: the system's store
};

// Reads the configuration; throws ServiceOriginError for a bad ORVANTA_SERVER_BASE_URL and
// std::invalid_argument for another malformed value.
ServiceConfig load_service_config(const platform::Environment& env);

// The origin with trailing "/" removed, when it is scheme "http"/"https" and a host, optionally
// a port, and nothing else; throws ServiceOriginError otherwise.
std::string validate_service_origin(std::string origin);

// The service endpoints, each the origin named beside it followed by its path.
struct Endpoints {
  explicit Endpoints(const ServiceConfig& config);

  // service origin
  std::string accounts_endpoint;
  std::string diagnostics_logs_endpoint;
  std::string diagnostics_pages_endpoint;
  std::string diagnostics_flight_recordings_endpoint;
  // built-in vendor origin
  std::string check_updates_endpoint;
  std::string tracker_endpoint;
  std::string task_history_base_url;
  std::string profile_page;
  std::string question_page;
  std::string terms_page;
  std::string privacy_page;
  std::string landing_page;
  // exchange
  std::string interactive_login_endpoint;
  std::string api_endpoint;

  // view_invoice_page with its placeholder replaced.
  std::string view_invoice_page(const std::string& invoice_id) const;

 private:
  std::string vendor_origin_;
};

}  // namespace orvanta::core
