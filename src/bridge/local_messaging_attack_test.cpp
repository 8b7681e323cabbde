// The loopback server under local processes that do not have the message token: connections that
// never finish their request head, and large bodies. The extension's `check` must get through.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "bridge/local_messaging.h"

namespace orvanta::bridge {
namespace {

using nlohmann::json;

constexpr const char* kToken = "Zq3xW8mN1pR5tY7uI9oA2sD4fG6hJ0kL-_cVbNmQwEr";
constexpr size_t kTokenless = 32;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed `fd` (end of input or a reset) within `guard_ms` of real time;
// the guard only ends a wait that should not have been needed.
bool closed_by_server(int fd, int guard_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, guard_ms) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class LocalMessagingAttackTest : public ::testing::Test {
 protected:
  LocalMessagingAttackTest()
      : clock_(std::make_shared<FakeClock>()),
        state_(core::ServiceConfig{}, platform::Paths{}, clock_) {}

  void SetUp() override {
    // The uploading client writes into connections the server has closed after refusing them.
    std::signal(SIGPIPE, SIG_IGN);
    state_.message_token.set(kToken);
    MessageHandlers handlers;
    handlers["check"] = [this](const json&, core::Queues&, const UploadedFiles&) {
      ++checks_;
      return json{{"msg", "no_response"}};
    };
    LocalMessagingOptions options;
    options.port = 0;
    options.max_tokenless_connections = kTokenless;
    options.head_deadline = std::chrono::seconds(10);
    server_ = std::make_unique<LocalMessaging>(state_, std::move(handlers), options);
    server_->bind();
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->serving()) std::this_thread::yield();
    head_ = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Padding: ";
  }

  void TearDown() override {
    for (int fd : slow_) ::close(fd);
    server_->stop();
    thread_.join();
  }

  // A connection that has sent the start of a request head and will never finish it.
  int open_slow() {
    int fd = connect_loopback(server_->port());
    if (fd >= 0) {
      (void)!::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
      slow_.push_back(fd);
    }
    return fd;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_keep_alive(true);
    // Guards against a server that never answers; an answer takes milliseconds.
    c.set_read_timeout(5, 0);
    c.set_write_timeout(5, 0);
    return c;
  }

  static httplib::Result check(httplib::Client& c) {
    const std::string body = httplib::detail::params_to_query_str(
        {{"json", json{{"method", "check"}, {"instance", "A"}}.dump()}});
    return c.Post("/", {{"Message-token", kToken}}, body, "application/x-www-form-urlencoded");
  }

  std::shared_ptr<FakeClock> clock_;
  core::SharedState state_;
  std::unique_ptr<LocalMessaging> server_;
  std::thread thread_;
  std::string head_;
  std::vector<int> slow_;
  std::atomic<int> checks_{0};
};

// 300 connections that keep sending their head a byte at a time, and 8 clients posting 60 MB
// bodies, while the extension's background page and a tab poll `check` on kept-alive
// connections and another tab opens a new connection for each poll: every `check` is answered.
TEST_F(LocalMessagingAttackTest, ChecksGetThroughSlowConnectionsAndLargeBodies) {
  for (int i = 0; i < 300; ++i) ASSERT_GE(open_slow(), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 2000 && !stop; ++round) {
      for (int fd : slow_) (void)!::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string big(60u << 20, 'x');
  std::vector<std::thread> uploads;
  std::atomic<int> uploads_answered{0};
  for (int b = 0; b < 8; ++b) {
    uploads.emplace_back([&] {
      for (int i = 0; i < 3 && !stop; ++i) {
        httplib::Client c = client();
        auto res =
            c.Post("/", {{"Message-token", kToken}}, big, "application/x-www-form-urlencoded");
        // Refused by its length (413) before the body is read; the client may instead see the
        // connection closed while it is still writing.
        if (res) {
          EXPECT_EQ(res->status, 413);
          ++uploads_answered;
        }
      }
    });
  }
  constexpr int kPolls = 40;
  std::vector<std::thread> pollers;
  std::vector<int> answered(3, 0);
  for (int p = 0; p < 3; ++p) {
    pollers.emplace_back([&, p] {
      httplib::Client kept = client();
      for (int i = 0; i < kPolls; ++i) {
        httplib::Client fresh = client();
        auto res = check(p < 2 ? kept : fresh);
        if (res && res->status == 200) ++answered[p];
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (auto& t : pollers) t.join();
  stop = true;
  trickle.join();
  for (auto& t : uploads) t.join();
  EXPECT_EQ(answered, (std::vector<int>{kPolls, kPolls, kPolls}));
  EXPECT_EQ(checks_, 3 * kPolls);
}

// When more connections without the token wait than their pool holds, the one that has waited
// longest is closed; a connection that has shown the token is not among them.
TEST_F(LocalMessagingAttackTest, ConnectionsWithoutTheTokenHaveAPoolOfTheirOwn) {
  httplib::Client extension = client();
  ASSERT_EQ(check(extension)->status, 200);
  constexpr size_t kExtra = 8;
  // The server takes them in in the order they connect.
  for (size_t i = 0; i < kTokenless + kExtra; ++i) ASSERT_GE(open_slow(), 0);
  for (size_t i = 0; i < kExtra; ++i) EXPECT_TRUE(closed_by_server(slow_[i], 5000)) << i;
  for (size_t i = kExtra; i < slow_.size(); ++i) EXPECT_FALSE(closed_by_server(slow_[i], 0)) << i;
  EXPECT_EQ(check(extension)->status, 200);
}

// A connection without the token must send its whole head within the deadline (on the
// program's clock); a kept-alive connection that has shown the token may stay idle for good.
TEST_F(LocalMessagingAttackTest, OnlyConnectionsWithoutTheTokenHaveAHeadDeadline) {
  httplib::Client extension = client();
  ASSERT_EQ(check(extension)->status, 200);
  // A `check` answered after a connection was made shows that the server has taken it in.
  int early = open_slow();
  ASSERT_GE(early, 0);
  ASSERT_EQ(check(extension)->status, 200);
  clock_->advance(std::chrono::seconds(6));
  int late = open_slow();
  ASSERT_GE(late, 0);
  ASSERT_EQ(check(extension)->status, 200);
  clock_->advance(std::chrono::seconds(5));
  EXPECT_TRUE(closed_by_server(early, 5000));
  EXPECT_FALSE(closed_by_server(late, 600));  // a whole sweep later it is still waiting
  clock_->advance(std::chrono::hours(1));
  EXPECT_TRUE(closed_by_server(late, 5000));
  EXPECT_EQ(check(extension)->status, 200);  // the same connection, idle for the hour
}

}  // namespace
}  // namespace orvanta::bridge
