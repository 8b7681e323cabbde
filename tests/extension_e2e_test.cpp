// The Orvanta extension in real headless Chromium against the real bridge: the extension gets the
// message token through the real pipe_proxy and the native-messaging socket, polls `check` on the
// loopback server with it, and receives the commands put on automation_web_queue.
//
// The bridge (NativeMessaging and LocalMessaging with the status handlers) runs in this process
// on a private runtime dir and a free port. The extension is a copy of extension/ whose
// test_config.json and host permission name that port. Waiting on a browser is real time, so
// every wait is bounded by kProcessWait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_messaging.h"
#include "bridge/native_messaging.h"
#include "bridge/status_handlers.h"
#include "chromium_process.h"
#include "relay/native_host_manifest.h"
#include "relay/native_socket.h"
#include "sandbox_process.h"
#include "util/clock.h"
#include "util/files.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExtensionInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binary = e2e::chromium_binary();
    if (!binary) GTEST_SKIP() << "Chromium is not installed";
    chromium_binary_ = *binary;

    std::string pattern = fs::temp_directory_path() / "orvanta-extension-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "run", "profile", "host", "browser-home"}) {
      fs::create_directories(root_ / dir);
    }
    state_ = std::make_unique<core::SharedState>(
        core::ServiceConfig{}, platform::Paths{root_ / "home", runtime_dir(), root_},
        default_clock_ptr());

    status_ = std::make_unique<bridge::StatusHandlers>(*state_);
    bridge::MessageHandlers handlers;
    bridge::add_status_handlers(handlers, *status_);
    // Only authenticated messages reach the handlers: the wrappers see what got through.
    handlers["check"] = [this, check = handlers.at("check")](const json& message,
                                                             core::Queues& queues,
                                                             const bridge::UploadedFiles& files) {
      std::lock_guard lock(mutex_);
      checks_.push_back(message);
      return check(message, queues, files);
    };
    handlers["extension_logs"] = [this, store = handlers.at("extension_logs")](
                                     const json& message, core::Queues& queues,
                                     const bridge::UploadedFiles& files) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& record : message.value("logs", json::array())) logs_.push_back(record);
      }
      return store(message, queues, files);
    };

    bridge::LocalMessagingOptions options;
    options.port = 0;
    loopback_ = std::make_unique<bridge::LocalMessaging>(*state_, std::move(handlers), options);
    loopback_->bind();
    loopback_thread_ = std::thread([this] { loopback_->run(); });
  }

  void TearDown() override {
    chromium_.stop();
    stop_native_messaging();
    if (loopback_) {
      loopback_->stop();
      loopback_thread_.join();
    }
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
    if (HasFailure()) std::cerr << "Left for inspection: " << root_ << "\n";
  }

  fs::path runtime_dir() const { return root_ / "run" / "orvanta"; }

  void start_native_messaging() {
    native_ = std::make_unique<bridge::NativeMessaging>([this] { return native_stop_.load(); },
                                                        state_->message_token, epochs_,
                                                        relay::native_socket_path(runtime_dir()));
    native_thread_ = std::thread([this] { native_->run(); });
  }

  void stop_native_messaging() {
    if (!native_) return;
    native_stop_ = true;
    native_->interrupt();
    native_thread_.join();
    native_.reset();
  }

  // Copies extension/ with the loopback port moved to this test's server, registers pipe_proxy
  // as its native-messaging host in the profile and starts Chromium.
  void start_chromium() {
    const fs::path extension = root_ / "extension";
    fs::copy(ORVANTA_SOURCE_DIR "/extension", extension, fs::copy_options::recursive);
    const std::string port = std::to_string(loopback_->port());
    write_file_atomic(extension / "test_config.json",
                      json{{"loopback_port", loopback_->port()}}.dump());
    auto manifest = nlohmann::ordered_json::parse(read_file(extension / "manifest.json"));
    auto& hosts = manifest["host_permissions"];
    auto loopback = std::find(hosts.begin(), hosts.end(), "http://127.0.0.1:4211/*");
    ASSERT_NE(loopback, hosts.end()) << hosts;
    *loopback = "http://127.0.0.1:" + port + "/*";
    write_file_atomic(extension / "manifest.json", manifest.dump(2));

    // Chromium runs a host in the host's own directory, where pipe_proxy writes its logs: a link
    // in the test's folder keeps them out of the build tree.
    fs::create_symlink(ORVANTA_BIN_DIR "/src/relay/pipe_proxy", root_ / "host" / "pipe_proxy");
    relay::write_native_host_manifest(root_ / "profile", root_ / "host" / "pipe_proxy");

    // pipe_proxy finds the socket through XDG_RUNTIME_DIR, inherited from the browser.
    ASSERT_TRUE(chromium_.start(
        chromium_binary_, root_ / "profile", extension,
        {"XDG_RUNTIME_DIR=" + (root_ / "run").string(), "ORVANTA_HOME=" + (root_ / "home").string(),
         "HOME=" + (root_ / "browser-home").string()},
        root_ / "chromium.log"));
  }

  // Waits for `done`, failing early when the browser has gone.
  bool wait_for(const std::function<bool()>& done) {
    return e2e::wait_for([&] { return done() || !chromium_.running(); }) && done();
  }

  size_t check_count() {
    std::lock_guard lock(mutex_);
    return checks_.size();
  }

  std::vector<json> received_commands() {
    std::lock_guard lock(mutex_);
    std::vector<json> commands;
    for (const auto& record : logs_) {
      if (record.value("message", "").rfind("Received command: ", 0) == 0) {
        commands.push_back(record.value("data", json()));
      }
    }
    return commands;
  }

  std::string diagnostics() {
    std::string text = "\n--- chromium.log ---\n" + chromium_.output();
    for (const char* file : {"proxy.log", "proxy_stderr.log"}) {
      fs::path path = root_ / "host" / file;
      if (fs::exists(path)) text += std::string("\n--- ") + file + " ---\n" + read_file(path);
    }
    return text;
  }

  fs::path chromium_binary_;
  fs::path root_;
  std::unique_ptr<core::SharedState> state_;
  std::unique_ptr<bridge::StatusHandlers> status_;
  bridge::RecordingEpochs epochs_;
  std::unique_ptr<bridge::NativeMessaging> native_;
  std::atomic<bool> native_stop_{false};
  std::thread native_thread_;
  std::unique_ptr<bridge::LocalMessaging> loopback_;
  std::thread loopback_thread_;
  e2e::ChromiumProcess chromium_;

  std::mutex mutex_;
  std::vector<json> checks_;  // guarded by mutex_
  std::vector<json> logs_;    // guarded by mutex_
};

TEST_F(ExtensionInChromium, GetsTheTokenPollsAuthenticatedAndReceivesCommandsInOrder) {
  start_native_messaging();
  start_chromium();

  // The token exists only in this process and reaches the extension only through pipe_proxy.
  ASSERT_TRUE(wait_for([&] { return check_count() > 0; })) << diagnostics();
  EXPECT_EQ(state_->diagnostic_data.get().messaging_secured, std::optional<bool>(true));
  json first;
  {
    std::lock_guard lock(mutex_);
    first = checks_.front();
  }
  EXPECT_EQ(first.value("method", ""), "check");
  EXPECT_EQ(first.value("version", ""), "1.2.9");
  ASSERT_TRUE(first.contains("instance") && first["instance"].is_string()) << first;
  auto seen = state_->extension_version.get();
  EXPECT_EQ(seen.instance_id, first["instance"].get<std::string>());
  EXPECT_EQ(seen.version_number, "1.2.9");
  // A version the program accepts: no warning for the GUI.
  EXPECT_FALSE(state_->queues.gui_queue.try_get().has_value());

  const std::vector<json> commands = {
      {{"method", "race_off"}, {"race_name", "14:30 Ascot"}},
      {{"method", "move_bookmaker_tabs"}, {"background_operation", true}},
      {{"method", "close_bookmaker_windows"}},
  };
  for (const auto& command : commands) state_->queues.automation_web_queue.put(command);
  ASSERT_TRUE(wait_for([&] { return received_commands().size() >= commands.size(); }))
      << diagnostics();
  EXPECT_EQ(received_commands(), commands);
  EXPECT_FALSE(state_->queues.automation_web_queue.try_get().has_value());
}

TEST_F(ExtensionInChromium, FetchesTheTokenAgainAfterTheProgramRenewsIt) {
  start_native_messaging();
  start_chromium();
  ASSERT_TRUE(wait_for([&] { return check_count() > 0; })) << diagnostics();

  // A restart of the workers: the old token is refused with 403, and only a fresh get_token
  // through pipe_proxy lets the polls through again.
  stop_native_messaging();
  native_stop_ = false;
  start_native_messaging();
  const std::string renewed = state_->message_token.get();
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(epochs_.generation(), 1u);
  ASSERT_TRUE(wait_for([&] {
    return state_->diagnostic_data.get().messaging_secured == std::optional<bool>(false);
  })) << diagnostics();
  // The extension polls one request at a time: after the refusal, every check that gets through
  // carries the renewed token.
  const size_t before = check_count();
  ASSERT_TRUE(wait_for([&] { return check_count() > before; })) << diagnostics();
  EXPECT_EQ(state_->message_token.get(), renewed);

  state_->queues.automation_web_queue.put({{"method", "race_off"}, {"race_name", "15:05 Ripon"}});
  ASSERT_TRUE(wait_for([&] { return !received_commands().empty(); })) << diagnostics();
  EXPECT_EQ(received_commands().front().value("race_name", ""), "15:05 Ripon");
}

TEST_F(ExtensionInChromium, KeepsTryingUntilTheProgramIsRunning) {
  // Chromium first: pipe_proxy answers main_app_not_running until the socket exists.
  start_chromium();
  // The extension's console reaches the browser's log.
  ASSERT_TRUE(wait_for([&] {
    return chromium_.output().find("main_app_not_running") != std::string::npos;
  })) << diagnostics();
  EXPECT_EQ(check_count(), 0u);

  start_native_messaging();
  ASSERT_TRUE(wait_for([&] { return check_count() > 0; })) << diagnostics();
  EXPECT_EQ(state_->diagnostic_data.get().messaging_secured, std::optional<bool>(true));
}

}  // namespace
}  // namespace orvanta
