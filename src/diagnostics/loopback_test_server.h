// Test support: a loopback TCP server that hands its one connection to a scripted handler, and
// a reader for one HTTP request on a socket. For the upload transport's tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace orvanta::diagnostics::test_support {

// A loopback TCP server that hands its one connection to a scripted handler.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, handler = std::move(handler)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      accepted_.set_value();
      handler(client);
      ::close(client);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/up") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void wait_accepted() { accepted_.get_future().wait(); }

 private:
  int fd_;
  int port_;
  std::promise<void> accepted_;
  std::thread thread_;
};

// Reads a request head and, by its Content-Length, its body.
inline std::string read_request(int fd) {
  std::string data;
  char block[65536];
  size_t body_at = std::string::npos, length = 0;
  while (true) {
    if (body_at == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        body_at = end + 4;
        auto header = data.find("Content-Length: ");
        length = header < end ? std::stoul(data.substr(header + 16)) : 0;
      }
    }
    if (body_at != std::string::npos && data.size() >= body_at + length) return data;
    ssize_t n = ::recv(fd, block, sizeof(block), 0);
    if (n <= 0) return data;
    data.append(block, static_cast<size_t>(n));
  }
}

}  // namespace orvanta::diagnostics::test_support
