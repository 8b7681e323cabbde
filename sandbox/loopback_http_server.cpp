/*
 * Runs an httplib server on a background thread and bends its routing in one place: a GET with a
 * body is relabelled as a POST before routing, so that httplib reads the body, and becomes a GET
 * again before its handler runs. A marker header carries that fact from the pre-routing handler to
 * the route. Patterns are added without a lock, so they must be in place before
 * listen_in_background() starts the thread.
 */
#include "loopback_http_server.h"

#include <chrono>
#include <iostream>

namespace orvanta::sandbox {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Marks a GET that is routed as a POST so that its body is read (see get_with_body()).
constexpr const char* kGetWithBodyHeader = "X-Sandbox-Get-With-Body";

// httplib passes its own, non-const request to the routing handlers as const.
httplib::Request& writable(const httplib::Request& req) {
  return const_cast<httplib::Request&>(req);
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string name) : name_(std::move(name)) {
  set_keep_alive_timeout(1);
  set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Redirects and errors on a quiet path are still logged, since their status is 300 or above.
    if (res.status < 300) {
      for (const auto& pattern : quiet_patterns_) {
        if (std::regex_match(req.path, pattern)) return;
      }
    }
    std::cerr << name_ << ": " << req.method << " " << req.path << " " << res.status << std::endl;
  });
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Drops a marker that came with the request, so that a plain POST is not taken for a
    // relabelled GET.
    writable(req).headers.erase(kGetWithBodyHeader);
    bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if (req.method == "GET" && has_body) {
      for (const auto& pattern : get_with_body_patterns_) {
        if (!std::regex_match(req.path, pattern)) continue;
        writable(req).method = "POST";
        writable(req).set_header(kGetWithBodyHeader, "1");
        break;
      }
    }
    return HandlerResponse::Unhandled;
  });
}

void LoopbackHttpServer::get_with_body(const std::string& pattern, Handler handler) {
  get_with_body_patterns_.emplace_back(pattern);
  Get(pattern, handler);
  Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header(kGetWithBodyHeader)) {
      res.status = 405;
      return;
    }
    // Restored first, so that the handler sees the request as it was sent, without the marker.
    writable(req).method = "GET";
    writable(req).headers.erase(kGetWithBodyHeader);
    handler(req, res);
  });
}

void LoopbackHttpServer::quiet(const std::string& pattern) {
  quiet_patterns_.emplace_back(pattern);
}

LoopbackHttpServer::~LoopbackHttpServer() { stop_and_join(); }

void LoopbackHttpServer::listen_in_background(int port) {
  // Both ways of binding end in one value: the port in use, or a number that is not positive on
  // failure. A requested port that is taken gives -1.
  port_ = port == 0 ? bind_to_any_port(kHost) : (bind_to_port(kHost, port) ? port : -1);
  if (port_ <= 0) {
    throw SandboxError(name_ + " service cannot listen on " + kHost + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { listen_after_bind(); });
  // stop() does nothing until the accept loop runs; wait for it so a quick stop cannot hang.
  while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop_and_join() {
  // Makes a repeated call, or one before listening, do nothing; the destructor relies on this
  // after an explicit stop.
  if (!thread_.joinable()) return;
  stop();
  thread_.join();
}

std::string LoopbackHttpServer::origin() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port_);
}

}  // namespace orvanta::sandbox
