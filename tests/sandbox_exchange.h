// SandboxExchange: a running orvanta-sandbox day and the exchange client pointed at it.
//
// start() runs the sandbox with the given arguments in the test's folder and configures the
// service origins (JSON-RPC, identity, stream without TLS, application key) from its ports file;
// log_in() signs in on the identity service's interactive page, as the login window does, and
// returns the session token from the `ssoid` cookie it sets. The folder is removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/service_config.h"
#include "exchange/trading.h"
#include "sandbox_process.h"

namespace orvanta::e2e {

class SandboxExchange {
 public:
  SandboxExchange() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvanta-exchange-e2e-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  ~SandboxExchange() {
    trading_.reset();
    sandbox_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the sandbox's day with `args` (a fatal failure when it does not come up).
  void start(std::vector<std::string> args) {
    sandbox_ = std::make_unique<SandboxProcess>(dir_);
    ASSERT_TRUE(sandbox_->start(std::move(args)));
    ports_ = sandbox_->ports();
    const std::string exchange = ports_.at("exchange");
    service_.exchange_betting_url = exchange + "/exchange/betting/json-rpc/v1";
    service_.exchange_account_url = exchange + "/exchange/account/json-rpc/v1";
    service_.identity_origin = ports_.at("identity");
    const std::string stream = ports_.at("stream");
    service_.stream_host = stream.substr(0, stream.rfind(':'));
    service_.stream_port = std::stoi(stream.substr(stream.rfind(':') + 1));
    service_.stream_tls = false;
    service_.app_key = ports_.at("app_key");
    trading_ = std::make_unique<exchange::Trading>(service_);
  }

  std::string log_in() {
    httplib::Client identity(ports_.at("identity").get<std::string>());
    const std::string app_key = ports_.at("app_key");
    auto page = identity.Get("/view/login?product=" + app_key + "&url=http%3A%2F%2Fexample.test");
    EXPECT_TRUE(page && page->status == 200);
    auto login = identity.Post("/view/login", httplib::Params{{"username", "sandbox"},
                                                              {"password", "secret"},
                                                              {"product", app_key},
                                                              {"url", "http://example.test"}});
    if (!login) return {};
    EXPECT_EQ(login->status, 302);
    EXPECT_EQ(login->get_header_value("Location"), "http://example.test");
    const std::string cookie = login->get_header_value("Set-Cookie");
    const std::string prefix = "ssoid=";
    EXPECT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }

  const std::filesystem::path& dir() const { return dir_; }
  // The sandbox's ports file (see SandboxProcess::ports()).
  const nlohmann::json& ports() const { return ports_; }
  const core::ServiceConfig& service() const { return service_; }
  exchange::Trading& trading() { return *trading_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
  nlohmann::json ports_;
  core::ServiceConfig service_;
  std::unique_ptr<exchange::Trading> trading_;
};

}  // namespace orvanta::e2e
