// The loopback server's own cost and whether the extension still gets through while local
// processes without the token hold connections open. A real LocalMessaging on 127.0.0.1 with a
// `check` handler that answers at once (the transport is what is measured, not the handler).
//
// BM_CheckUnderSlowConnections: `slow` connections send a request head a byte at a time (one byte
// every 2 s each, never finishing it), starting 15 s before the measured time so that the server
// has taken them all in; during the measured time `bodies` clients with the token post 60 MB
// bodies, one after another, and two keep-alive clients (the extension's background
// page and a tab) post `check` every 50 ms with a 3 s time-out. Counters: checks, check_failures
// (no answer, or not 200), check_p50_ms, check_p99_ms, check_max_ms over every check.
// The target: no failure, p99 < 1 s.
//
// BM_IdleKeptAliveConnections: three keep-alive connections that have made one request each stay
// open and idle; idle_cpu_ms_per_s is the process's CPU time (user + system) per second of wall
// time while nothing is sent.
//
// Every connection goes to 127.0.0.1 only, each loop is bounded in count and time, and every
// socket is closed when the benchmark ends.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_messaging.h"
#include "core/shared_state.h"
#include "util/clock.h"

namespace orvanta::bridge {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr char kToken[] = "Zq3xW8mN1pR5tY7uI9oA2sD4fG6hJ0kL-_cVbNmQwEr";
constexpr char kInstance[] = "6f0c2a9e-3b1d-4c57-9a8e-d2f41b7c0e63";

class LoopbackServer {
 public:
  LoopbackServer() : state_(core::ServiceConfig{}, platform::Paths{}, default_clock_ptr()) {
    state_.message_token.set(kToken);
    MessageHandlers handlers;
    handlers["check"] = [](const json&, core::Queues&, const UploadedFiles&) {
      return json{{"message", "no_response"}};
    };
    LocalMessagingOptions options;
    options.port = 0;
    server_ = std::make_unique<LocalMessaging>(state_, std::move(handlers), options);
    server_->bind();
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->serving()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  core::SharedState state_;
  std::unique_ptr<LocalMessaging> server_;
  std::thread thread_;
};

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send a request head one byte every 2 s, all from one thread, until stopped.
// Each gets its first byte as soon as it is connected, so that none is closed for sending
// nothing before the attack has begun.
class SlowConnections {
 public:
  SlowConnections(int port, size_t count) {
    head_ = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Padding: ";
    thread_ = std::thread([this] {
      for (size_t round = 0; !stop_; ++round) {
        {
          std::lock_guard lock(mutex_);
          for (Connection& c : connections_) {
            char byte = c.sent < head_.size() ? head_[c.sent] : 'a';
            if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
          }
        }
        for (int i = 0; i < 20 && !stop_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
    for (size_t i = 0; i < count; ++i) {
      int fd = connect_loopback(port);
      if (fd < 0) continue;
      char byte = head_[0];
      (void)!::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::lock_guard lock(mutex_);
      connections_.push_back({fd, 1});
    }
  }
  ~SlowConnections() {
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
  }
  size_t opened() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  struct Connection {
    int fd;
    size_t sent;
  };
  std::string head_;
  std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
  return values[rank];
}

const std::string kCheckBody = httplib::detail::params_to_query_str(
    {{"json", json{{"method", "check"}, {"instance", kInstance}}.dump()}});

// Args: slow connections, 60 MB bodies in flight, seconds.
void BM_CheckUnderSlowConnections(benchmark::State& st) {
  const auto slow = static_cast<size_t>(st.range(0));
  const auto bodies = static_cast<size_t>(st.range(1));
  const auto seconds = std::chrono::seconds(st.range(2));
  LoopbackServer server;
  const std::string big(60u << 20, 'x');
  // The uploading clients write into connections the server has closed after refusing them.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<double> latencies_ms;
  int64_t failures = 0;
  for (auto _ : st) {
    SlowConnections attackers(server.port(), slow);
    if (slow > 0) std::this_thread::sleep_for(std::chrono::seconds(15));
    std::atomic<bool> stop{false};
    std::vector<std::thread> uploads;
    for (size_t b = 0; b < bodies; ++b) {
      uploads.emplace_back([&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_write_timeout(5, 0);
        client.set_read_timeout(5, 0);
        for (int i = 0; i < 100 && !stop; ++i) {
          client.Post("/", {{"Message-token", kToken}}, big, "application/x-www-form-urlencoded");
        }
      });
    }
    std::vector<std::thread> checkers;
    std::vector<std::vector<double>> per_client(2);
    std::vector<int64_t> failed(2, 0);
    const Steady::time_point end = Steady::now() + seconds;
    for (size_t c = 0; c < 2; ++c) {
      checkers.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);  // as the browser's own sockets
        client.set_connection_timeout(3, 0);
        client.set_read_timeout(3, 0);
        client.set_write_timeout(3, 0);
        while (Steady::now() < end) {
          const Steady::time_point from = Steady::now();
          auto res = client.Post("/", {{"Message-token", kToken}}, kCheckBody,
                                 "application/x-www-form-urlencoded");
          per_client[c].push_back(
              std::chrono::duration<double, std::milli>(Steady::now() - from).count());
          if (!res || res->status != 200) ++failed[c];
          std::this_thread::sleep_until(from + std::chrono::milliseconds(50));
        }
      });
    }
    for (auto& thread : checkers) thread.join();
    stop = true;
    for (auto& thread : uploads) thread.join();
    for (size_t c = 0; c < 2; ++c) {
      latencies_ms.insert(latencies_ms.end(), per_client[c].begin(), per_client[c].end());
      failures += failed[c];
    }
    st.counters["slow_opened"] = static_cast<double>(attackers.opened());
  }
  st.counters["checks"] = static_cast<double>(latencies_ms.size());
  st.counters["check_failures"] = static_cast<double>(failures);
  st.counters["check_p50_ms"] = percentile(latencies_ms, 0.50);
  st.counters["check_p99_ms"] = percentile(latencies_ms, 0.99);
  st.counters["check_max_ms"] =
      latencies_ms.empty() ? 0 : *std::max_element(latencies_ms.begin(), latencies_ms.end());
}
BENCHMARK(BM_CheckUnderSlowConnections)
    ->ArgNames({"slow", "bodies", "seconds"})
    ->Args({0, 0, 5})
    ->Args({300, 0, 15})
    ->Args({300, 8, 15})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Args: kept-alive idle connections.
void BM_IdleKeptAliveConnections(benchmark::State& st) {
  const auto connections = static_cast<size_t>(st.range(0));
  LoopbackServer server;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (size_t c = 0; c < connections; ++c) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", server.port()));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);
    auto res = clients.back()->Post("/", {{"Message-token", kToken}}, kCheckBody,
                                    "application/x-www-form-urlencoded");
    if (!res || res->status != 200) {
      st.SkipWithError("the first check failed");
      return;
    }
  }
  double cpu = 0, wall = 0;
  for (auto _ : st) {
    const double cpu_from = cpu_seconds();
    const Steady::time_point from = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += cpu_seconds() - cpu_from;
    wall += std::chrono::duration<double>(Steady::now() - from).count();
  }
  st.counters["idle_cpu_ms_per_s"] = 1000 * cpu / wall;
}
BENCHMARK(BM_IdleKeptAliveConnections)
    ->ArgName("connections")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvanta::bridge

BENCHMARK_MAIN();
