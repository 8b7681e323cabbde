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

struct IdentityServiceOptions {
  int port = 0;  // 0: an ephemeral port
  // The sandbox account; unset: any non-empty user name and password log in.
  std::optional<std::string> username;
  std::optional<std::string> password;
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

  Sessions& sessions_;
  IdentityServiceOptions options_;
  LoopbackHttpServer server_{"identity"};
};

}  // namespace orvanta::sandbox
