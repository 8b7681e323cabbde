// LoopbackHttpServer: the HTTP server under each sandbox web service.
//
// An httplib::Server that listens on 127.0.0.1 on its own thread and logs one line per request
// to standard error: "<name>: <method> <path> <status>" (the path only: a query or form may carry
// a password, an answer a token). Idle kept-alive connections are closed after a second, so a stop
// is never held back for long. The owning service adds its routes, then calls
// listen_in_background(); stop_and_join() (also run by the destructor) ends it. Routes are
// answered on the server's own threads. The server keeps the pre-routing handler for itself.
#pragma once

#include <httplib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_error.h"

namespace orvanta::sandbox {

class LoopbackHttpServer : public httplib::Server {
 public:
  explicit LoopbackHttpServer(std::string name);
  ~LoopbackHttpServer() override;

  // Binds 127.0.0.1:`port` (0: any free port) and starts answering; returns once the accept loop
  // runs. Throws SandboxError when the port cannot be bound.
  void listen_in_background(int port);
  void stop_and_join();

  // Routes a GET whose parameters come as a body (the vendor's tracker client asks this way):
  // httplib reads a body only for POST, PUT, PATCH and DELETE, so such a GET is read as a POST and
  // handed to `handler` as the GET it was, body in req.body. A GET without a body reaches
  // `handler` with an empty body; a POST to `pattern` is answered 405. Add before listening.
  void get_with_body(const std::string& pattern, Handler handler);

  // Leaves successful requests whose path matches `pattern` out of the log (pages that poll).
  // Call before listening.
  void quiet(const std::string& pattern);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", valid after listen_in_background().
  std::string origin() const;

 private:
  std::string name_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::regex> get_with_body_patterns_;  // fixed once listening
  std::vector<std::regex> quiet_patterns_;          // fixed once listening
};

}  // namespace orvanta::sandbox
