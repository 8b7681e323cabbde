// Malformed messages that carry secrets (the message token, a session cookie, a password), sent to
// the loopback server with the token and as frames on the native-messaging socket: each is
// refused and logged, and no file under the home holds any of the secrets afterwards.
//
// The bridge (LocalMessaging with the status handlers, NativeMessaging) runs in this process on a
// private home, runtime dir and free port, with the application log under the home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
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

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCookie = "ssoid=Qx7COOKIEsecret0Zk2";
const std::string kPassword = "pw-9fPASSWORDsecret3Lm";

TEST(SecretsNotLogged, MalformedBodiesLeaveNoSecretInAnyFileUnderTheHome) {
  std::string pattern = fs::temp_directory_path() / "orvanta-secrets-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path home = root / "home";
  fs::create_directories(root / "run/orvanta");
  auto clock = std::make_shared<FakeClock>();
  fs::path log_file = core::init_logging(home / "logs", *clock);
  core::SharedState state(core::ServiceConfig{},
                          platform::Paths{home, root / "run" / "orvanta", root}, clock);
  bridge::StatusHandlers status(state);
  bridge::MessageHandlers handlers;
  bridge::add_status_handlers(handlers, status);

  std::atomic<bool> native_stop{false};
  bridge::RecordingEpochs epochs;
  const fs::path socket = relay::native_socket_path(root / "run" / "orvanta");
  bridge::NativeMessaging native([&] { return native_stop.load(); }, state.message_token, epochs,
                                 socket);
  std::thread native_thread([&] { native.run(); });
  bridge::LocalMessagingOptions options;
  options.port = 0;
  bridge::LocalMessaging loopback(state, std::move(handlers), options);
  loopback.bind();
  std::thread loopback_thread([&] { loopback.run(); });

  // The token is handed out once, as the relay asks for it.
  std::optional<relay::SeqpacketConnection> connection;
  for (int i = 0; i < 5000 && !connection; ++i) {
    connection = relay::connect_seqpacket(socket);
    if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(connection);
  auto exchange = [&](relay::SeqpacketConnection& c, std::string_view body) {
    relay::write_frame([&](const char* data, size_t n) { c.send_message(data, n); }, body,
                       relay::kMaxSeqpacketMessage);
    return relay::read_frame([&](char* buffer, size_t n) { return c.read_some(buffer, n); });
  };
  ASSERT_EQ(exchange(*connection, R"({"method":"get_token"})").status, relay::FrameStatus::kFrame);
  connection.reset();
  const std::string token = state.message_token.get();
  ASSERT_FALSE(token.empty());

  const std::vector<std::string> bodies = {
      R"({"method":"login","token":")" + token,
      R"({"method":"login","cookie":")" + kCookie + R"(","password":")" + kPassword,
      R"({"method":"login","password":")" + kPassword + R"(" "token":")" + token + R"("})",
      R"({"method":"login","n":9e999,"cookie":")" + kCookie + R"("})",
      R"({"method":"login","password":)" + kPassword + "}",
      R"({"method":"login","cookie":")" + kCookie + "\\u12" + token + R"("})",
      "\"" + kPassword + "\xff\"",
  };
  httplib::Client client("127.0.0.1", loopback.port());
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto res = client.Post("/", {{"Message-token", token}}, httplib::Params{{"json", body}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, Not(HasSubstr(token)));
    auto reply = relay::connect_seqpacket(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(exchange(*reply, body).status, relay::FrameStatus::kEnd);  // closed, no answer
  }

  loopback.stop();
  loopback_thread.join();
  native_stop = true;
  native.interrupt();
  native_thread.join();
  core::close_logging();

  EXPECT_THAT(read_file(log_file), HasSubstr("Extension message failed: "));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string content = read_file(entry.path());
    for (const std::string& secret : {token, kCookie, kPassword}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
  EXPECT_GT(files, 0u);
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace orvanta
