// LoopbackHttpServer: the HTTP server under each sandbox web service.
//
// An httplib::Server that listens on 127.0.0.1 on its own thread and logs one line per request
// to standard error: "<name>: <method> <path> <status>" (the path only: a query or form may carry
// a password, an answer a token). Idle kept-alive connections are closed after a second, so a stop
// is never held back for long. The owning service adds its routes, then calls
// listen_in_background(); stop_and_join() (also run by the destructor) ends it. Routes are
// answered on the server's own threads.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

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

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", valid after listen_in_background().
  std::string origin() const;

 private:
  std::string name_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvanta::sandbox
