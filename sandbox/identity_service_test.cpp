/*
 * Drives a running IdentityService over HTTP and checks its two ways in: the HTML form at
 * /view/login, which answers with a cookie and a redirect, and the JSON calls under /api. The
 * tests hand the service a Sessions object and keep hold of it, so a token from a cookie or a JSON
 * answer can be checked against the store directly. A service must be started before origin() is
 * asked for, since the client needs the address it really listens on. The last two tests build
 * their own services to cover options that the fixture fixes.
 */
#include "identity_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace orvanta::sandbox {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kAppKey = "SANDBOXKEY012345";

// The order of the members matters: sessions stands before service because service is built from
// it, and since members are destroyed in reverse, service is gone before sessions.
struct Identity : ::testing::Test {
  Sessions sessions{kAppKey};
  // Port 0 takes any free port, so the tests do not depend on a fixed one being available.
  IdentityService service{sessions, IdentityServiceOptions{0, "punter", "secret"}};
  std::unique_ptr<httplib::Client> http;
  void SetUp() override {
    service.start();
    http = std::make_unique<httplib::Client>(service.origin());
  }
};

TEST_F(Identity, LoginFormNeedsTheProductAndTheUrl) {
  auto res =
      http->Get("/view/login?product=SANDBOXKEY012345&url=http%3A%2F%2F127.0.0.1%3A1%2Fdone");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("name=\"username\""));
  EXPECT_THAT(res->body, HasSubstr("type=\"password\""));
  EXPECT_THAT(res->body, HasSubstr("value=\"http://127.0.0.1:1/done\""));
  // In turn: no url, no product, and a product that is not the application key.
  for (const char* bad : {"/view/login?product=SANDBOXKEY012345", "/view/login?url=x",
                          "/view/login?product=OTHER&url=x"}) {
    res = http->Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST_F(Identity, FormLoginSetsTheCookieAndRedirects) {
  httplib::Params form = {{"product", kAppKey},
                          {"url", "http://127.0.0.1:1/done"},
                          {"username", "punter"},
                          {"password", "wrong"}};
  auto res = http->Post("/view/login", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);  // the form again
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  EXPECT_THAT(res->body, HasSubstr("Incorrect"));

  // Params is a multimap, so emplace() alone would send a second password beside the wrong one;
  // the old entry has to go first.
  form.erase("password");
  form.emplace("password", "secret");
  res = http->Post("/view/login", form);
  ASSERT_TRUE(res);
  // The httplib client does not follow redirects unless told to, so the 302 itself is seen and
  // nothing has to listen at the target.
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "http://127.0.0.1:1/done");
  const std::string cookie = res->get_header_value("Set-Cookie");
  ASSERT_THAT(cookie, ::testing::MatchesRegex("ssoid=[A-Za-z0-9_-]+; Path=/"));
  // The prefix "ssoid=" is six characters long, so the token starts at index 6 and its length is
  // the position of the semicolon minus 6. The ASSERT above guarantees that the semicolon is
  // there.
  EXPECT_TRUE(sessions.valid(cookie.substr(6, cookie.find(';') - 6)));
}

TEST_F(Identity, ApiLoginKeepAliveAndLogout) {
  struct Case {
    const char* app_key;
    const char* username;
    const char* password;
    const char* error;  // empty: success
  };
  const Case cases[] = {{kAppKey, "punter", "secret", ""},
                        {kAppKey, "punter", "guess", "INVALID_USERNAME_OR_PASSWORD"},
                        {kAppKey, "", "secret", "INPUT_VALIDATION_ERROR"},
                        {"", "punter", "secret", "INPUT_VALIDATION_ERROR"},
                        {"OTHERKEY", "punter", "secret", "INVALID_APP_KEY"}};
  // Set by the successful case and used by the session calls after the loop.
  std::string token;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + c.password + "/" + c.app_key);
    httplib::Headers headers = {{"Accept", "application/json"}};
    // An empty key leaves the header out, so the fourth case tests a missing X-Application, not a
    // blank one.
    if (*c.app_key) headers.emplace("X-Application", c.app_key);
    auto res = http->Post("/api/login", headers,
                          httplib::Params{{"username", c.username}, {"password", c.password}});
    ASSERT_TRUE(res);
    json body = json::parse(res->body);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(body["status"], *c.error ? "FAIL" : "SUCCESS");
    // The key that was sent comes back even when the login is refused; without the header, product
    // is empty.
    EXPECT_EQ(body["product"], c.app_key);
    if (*c.error) {
      EXPECT_EQ(body["token"], "");
    } else {
      token = body["token"];
      EXPECT_TRUE(sessions.valid(token));
    }
  }

  // Posts an empty form body; the token travels in the X-Authentication header.
  auto session_call = [&](const char* path, const std::string& with) {
    auto res = http->Post(
        path, httplib::Headers{{"Accept", "application/json"}, {"X-Authentication", with}}, "",
        "application/x-www-form-urlencoded");
    return json::parse(res->body);
  };
  EXPECT_EQ(session_call("/api/keepAlive", token)["status"], "SUCCESS");
  // Keeping a session alive returns the same token, not a new one. This has to run before the
  // logout, which ends the token.
  EXPECT_EQ(session_call("/api/keepAlive", token)["token"], token);
  EXPECT_EQ(session_call("/api/logout", token)["status"], "SUCCESS");
  EXPECT_FALSE(sessions.valid(token));
  // A second logout is refused just like a keep-alive, so ending a session that is already gone
  // does not count as success.
  for (const char* path : {"/api/keepAlive", "/api/logout"}) {
    json body = session_call(path, token);
    EXPECT_EQ(body["status"], "FAIL");
    EXPECT_EQ(body["error"], "NO_SESSION");
    EXPECT_EQ(body["token"], "");
  }
}

TEST(IdentityServiceCredentials, AnyNonEmptyPairWhenNoneIsConfigured) {
  Sessions sessions{kAppKey};
  // Without options no account is configured, so the made-up pair a/b gets in, while an empty
  // password is still refused.
  IdentityService service{sessions};
  service.start();
  httplib::Client http(service.origin());
  httplib::Headers headers = {{"X-Application", kAppKey}, {"Accept", "application/json"}};
  auto ok = http.Post("/api/login", headers, httplib::Params{{"username", "a"}, {"password", "b"}});
  EXPECT_EQ(json::parse(ok->body)["status"], "SUCCESS");
  auto empty =
      http.Post("/api/login", headers, httplib::Params{{"username", "a"}, {"password", ""}});
  EXPECT_EQ(json::parse(empty->body)["status"], "FAIL");
}

TEST(IdentityServiceDemoAccount, FormIsFilledInAndSubmitsItselfOnlyWhenAskedAndNotAfterARefusal) {
  const char* kForm = "/view/login?product=SANDBOXKEY012345&url=http%3A%2F%2F127.0.0.1%3A1%2Fdone";
  const char* kAutoSubmit = "getElementById('login-form').submit()";
  for (bool auto_login : {false, true}) {
    SCOPED_TRACE(auto_login);
    // Each round needs its own service, since auto_login is handed over when the service is built.
    Sessions sessions{kAppKey};
    IdentityServiceOptions options;
    options.auto_login = auto_login;
    IdentityService service{sessions, options};
    service.start();
    httplib::Client http(service.origin());
    auto res = http.Get(kForm);
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr(std::string("value=\"") + kDemoUsername + "\""));
    EXPECT_THAT(res->body, HasSubstr(std::string("value=\"") + kDemoPassword + "\""));
    // One comparison covers both rounds: the script must be present when auto_login is true and
    // absent when it is false.
    EXPECT_EQ(res->body.find(kAutoSubmit) != std::string::npos, auto_login);

    // The demo account itself logs in.
    res = http.Post("/view/login", httplib::Params{{"product", kAppKey},
                                                   {"url", "http://127.0.0.1:1/done"},
                                                   {"username", kDemoUsername},
                                                   {"password", kDemoPassword}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
  }
  // A configured account is the one filled in; after a refusal the form waits for the user.
  Sessions sessions{kAppKey};
  IdentityService service{sessions, IdentityServiceOptions{0, "punter", "secret", true}};
  service.start();
  httplib::Client http(service.origin());
  auto res = http.Get(kForm);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("value=\"punter\""));
  EXPECT_THAT(res->body, HasSubstr(kAutoSubmit));
  res = http.Post("/view/login", httplib::Params{{"product", kAppKey},
                                                 {"url", "http://127.0.0.1:1/done"},
                                                 {"username", "punter"},
                                                 {"password", "wrong"}});
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("Incorrect"));
  // A form that submitted itself after a refusal would send the same pair again and again, so the
  // script must be missing here although auto_login is on.
  EXPECT_THAT(res->body, ::testing::Not(HasSubstr(kAutoSubmit)));
}

}  // namespace
}  // namespace orvanta::sandbox
