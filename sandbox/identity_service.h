// IdentityService: the sandbox's stand-in for the exchange's identity (login) service.
//
// An HTTP server on 127.0.0.1 with its own port:
//   GET  /view/login?product=<app key>&url=<return URL>  the interactive login form (both
//        parameters required, product must be the application key; otherwise an error page)
//   POST /view/login   the form: opens a session, sets the cookie "ssoid=<token>; Path=/" and
//        redirects (302) to the return URL; wrong credentials show the form again
//   POST /api/login    form username/password with X-Application: {"token","product","status",
//        "error"}, status "SUCCESS" or "FAIL" (INVALID_USERNAME_OR_PASSWORD,
//        INPUT_VALIDATION_ERROR, INVALID_APP_KEY)
//   POST /api/keepAlive, /api/logout   with X-Authentication: the same shape; "FAIL" with
//        "NO_SESSION" for a token that is not open; logout closes the session.
// Credentials: the configured user name and password, or any non-empty pair when none is set.
// The form comes filled in with the demo account (the configured pair, else kDemoUsername and
// kDemoPassword); with auto_login it submits itself as soon as it loads, except when it is shown
// again after a refusal.
// Session tokens never reach the log.
//
// start() and stop() are called from one thread; requests are answered on the server's own
// threads while it runs. The sessions must outlive the service.
#pragma once

#include <optional>
#include <string>

#include "loopback_http_server.h"
#include "sessions.h"

namespace orvanta::sandbox {

inline constexpr const char* kDemoUsername = "demo@orvanta.test";
inline constexpr const char* kDemoPassword = "sandbox-demo";

struct IdentityServiceOptions {
  int port = 0;  // 0: an ephemeral port
  // The sandbox account; unset: any non-empty user name and password log in.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool auto_login = false;  // the login form submits itself
};

class IdentityService {
 public:
  IdentityService(Sessions& sessions, IdentityServiceOptions options = {});
  ~IdentityService();
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  // Binds 127.0.0.1 and starts answering; throws SandboxError when the port cannot be bound.
  void start();
  void stop();

  // "http://127.0.0.1:<port>", valid after start().
  std::string origin() const;

 private:
  void add_routes();
  bool accepts(const std::string& username, const std::string& password) const;
  std::string demo_username() const;
  std::string demo_password() const;

  Sessions& sessions_;
  IdentityServiceOptions options_;
  LoopbackHttpServer server_{"identity"};
};

}  // namespace orvanta::sandbox
