#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testing/loopback_listener.h"
#include "relay/relay.h"
#include "relay/seqpacket.h"

namespace orvanta::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits (bounded) for another thread to reach a state; a hand-over, not a timing rule.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : root_(make_root()),
        clock_(std::make_shared<FakeClock>()),
        state_(core::ServiceConfig{}, platform::Paths{root_, root_ / "run", root_}, clock_) {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    hooks_.exit_process = [](int) {};
  }
  ~BridgeTest() override {
    bridge_.reset();
    fs::remove_all(root_);
  }

  static fs::path make_root() {
    std::string pattern = ::testing::TempDir() + "orvanta_bridge_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  // The token as the relay fetches it: one connection, a get_token frame, one framed reply.
  std::string fetch_token() {
    auto pipe = relay::connect_seqpacket(root_ / "run" / "OrvantaNative");
    if (!pipe) return "";
    relay::Relay::pipe_send(*pipe, R"({"method":"get_token"})");
    auto reply = relay::Relay::pipe_receive(*pipe);
    return reply ? json::parse(*reply).value("token", "") : "";
  }

  httplib::Result post(const json& message, const std::string& token) {
    httplib::Client client("127.0.0.1", bridge_->messaging_port());
    return client.Post("/", {{"Message-token", token}}, httplib::Params{{"json", message.dump()}});
  }

  fs::path root_;
  std::shared_ptr<FakeClock> clock_;
  core::SharedState state_;
  core::AppHooks hooks_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, ConstantWorkersServeTheExtensionUntilStopped) {
  BridgeSeams seams;
  seams.loopback.port = 0;
  // `check` must not wait on the real clock.
  seams.status.wait_for_command = [](core::Queue& queue, Microseconds) { return queue.try_get(); };
  bridge_ = std::make_unique<Bridge>(state_, std::move(seams));
  core::App app(state_, hooks_);
  app.add_constant_worker(bridge_->messaging_worker());
  app.add_constant_worker(bridge_->pipe_server_worker());
  app.threads_start_constant();

  ASSERT_TRUE(eventually([&] { return bridge_->messaging_serving(); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "run" / "OrvantaNative"); }));
  std::string token = fetch_token();
  ASSERT_FALSE(token.empty());

  // The token opens the loopback server, and every handler group is in the table.
  auto checked = post({{"method", "check"}, {"instance", "A"}, {"version", "1.2.9"}}, token);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(json::parse(checked->body)["message"], json({{"msg", "no_response"}}));
  auto links = post({{"method", "bookmaker_links"},
                     {"instance", "A"},
                     {"bookmaker", "Betfred"},
                     {"links", json::array({"https://betfred.test/racing/1"})}},
                    token);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->status, 200);
  EXPECT_EQ(state_.queues.links_queue.drain().size(), 1u);
  auto kept_alive = post({{"method", "automation_keep_alive"}, {"instance", "A"}}, token);
  ASSERT_TRUE(kept_alive);
  EXPECT_EQ(kept_alive->status, 200);
  EXPECT_EQ(post({{"method", "check"}, {"instance", "A"}}, "wrong")->status, 403);

  // Stopping everything ends the pipe server (token gone, socket removed); the loopback server
  // is not joined and still answers, now refusing the old token.
  app.threads_stop_all();
  EXPECT_EQ(state_.message_token.get(), "");
  EXPECT_FALSE(fs::exists(root_ / "run" / "OrvantaNative"));
  EXPECT_TRUE(bridge_->messaging_serving());
  EXPECT_EQ(post({{"method", "check"}, {"instance", "A"}}, token)->status, 403);

  // The bridge's own stop ends the loopback server too.
  bridge_->stop();
  EXPECT_TRUE(eventually([&] { return !bridge_->messaging_serving(); }));
}

TEST_F(BridgeTest, LoopbackServerWaitsForItsPortToBeFreed) {
  // Another program holds the port (as one that is still closing does).
  platform::testing::LoopbackListener holder;
  const int port = holder.port();
  BridgeSeams seams;
  seams.loopback.port = port;
  bridge_ = std::make_unique<Bridge>(state_, std::move(seams));
  core::App app(state_, hooks_);
  app.add_constant_worker(bridge_->messaging_worker());
  app.threads_start_constant();

  // It keeps trying (each try is 5 s of the clock apart) and serves once the port is free.
  ASSERT_TRUE(eventually([&] { return clock_->sleep_count() > 100; }));
  EXPECT_FALSE(bridge_->messaging_serving());
  holder.close();
  EXPECT_TRUE(eventually([&] { return bridge_->messaging_serving(); }));
  EXPECT_EQ(bridge_->messaging_port(), port);

  bridge_->stop();
  EXPECT_TRUE(eventually([&] { return !bridge_->messaging_serving(); }));
}

}  // namespace
}  // namespace orvanta::bridge
