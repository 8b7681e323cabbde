#include "loopback_http_server.h"

#include <chrono>
#include <iostream>

namespace orvanta::sandbox {
namespace {

constexpr const char* kHost = "127.0.0.1";

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string name) : name_(std::move(name)) {
  set_keep_alive_timeout(1);
  set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << name_ << ": " << req.method << " " << req.path << " " << res.status << std::endl;
  });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop_and_join(); }

void LoopbackHttpServer::listen_in_background(int port) {
  port_ = port == 0 ? bind_to_any_port(kHost) : (bind_to_port(kHost, port) ? port : -1);
  if (port_ <= 0) {
    throw SandboxError(name_ + " service cannot listen on " + kHost + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { listen_after_bind(); });
  // stop() does nothing until the accept loop runs; wait for it so a quick stop cannot hang.
  while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop_and_join() {
  if (!thread_.joinable()) return;
  stop();
  thread_.join();
}

std::string LoopbackHttpServer::origin() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port_);
}

}  // namespace orvanta::sandbox
