/*
 * Serves login, keep-alive and logout over HTTP on top of the Sessions object it shares with the
 * exchange service. The constructor registers the routes and start() opens the port. The form and
 * the JSON login both check the application key first, then the credentials, and only then open a
 * session; the form hands the token over in a cookie, the JSON routes in their body. Keep-alive
 * and logout share one handler that differs by a flag.
 */
#include "identity_service.h"

#include <openssl/crypto.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "vendor_pages.h"

namespace orvanta::sandbox {
namespace {

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// texts. Its running time does not depend on where they differ.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The login form, filled in with the demo account. With `submit` the page sends itself at once
// (an unattended run); a form shown again after a refusal never does, so a wrong demo account
// cannot loop.
std::string login_page(const std::string& product, const std::string& url,
                       const std::string& message, const std::string& username,
                       const std::string& password, bool submit) {
  // The product and return URL travel in hidden fields so that the POST has them again. Values put
  // into the page go through html_escape, since some come from the request and a quote would end
  // the attribute.
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Log in</title></head>\n"
      "<body>\n<h1>Log in</h1>\n"
      "<p class=\"demo\">Sandbox demo account: the details below are filled in.</p>\n";
  if (!message.empty()) page += "<p class=\"error\">" + html_escape(message) + "</p>\n";
  page +=
      "<form method=\"post\" action=\"/view/login\" id=\"login-form\">\n"
      "<input type=\"hidden\" name=\"product\" value=\"" +
      html_escape(product) +
      "\">\n"
      "<input type=\"hidden\" name=\"url\" value=\"" +
      html_escape(url) +
      "\">\n"
      "<label>Username <input type=\"text\" name=\"username\" id=\"username\" value=\"" +
      html_escape(username) +
      "\"></label>\n"
      "<label>Password <input type=\"password\" name=\"password\" id=\"password\" "
      "value=\"" +
      html_escape(password) +
      "\"></label>\n"
      "<button type=\"submit\" id=\"login\">Log in</button>\n"
      "</form>\n";
  // The script comes after the form, which must already exist when getElementById looks for it.
  if (submit && message.empty()) {
    page += "<script>document.getElementById('login-form').submit();</script>\n";
  }
  page += "</body></html>\n";
  return page;
}

void error_page(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error</title>"
      "</head>\n<body><p class=\"error\">" +
          html_escape(message) + "</p></body></html>\n",
      "text/html; charset=utf-8");
}

// An empty `error` means success. On failure the token is left blank whatever was passed in. The
// HTTP status is not set here, so a refusal also goes out as 200 and callers must read "status".
void session_answer(httplib::Response& res, const std::string& token, const std::string& product,
                    const std::string& error) {
  nlohmann::json body = {{"token", error.empty() ? token : std::string()},
                         {"product", product},
                         {"status", error.empty() ? "SUCCESS" : "FAIL"},
                         {"error", error}};
  res.set_content(body.dump(), "application/json");
}

}  // namespace

IdentityService::IdentityService(Sessions& sessions, IdentityServiceOptions options)
    : sessions_(sessions), options_(std::move(options)) {
  // Routes are in place before start() can be called, so no request meets a server without them.
  add_routes();
}

// Stops the server while the object is still whole: the handlers hold `this` and use its members.
IdentityService::~IdentityService() { stop(); }

// Each half is checked on its own: with only a user name configured, any non-empty password goes
// with it. Empty input is refused before the options are looked at.
bool IdentityService::accepts(const std::string& username, const std::string& password) const {
  if (username.empty() || password.empty()) return false;
  if (options_.username && !same_text(username, *options_.username)) return false;
  if (options_.password && !same_text(password, *options_.password)) return false;
  return true;
}

void IdentityService::add_routes() {
  // The product must be this sandbox's application key and a return URL must be given.
  auto check_pair = [this](const std::string& product, const std::string& url,
                           httplib::Response& res) {
    // Writes the error page itself when it returns false, so the caller must return without
    // touching the response.
    if (product.empty() || url.empty()) {
      error_page(res, "The product and url parameters are required.");
      return false;
    }
    if (!sessions_.valid_app_key(product)) {
      error_page(res, "The product is not known.");
      return false;
    }
    return true;
  };
  server_.Get(
      "/view/login", [this, check_pair](const httplib::Request& req, httplib::Response& res) {
        // The check is captured by copy, as the local lambda is gone once add_routes() returns,
        // long before the first request.
        const std::string product = req.get_param_value("product");
        const std::string url = req.get_param_value("url");
        if (!check_pair(product, url, res)) return;
        res.set_content(
            login_page(product, url, "", demo_username(), demo_password(), options_.auto_login),
            "text/html; charset=utf-8");
      });
  server_.Post("/view/login",
               [this, check_pair](const httplib::Request& req, httplib::Response& res) {
                 const std::string product = req.get_param_value("product");
                 const std::string url = req.get_param_value("url");
                 // Checked again, because the hidden fields come back from the browser and need
                 // not be what the form was given.
                 if (!check_pair(product, url, res)) return;
                 if (!accepts(req.get_param_value("username"), req.get_param_value("password"))) {
                   // The form is filled with the demo account again, not with what was typed, and
                   // passes false so that it waits for the user.
                   res.set_content(login_page(product, url, "Incorrect username or password.",
                                              demo_username(), demo_password(), false),
                                   "text/html; charset=utf-8");
                   return;
                 }
                 const std::string token = sessions_.open();
                 res.set_header("Set-Cookie", "ssoid=" + token + "; Path=/");
                 // The 302 makes the browser fetch the return URL with a GET, so the posted
                 // password is not sent on.
                 res.set_redirect(url, 302);
               });
  server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string product = req.get_header_value("X-Application");
    const std::string username = req.get_param_value("username");
    const std::string password = req.get_param_value("password");
    // The order decides which error is reported: missing input first, then an unknown key, then
    // wrong credentials. A session is opened only in the last branch.
    if (product.empty() || username.empty() || password.empty()) {
      session_answer(res, "", product, "INPUT_VALIDATION_ERROR");
    } else if (!sessions_.valid_app_key(product)) {
      session_answer(res, "", product, "INVALID_APP_KEY");
    } else if (!accepts(username, password)) {
      session_answer(res, "", product, "INVALID_USERNAME_OR_PASSWORD");
    } else {
      session_answer(res, sessions_.open(), product, "");
    }
  });
  // Returns a handler with the flag captured by value, true for logout and false for keep-alive.
  auto session_call = [this](bool logout) {
    return [this, logout](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_header_value("X-Authentication");
      std::string product = req.get_header_value("X-Application");
      // The product only fills in the answer here; the token alone decides the outcome.
      if (product.empty()) product = sessions_.app_key();
      // An empty token is refused without asking the sessions. After a successful logout the
      // answer still repeats the token, although it is now closed.
      const bool open =
          !token.empty() && (logout ? sessions_.close(token) : sessions_.keep_alive(token));
      session_answer(res, token, product, open ? "" : "NO_SESSION");
    };
  };
  server_.Post("/api/keepAlive", session_call(false));
  server_.Post("/api/logout", session_call(true));
}

// Falls back separately from the password, so a configured user name can appear beside the
// built-in demo password; accepts() takes that pair, since an unset password matches any non-empty
// text.
std::string IdentityService::demo_username() const {
  return options_.username.value_or(kDemoUsername);
}

std::string IdentityService::demo_password() const {
  return options_.password.value_or(kDemoPassword);
}

void IdentityService::start() { server_.listen_in_background(options_.port); }

void IdentityService::stop() { server_.stop_and_join(); }

std::string IdentityService::origin() const { return server_.origin(); }

}  // namespace orvanta::sandbox
