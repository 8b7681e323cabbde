// VendorService: the sandbox's stand-in for the vendor's web service.
//
// An HTTP server on 127.0.0.1 that answers the vendor paths the program calls. It serves the
// update files now:
//   GET /files/checkUpdates.json       {"latestVersion": {"version": V, "url": <installer URL>}}
//   GET /files/orvanta_installer       the update package (404 when none was given)
//   GET /files/orvanta_installer.sig   its detached signature, made at start with the signing key
//                                      (404 without a key)
// The signature is Ed25519/Ed448 over the package itself, or RSA/ECDSA over its SHA-256 digest,
// matching what the program verifies. With corrupt_signature the served signature does not
// verify. The bet tracker paths (/tracker/...) are TrackerService's, the account paths
// (/accounts/...) AccountsService's, the diagnostics paths (/diagnostics/...)
// DiagnosticsService's (whose consent records the account data reports), and the pages opened
// in the user's browser are the plain
// vendor pages (vendor_pages.h).
//
// start() and stop() are called from one thread; requests are answered on the server's own
// threads while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "accounts_service.h"
#include "diagnostics_service.h"
#include "loopback_http_server.h"
#include "tracker_service.h"

namespace orvanta::sandbox {

struct VendorServiceOptions {
  int port = 0;  // 0: an ephemeral port
  std::string announce_version;
  std::optional<std::filesystem::path> update_package;
  std::optional<std::filesystem::path> update_signing_key;  // PEM private key
  bool corrupt_signature = false;
  TrackerServiceOptions tracker;
  AccountsServiceOptions accounts;
  DiagnosticsServiceOptions diagnostics;
};

class VendorService {
 public:
  // Reads the package and signs it; throws SandboxError when a file cannot be used.
  explicit VendorService(VendorServiceOptions options);
  ~VendorService();
  VendorService(const VendorService&) = delete;
  VendorService& operator=(const VendorService&) = delete;

  // Binds 127.0.0.1 and starts answering; throws SandboxError when the port cannot be bound.
  void start();
  void stop();

  // "http://127.0.0.1:<port>", valid after start().
  std::string origin() const;

  DiagnosticsService& diagnostics() { return diagnostics_; }

 private:
  void add_routes();
  // The options with the account data's consent taken from this service's consent records and
  // its flight-recording policy from this service's policy.
  VendorServiceOptions with_consent(VendorServiceOptions options);

  VendorServiceOptions options_;
  std::optional<std::string> package_;
  std::optional<std::string> signature_;
  DiagnosticsService diagnostics_{options_.diagnostics};
  TrackerService tracker_{options_.tracker};
  AccountsService accounts_{options_.accounts};
  LoopbackHttpServer server_{"vendor"};
};

// The detached signature of `data` by the PEM private key `private_key_pem`. Throws SandboxError
// when the key cannot be read or used.
std::string sign_package(const std::string& data, const std::string& private_key_pem);

}  // namespace orvanta::sandbox
