// BookmakerExtensionRig: the Orvanta extension in real headless Chromium against the sandbox's
// bookmaker site, driven by a stand-in for the program: the real bridge (pipe_proxy, the
// native-messaging socket, the loopback server with its token) with a handler table of the test's
// own that hands the extension a scripted list of commands on `check` and records everything it
// sends.
//
// The stand-in delivers the extension's `click` messages the way the program does, as real input
// at the page position the message gives: mouse events (and, after a stake click, the typed
// stake) sent through the browser's DevTools connection. The site's bet slip refuses scripted
// clicks, so a bet the site takes went through those delivered clicks. A test may hold a click's
// answer back (`before_click_answer`) to act while the extension waits on it. Waiting on a browser
// is real time, so every wait is bounded by kProcessWait.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_messaging.h"
#include "bridge/native_messaging.h"
#include "chromium_process.h"
#include "core/shared_state.h"
#include "gui/webview/devtools_pipe.h"
#include "platform/fd_stream.h"
#include "platform/process.h"
#include "relay/native_host_manifest.h"
#include "relay/native_socket.h"
#include "sandbox_process.h"
#include "util/clock.h"
#include "util/files.h"

namespace orvanta::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// The stake as the program types it after a stake click: two decimals below 3 (at least one
// shown), whole pounds from 3.
inline std::string stake_text(double stake) {
  if (stake >= 3) return std::to_string(static_cast<long long>(stake));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::round(stake * 100) / 100);
  std::string out(text);
  while (out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

// A race of the sandbox site as the test bets on it.
struct SiteRace {
  std::string id;      // WIN market id
  std::string name;    // the program's race name, "21:16 Dundalk"
  std::string link;    // the Sandbox Bet race page
  std::string runner;  // a priced runner, as the exchange names it
  int64_t selection_id = 0;
};

class BookmakerExtensionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binary = e2e::chromium_binary();
    if (!binary) GTEST_SKIP() << "Chromium is not installed";
    chromium_binary_ = *binary;

    std::string pattern = fs::temp_directory_path() / "orvanta-bookmaker-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "run", "profile", "host", "browser-home", "sandbox"}) {
      fs::create_directories(root_ / dir);
    }
    sandbox_ = std::make_unique<e2e::SandboxProcess>(root_ / "sandbox");
    // The first race is a quarter of an hour away: nothing goes off during the test.
    ASSERT_TRUE(
        sandbox_->start({"--start-offset", "900", "--horse-races", "2", "--greyhound-races", "2"}));
    bookmaker_ = json::parse(read_file(root_ / "sandbox" / "ports.json"))["bookmaker"];

    state_ = std::make_unique<core::SharedState>(
        core::ServiceConfig{}, platform::Paths{root_ / "home", root_ / "run" / "orvanta", root_},
        default_clock_ptr());
    bridge::MessageHandlers handlers;
    for (const char* method :
         {"bookmaker_odds", "bookmaker_links", "login_status", "check_races", "extension_logs",
          "background_logs", "automation_response", "automation_keep_alive", "automation_end",
          "bookmaker_window_created", "page_action", "page_diagnostic", "outdated_app"}) {
      handlers[method] = [this](const json& message, core::Queues&, const bridge::UploadedFiles&) {
        record(message);
        if (message.value("method", "") == "check_races") return json{{"started_races", {}}};
        return json{{"msg", "no_response"}};
      };
    }
    handlers["check"] = [this](const json&, core::Queues&, const bridge::UploadedFiles&) {
      std::lock_guard lock(mutex_);
      ++checks_;
      if (commands_.empty()) return json{{"msg", "no_response"}};
      json command = commands_.front();
      commands_.pop_front();
      return command;
    };
    handlers["click"] = [this](const json& message, core::Queues&, const bridge::UploadedFiles&) {
      record(message);
      return deliver_click(message);
    };

    bridge::LocalMessagingOptions options;
    options.port = 0;
    loopback_ = std::make_unique<bridge::LocalMessaging>(*state_, std::move(handlers), options);
    loopback_->bind();
    loopback_thread_ = std::thread([this] { loopback_->run(); });
    native_ = std::make_unique<bridge::NativeMessaging>(
        [this] { return native_stop_.load(); }, state_->message_token, epochs_,
        relay::native_socket_path(root_ / "run" / "orvanta"));
    native_thread_ = std::thread([this] { native_->run(); });
    start_chromium();
  }

  void TearDown() override {
    devtools_.reset();
    browser_.reset();
    if (native_) {
      native_stop_ = true;
      native_->interrupt();
      native_thread_.join();
    }
    if (loopback_) {
      loopback_->stop();
      loopback_thread_.join();
    }
    sandbox_.reset();
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
    if (HasFailure()) std::cerr << "Left for inspection: " << root_ << "\n";
  }

  // Chromium with a copy of extension/ whose loopback port is this test's, pipe_proxy as its
  // native-messaging host and the DevTools connection on a pipe.
  void start_chromium() {
    const fs::path extension = root_ / "extension";
    fs::copy(ORVANTA_SOURCE_DIR "/extension", extension, fs::copy_options::recursive);
    write_file_atomic(extension / "test_config.json",
                      json{{"loopback_port", loopback_->port()}}.dump());
    auto manifest = nlohmann::ordered_json::parse(read_file(extension / "manifest.json"));
    auto& hosts = manifest["host_permissions"];
    auto loopback = std::find(hosts.begin(), hosts.end(), "http://127.0.0.1:4211/*");
    ASSERT_NE(loopback, hosts.end()) << hosts;
    *loopback = "http://127.0.0.1:" + std::to_string(loopback_->port()) + "/*";
    write_file_atomic(extension / "manifest.json", manifest.dump(2));
    fs::create_symlink(ORVANTA_BIN_DIR "/src/relay/pipe_proxy", root_ / "host" / "pipe_proxy");
    relay::write_native_host_manifest(root_ / "profile", root_ / "host" / "pipe_proxy");

    std::vector<std::string> args = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                     "ORVANTA_HOME=" + (root_ / "home").string(),
                                     "HOME=" + (root_ / "browser-home").string(),
                                     chromium_binary_.string()};
    if (platform::running_as_root()) args.push_back("--no-sandbox");
    for (const char* flag :
         {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--remote-debugging-pipe", "--window-size=1280,900", "--enable-logging=stderr"}) {
      args.push_back(flag);
    }
    args.push_back("--user-data-dir=" + (root_ / "profile").string());
    args.push_back("--load-extension=" + extension.string());
    args.push_back("about:blank");
    platform::ChildPipes pipes;
    browser_ = std::make_unique<platform::ChildProcess>(
        args, std::vector<platform::FdMapping>{{pipes.child_read, 3}, {pipes.child_write, 4}},
        root_ / "chromium.log");
    pipes.close_child_ends();
    devtools_ = std::make_unique<gui::DevToolsPipe>(
        std::move(pipes.stream), [](const std::string&, const json&, const std::string&) {}, [] {},
        default_clock());
  }

  void record(const json& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }

  void command(json c) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
  }

  std::vector<json> messages(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const json& m : messages_) {
      if (m.value("method", "") == method) found.push_back(m);
    }
    return found;
  }

  // The first message of `method` that `match` accepts, waiting for it.
  std::optional<json> wait_message(const std::string& method,
                                   const std::function<bool(const json&)>& match) {
    std::optional<json> found;
    e2e::wait_for([&] {
      for (const json& m : messages(method)) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return browser_->exit_code().has_value();
    });
    return found;
  }

  std::optional<json> task_end(const std::string& task_id) {
    return wait_message("automation_end",
                        [&](const json& m) { return m.value("task_id", "") == task_id; });
  }

  // Sends one click to the page titled `page_title` as mouse events, and types the stake after a
  // stake click, like the program's click delivery. `reply` overrides the answer (and then
  // nothing is clicked).
  json deliver_click(const json& message) {
    const std::string type = message.value("click_type", "");
    {
      std::lock_guard lock(mutex_);
      if (auto it = click_replies_.find(type); it != click_replies_.end()) {
        return {{"msg", it->second}};
      }
    }
    try {
      const std::string session = page_session(message.value("page_title", ""));
      for (const char* event : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        json params = {{"type", event}, {"x", message["x"]}, {"y", message["y"]}};
        if (std::string(event) != "mouseMoved") {
          params["button"] = "left";
          params["clickCount"] = 1;
        }
        devtools_->send("Input.dispatchMouseEvent", params, session, std::chrono::seconds(5));
      }
      if (type == "stake") {
        const double stake = message.value("bet_info", json::object()).value("stake", 0.0);
        devtools_->send("Input.insertText", {{"text", stake_text(stake)}}, session,
                        std::chrono::seconds(5));
      }
    } catch (const std::exception& e) {
      std::cerr << "click not delivered: " << e.what() << "\n";
      return {{"msg", "click failed"}};
    }
    std::function<void(const json&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_click_answer_;
    }
    if (hook) hook(message);
    const std::string normalised = type.rfind("click_", 0) == 0 ? type.substr(6) : type;
    return {{"msg", "clicked" + normalised},
            {"actual_click", {{"page_x", message["x"]}, {"page_y", message["y"]}}}};
  }

  // The DevTools session of the page with this title, attached once.
  std::string page_session(const std::string& title) {
    json targets =
        devtools_->send("Target.getTargets", json::object(), "", std::chrono::seconds(5));
    for (const json& info : targets.value("targetInfos", json::array())) {
      if (info.value("type", "") != "page" || info.value("title", "") != title) continue;
      const std::string id = info.value("targetId", "");
      std::lock_guard lock(mutex_);
      if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
      json attached =
          devtools_->send("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, "",
                          std::chrono::seconds(5));
      return sessions_[id] = attached.value("sessionId", "");
    }
    throw std::runtime_error("no page titled " + title);
  }

  // An open race of the site with each-way terms and a priced runner.
  SiteRace pick_race() {
    httplib::Client site(bookmaker_);
    auto home = site.Get("/bookmaker/sandbox-bet/");
    EXPECT_TRUE(home && home->status == 200);
    static const std::regex link(
        R"re(href="(/bookmaker/sandbox-bet/race/([0-9.]+))" data-race="([0-9:]+ [^" ]+))re");
    for (std::sregex_iterator it(home->body.begin(), home->body.end(), link), end; it != end;
         ++it) {
      auto shown = site.Get("/bookmaker/sandbox-bet/api/race/" + (*it)[2].str());
      const json race = json::parse(shown->body);
      if (race["state"] != "open" || race["each_way"].is_null()) continue;
      for (const json& runner : race["runners"]) {
        if (runner["price"].is_null()) continue;
        std::string name = runner["name"];
        name = std::regex_replace(name, std::regex(R"(^\d+\. )"), "");
        return {(*it)[2], (*it)[3], bookmaker_ + (*it)[1].str(), name,
                runner["selection_id"].get<int64_t>()};
      }
    }
    ADD_FAILURE() << "no open race on " << home->body;
    return {};
  }

  json source(const SiteRace& race, const std::string& method) {
    json s = {{"race_name", race.name}, {"bookmaker", "Sandbox Bet"}, {"method", method}};
    if (method == "link_race") s["refresh"] = false;
    return s;
  }

  json bet_action(const SiteRace& race, const std::string& bet_type, double stake, double odds) {
    return {{"race_name", race.name},
            {"bookmaker", "Sandbox Bet"},
            {"runner_name", race.runner},
            {"bet_type", bet_type},
            {"odds", odds},
            {"stake", stake},
            {"expected_returns", stake * odds},
            {"bet_identifier", race.name + "," + race.runner},
            {"selection_id", race.selection_id},
            {"isAuto", true}};
  }

  // Opens the race page through a link_race task and logs in through a login task; returns the
  // link task's end report.
  json open_race_logged_in(const SiteRace& race) {
    command({{"method", "automation_task_start"},
             {"task",
              {{"task_id", "link1"},
               {"source", source(race, "link_race")},
               {"action",
                {{"event_type", "Racing"},
                 {"link", race.link},
                 {"refresh", false},
                 {"direct", true},
                 {"background_operation", false},
                 {"additional_data", {{"adapter", "sandbox"}}},
                 {"data",
                  {{"races", json::array()},
                   {"race_type", {"GB"}},
                   {"runners", {{"WIN", {race.runner}}, {"EACH_WAY", {race.runner}}}}}}}}}}});
    auto linked = task_end("link1");
    EXPECT_TRUE(linked) << diagnostics();
    command({{"method", "automation_task_start"},
             {"task", {{"task_id", "login1"}, {"source", source(race, "login")}}}});
    auto logged_in = task_end("login1");
    EXPECT_TRUE(logged_in) << diagnostics();
    if (logged_in) {
      EXPECT_EQ(logged_in->value("status", -1), 1) << *logged_in;
    }
    return linked.value_or(json());
  }

  std::vector<std::string> click_types(const std::string& task_id) {
    std::vector<std::string> types;
    for (const json& click : messages("click")) {
      if (click.value("task_id", "") == task_id) types.push_back(click.value("click_type", ""));
    }
    return types;
  }

  json site_bets() {
    httplib::Client site(bookmaker_);
    auto res = site.Get("/sandbox/bookmaker/bets");
    return res ? json::parse(res->body) : json();
  }

  std::string diagnostics() {
    std::string text;
    for (const fs::path& file : {root_ / "chromium.log", root_ / "host" / "proxy.log"}) {
      if (fs::exists(file))
        text += "\n--- " + file.filename().string() + " ---\n" + read_file(file);
    }
    return text;
  }

  fs::path chromium_binary_;
  fs::path root_;
  std::unique_ptr<e2e::SandboxProcess> sandbox_;
  std::string bookmaker_;
  std::unique_ptr<core::SharedState> state_;
  bridge::RecordingEpochs epochs_;
  std::unique_ptr<bridge::NativeMessaging> native_;
  std::atomic<bool> native_stop_{false};
  std::thread native_thread_;
  std::unique_ptr<bridge::LocalMessaging> loopback_;
  std::thread loopback_thread_;
  std::unique_ptr<platform::ChildProcess> browser_;
  std::unique_ptr<gui::DevToolsPipe> devtools_;

  std::mutex mutex_;
  std::deque<json> commands_;                         // guarded by mutex_
  std::vector<json> messages_;                        // guarded by mutex_
  std::map<std::string, std::string> click_replies_;  // guarded by mutex_; click type -> reply
  std::map<std::string, std::string> sessions_;       // guarded by mutex_; target -> session
  // Called with each delivered click before its answer goes back (on the request's thread).
  std::function<void(const json&)> before_click_answer_;  // guarded by mutex_
  int checks_ = 0;                                        // guarded by mutex_
};

}  // namespace orvanta::e2e
