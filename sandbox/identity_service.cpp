#include "identity_service.h"

#include <openssl/crypto.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "vendor_service.h"

namespace orvanta::sandbox {
namespace {

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string login_page(const std::string& product, const std::string& url,
                       const std::string& message) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Log in</title></head>\n"
      "<body>\n<h1>Log in</h1>\n";
  if (!message.empty()) page += "<p class=\"error\">" + html_escape(message) + "</p>\n";
  page +=
      "<form method=\"post\" action=\"/view/login\">\n"
      "<input type=\"hidden\" name=\"product\" value=\"" +
      html_escape(product) +
      "\">\n"
      "<input type=\"hidden\" name=\"url\" value=\"" +
      html_escape(url) +
      "\">\n"
      "<label>Username <input type=\"text\" name=\"username\" id=\"username\"></label>\n"
      "<label>Password <input type=\"password\" name=\"password\" id=\"password\"></label>\n"
      "<button type=\"submit\" id=\"login\">Log in</button>\n"
      "</form>\n</body></html>\n";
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
  add_routes();
}

IdentityService::~IdentityService() { stop(); }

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
  server_.Get("/view/login", [check_pair](const httplib::Request& req, httplib::Response& res) {
    const std::string product = req.get_param_value("product");
    const std::string url = req.get_param_value("url");
    if (!check_pair(product, url, res)) return;
    res.set_content(login_page(product, url, ""), "text/html; charset=utf-8");
  });
  server_.Post("/view/login",
               [this, check_pair](const httplib::Request& req, httplib::Response& res) {
                 const std::string product = req.get_param_value("product");
                 const std::string url = req.get_param_value("url");
                 if (!check_pair(product, url, res)) return;
                 if (!accepts(req.get_param_value("username"), req.get_param_value("password"))) {
                   res.set_content(login_page(product, url, "Incorrect username or password."),
                                   "text/html; charset=utf-8");
                   return;
                 }
                 const std::string token = sessions_.open();
                 res.set_header("Set-Cookie", "ssoid=" + token + "; Path=/");
                 res.set_redirect(url, 302);
               });
  server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string product = req.get_header_value("X-Application");
    const std::string username = req.get_param_value("username");
    const std::string password = req.get_param_value("password");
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
  auto session_call = [this](bool logout) {
    return [this, logout](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_header_value("X-Authentication");
      std::string product = req.get_header_value("X-Application");
      if (product.empty()) product = sessions_.app_key();
      const bool open =
          !token.empty() && (logout ? sessions_.close(token) : sessions_.valid(token));
      session_answer(res, token, product, open ? "" : "NO_SESSION");
    };
  };
  server_.Post("/api/keepAlive", session_call(false));
  server_.Post("/api/logout", session_call(true));
}

void IdentityService::start() { server_.listen_in_background(options_.port); }

void IdentityService::stop() { server_.stop_and_join(); }

std::string IdentityService::origin() const { return server_.origin(); }

}  // namespace orvanta::sandbox
