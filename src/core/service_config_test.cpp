#include "core/service_config.h"

#include <gtest/gtest.h>

namespace orvanta::core {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(ServiceOrigin, AcceptsBareOriginsAndStripsTrailingSlashes) {
  struct Case {
    const char* raw;
    const char* origin;
  };
  for (const Case& c : {Case{"https://vendor.example", "https://vendor.example"},
                        Case{"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
                        Case{"HTTPS://Vendor.Example/", "HTTPS://Vendor.Example"},
                        Case{"http://[::1]:9000", "http://[::1]:9000"}}) {
    EXPECT_EQ(validate_service_origin(c.raw), c.origin) << c.raw;
  }
}

TEST(ServiceOrigin, RefusesAnythingButAnOrigin) {
  for (const char* raw :
       {"https://vendor.example/api", "https://vendor.example/api/", "ftp://vendor.example",
        "https://user@vendor.example", "https://user:secret@vendor.example",
        "https://vendor.example?x=1", "https://vendor.example#top", "https://", "vendor.example",
        "https://vendor.example:", "https://vendor.example:99999", "https://vendor.example:80a",
        "file:///etc/passwd", ""}) {
    try {
      validate_service_origin(raw);
      ADD_FAILURE() << "accepted " << raw;
    } catch (const ServiceOriginError& e) {
      EXPECT_STREQ(e.what(), "ORVANTA_SERVER_BASE_URL must be an HTTP(S) origin");
    }
  }
}

TEST(ServiceConfig, ServiceOriginOverridesOnlyTheServiceEndpoints) {
  platform::MapEnvironment env(Vars{{"ORVANTA_SERVER_BASE_URL", "http://127.0.0.1:7001/"},
                                    {"ORVANTA_VENDOR_ORIGIN", "https://vendor.example"},
                                    {"ORVANTA_EXCHANGE_APP_KEY", "Abc123Def456Ghi7"}});
  Endpoints e(load_service_config(env));
  EXPECT_EQ(e.accounts_endpoint, "http://127.0.0.1:7001/accounts/");
  EXPECT_EQ(e.diagnostics_logs_endpoint, "http://127.0.0.1:7001/diagnostics/logs/");
  EXPECT_EQ(e.diagnostics_pages_endpoint, "http://127.0.0.1:7001/diagnostics/pages/");
  EXPECT_EQ(e.diagnostics_flight_recordings_endpoint,
            "http://127.0.0.1:7001/diagnostics/flight-recordings/");
  EXPECT_EQ(e.check_updates_endpoint, "https://vendor.example/files/checkUpdates.json");
  EXPECT_EQ(e.tracker_endpoint, "https://vendor.example/tracker/");
  EXPECT_EQ(e.task_history_base_url, "https://vendor.example");
  EXPECT_EQ(e.landing_page, "https://vendor.example/landing/");
  EXPECT_EQ(e.view_invoice_page("INV 7"),
            "https://vendor.example/payment/invoices/view/?invoice_id=INV%207");
  EXPECT_EQ(e.interactive_login_endpoint,
            "https://identitysso.betfair.com/view/login?product=Abc123Def456Ghi7"
            "&url=https%3A%2F%2Fwww.betfair.com");
}

TEST(ServiceConfig, WithoutServiceOriginEverythingUsesTheVendorOrigin) {
  platform::MapEnvironment env(Vars{{"ORVANTA_VENDOR_ORIGIN", "http://127.0.0.1:7002"}});
  ServiceConfig config = load_service_config(env);
  EXPECT_EQ(config.service_origin, "http://127.0.0.1:7002");
  EXPECT_EQ(Endpoints(config).accounts_endpoint, "http://127.0.0.1:7002/accounts/");
}

TEST(ServiceConfig, BadServiceOriginStopsLoading) {
  platform::MapEnvironment env(Vars{{"ORVANTA_SERVER_BASE_URL", "https://vendor.example/path"}});
  EXPECT_THROW(load_service_config(env), ServiceOriginError);
}

TEST(ServiceConfig, ApplicationKeyIs16LettersAndDigits) {
  for (std::string key : {"Abc123Def456Ghi7", ""}) {
    platform::MapEnvironment env(Vars{{"ORVANTA_EXCHANGE_APP_KEY", key}});
    EXPECT_EQ(load_service_config(env).app_key, key);
  }
  for (std::string key : {"Abc123Def456Ghi", "Abc123Def456Ghi78", "Abc123Def456Gh-7",
                          "Abc123Def456Gh\r7", "Abc123Def456Gh 7"}) {
    platform::MapEnvironment env(Vars{{"ORVANTA_EXCHANGE_APP_KEY", key}});
    EXPECT_THROW(load_service_config(env), std::invalid_argument) << key;
  }
}

TEST(ServiceConfig, StreamEndpoint) {
  platform::MapEnvironment env(
      Vars{{"ORVANTA_STREAM_ENDPOINT", "127.0.0.1:9443"}, {"ORVANTA_STREAM_TLS", "0"}});
  ServiceConfig config = load_service_config(env);
  EXPECT_EQ(config.stream_host, "127.0.0.1");
  EXPECT_EQ(config.stream_port, 9443);
  EXPECT_FALSE(config.stream_tls);
  EXPECT_TRUE(load_service_config(platform::MapEnvironment()).stream_tls);
  for (const char* bad : {"nohost", "host:", "host:0", "host:70000", ":443"}) {
    platform::MapEnvironment bad_env(Vars{{"ORVANTA_STREAM_ENDPOINT", bad}});
    EXPECT_THROW(load_service_config(bad_env), std::invalid_argument) << bad;
  }
}

TEST(ServiceConfig, ExchangeKeepAliveRhythm) {
  EXPECT_EQ(load_service_config(platform::MapEnvironment()).exchange_keep_alive_seconds, 600);
  platform::MapEnvironment env(Vars{{"ORVANTA_EXCHANGE_KEEP_ALIVE_SECONDS", "5"}});
  EXPECT_EQ(load_service_config(env).exchange_keep_alive_seconds, 5);
  for (const char* bad : {"", "0", "-5", "5s", "86401", "soon"}) {
    platform::MapEnvironment bad_env(Vars{{"ORVANTA_EXCHANGE_KEEP_ALIVE_SECONDS", bad}});
    EXPECT_THROW(load_service_config(bad_env), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace orvanta::core
