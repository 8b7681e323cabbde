// Hostile input on every way into the programs: a 200 KB message nested 100,000 levels deep sent
// to the loopback server (with the message token), as a frame on the native-messaging socket, and
// on the real pipe_proxy's standard input; and extension text that tries to write a log line of
// its own. After each, both the bridge and the relay still answer.
//
// The bridge (NativeMessaging and LocalMessaging with the status handlers) runs in this process
// on a private runtime dir and a free port, writing the application log to the test's folder;
// pipe_proxy is the built program, started once per test with its own standard input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_messaging.h"
#include "bridge/native_messaging.h"
#include "bridge/status_handlers.h"
#include "core/logging.h"
#include "relay/frame.h"
#include "relay/native_socket.h"
#include "relay/seqpacket.h"
#include "util/clock.h"
#include "util/files.h"

extern char** environ;

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 200 KB of JSON nested 100,000 levels deep.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');
const std::string kGetToken = R"({"method":"get_token"})";

std::string frame(std::string_view body) {
  auto length = relay::encode_length(static_cast<uint32_t>(body.size()));
  return std::string(length.data(), length.size()) + std::string(body);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ProxyRun {
  std::string output;  // everything pipe_proxy wrote to its standard output
  int exit_code = -1;
};

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "orvanta-hostile-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "run/orvanta", "proxy", "logs"}) {
      fs::create_directories(root_ / dir);
    }
    log_file_ = core::init_logging(root_ / "logs", *clock_);
    state_ = std::make_unique<core::SharedState>(
        core::ServiceConfig{}, platform::Paths{root_ / "home", root_ / "run" / "orvanta", root_},
        clock_);
    status_ = std::make_unique<bridge::StatusHandlers>(*state_);
    bridge::MessageHandlers handlers;
    bridge::add_status_handlers(handlers, *status_);

    native_ = std::make_unique<bridge::NativeMessaging>(
        [this] { return native_stop_.load(); }, state_->message_token, epochs_, socket_path());
    native_thread_ = std::thread([this] { native_->run(); });

    bridge::LocalMessagingOptions options;
    options.port = 0;
    loopback_ = std::make_unique<bridge::LocalMessaging>(*state_, std::move(handlers), options);
    loopback_->bind();
    loopback_thread_ = std::thread([this] { loopback_->run(); });
  }

  void TearDown() override {
    if (native_) {
      native_stop_ = true;
      native_->interrupt();
      native_thread_.join();
    }
    if (loopback_) {
      loopback_->stop();
      loopback_thread_.join();
    }
    core::close_logging();
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
    if (HasFailure()) std::cerr << "Left for inspection: " << root_ << "\n";
  }

  fs::path socket_path() const { return relay::native_socket_path(root_ / "run" / "orvanta"); }

  std::string token() const { return state_->message_token.get(); }

  httplib::Result post(const std::string& message_text) {
    httplib::Client client("127.0.0.1", loopback_->port());
    return client.Post("/", {{"Message-token", token()}}, httplib::Params{{"json", message_text}});
  }

  // The bridge's loopback server answers a well-formed message.
  void expect_loopback_answers() {
    auto res = post(R"({"instance":"ext-1","method":"check_races","races":[]})");
    ASSERT_TRUE(res) << "the loopback server is gone";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["message"], (json{{"started_races", json::array()}}));
  }

  // A connection to the native-messaging socket, once the server listens.
  relay::SeqpacketConnection connect() {
    for (int i = 0; i < 5000; ++i) {
      if (auto connection = relay::connect_seqpacket(socket_path())) return std::move(*connection);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the native-messaging server never listened");
  }

  // Writes one frame as the relay does and reads the reply frame; nullopt when the server closes
  // the connection without one.
  std::optional<std::string> socket_exchange(std::string_view body) {
    relay::SeqpacketConnection connection = connect();
    relay::write_frame([&](const char* data, size_t n) { connection.send_message(data, n); }, body,
                       relay::kMaxSeqpacketMessage);
    relay::FrameRead reply =
        relay::read_frame([&](char* buffer, size_t n) { return connection.read_some(buffer, n); });
    if (reply.status != relay::FrameStatus::kFrame) return std::nullopt;
    return reply.body;
  }

  std::string token_reply() const { return R"({"method":"get_token","token":")" + token() + "\"}"; }

  // Runs the built pipe_proxy in its own folder with `input` on its standard input, then closed.
  ProxyRun run_proxy(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string cwd = (root_ / "proxy").string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ORVANTA_BIN_DIR "/src/relay/pipe_proxy";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    std::thread writer([&] {
      for (size_t at = 0; at < input.size();) {
        ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(in[1]);
    });
    ProxyRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  fs::path root_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  fs::path log_file_;
  std::unique_ptr<core::SharedState> state_;
  std::unique_ptr<bridge::StatusHandlers> status_;
  bridge::RecordingEpochs epochs_;
  std::unique_ptr<bridge::NativeMessaging> native_;
  std::atomic<bool> native_stop_{false};
  std::thread native_thread_;
  std::unique_ptr<bridge::LocalMessaging> loopback_;
  std::thread loopback_thread_;
};

TEST_F(HostileInput, AMessageNestedAHundredThousandLevelsIsRefusedOnEveryWayIn) {
  // The loopback server, with the current token: 400, and it carries on.
  auto refused = post(R"({"instance":"ext-1","method":"check","x":)" + kDeep + "}");
  ASSERT_TRUE(refused) << "the loopback server is gone";
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr("nested deeper than 256 levels"));
  expect_loopback_answers();

  // The native-messaging socket: the frame is dropped without a reply, the next one is answered.
  EXPECT_EQ(socket_exchange(kDeep), std::nullopt);
  EXPECT_EQ(socket_exchange(kGetToken), token_reply());

  // pipe_proxy's standard input: the message is skipped, the next one goes through to the bridge.
  ProxyRun run = run_proxy(frame(kDeep) + frame(kGetToken));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, frame(token_reply()));
  EXPECT_THAT(read_lines(root_ / "proxy" / "proxy.log"),
              Contains(HasSubstr("ERROR Failed decoding Chrome message")));

  // Both ways into the bridge still answer.
  expect_loopback_answers();
  EXPECT_EQ(socket_exchange(kGetToken), token_reply());

  core::flush_logs();
  std::vector<std::string> log = read_lines(log_file_);
  EXPECT_THAT(log, Contains(HasSubstr("Extension message refused")));
  EXPECT_THAT(log, Contains(HasSubstr("Unhandled message exception: Message nests deeper than")));
}

TEST_F(HostileInput, ExtensionTextCannotWriteALogLineOfItsOwn) {
  const std::string forged = "\n[12:00:00] main                 - INFO - forged record";
  json first = {
      {"instance", "ext-1" + forged}, {"method", "check_races"}, {"races", json::array()}};
  ASSERT_EQ(post(first.dump())->status, 200);
  json logs = {{"instance", "ext-1" + forged},
               {"method", "background_logs"},
               {"logs", {{"12:00:01", "log", "bg.js" + forged, "line one" + forged}}}};
  ASSERT_EQ(post(logs.dump())->status, 200);

  core::flush_logs();
  std::vector<std::string> log = read_lines(log_file_);
  EXPECT_THAT(log, Contains("[00:00:00] messaging            - INFO - Found extension instance: "
                            "ext-1\\n[12:00:00] main                 - INFO - forged record"));
  EXPECT_THAT(log, Contains("[12:00:01] bg.js\\n[12:00:00] main                 - INFO - forged "
                            "record - INFO - line one\\n[12:00:00] main                 - INFO "
                            "- forged record"));
  for (const std::string& line : log) EXPECT_FALSE(line.starts_with("[12:00:00] main")) << line;
}

}  // namespace
}  // namespace orvanta
