// The exchange login: the login window, its page API (WebviewApi) and the steps from the user's
// sign-in on the exchange's identity page to a loaded account.
//
// The window opens on the start page. "Log in" loads the identity service's interactive login
// page; after every page load the window's cookies are read, and once the exchange's `ssoid`
// cookie is there its value becomes the session token, the blank page is shown, the exchange is
// asked for the account's vendor client id and the account check runs. A successful check hands
// the token to the exchange client and either shows the terms page, the details page, or ends the
// login; a failed one shows the start page again.
//
// Page loads are watched only between startInteractiveLogin and the moment the cookie is found.
// While the identity page itself is showing, the flow waits for the user; any other page reached
// without the cookie (the exchange's site after a refused sign-in, say) sends the window back to
// the identity page.
//
// Thread-safety: page methods and page-load events arrive on the window host's threads; the
// session step runs at most once at a time and only while watching.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/shared_state.h"
#include "exchange/api/json_rpc_client.h"
#include "gui/account_data.h"
#include "gui/webview/page_window.h"

namespace orvanta::gui {

// Makes a page window; throws when no window can be opened.
using PageWindowFactory = std::function<std::unique_ptr<PageWindow>(const WindowOptions&)>;

// The login pages, under the pages folder.
struct LoginPages {
  static constexpr const char* start = "login/start.html";
  static constexpr const char* blank = "login/blank.html";
  static constexpr const char* checkbox = "login/checkbox.html";
  static constexpr const char* details = "login/details.html";
};

struct LoginDeps {
  core::SharedState& state;
  AccountData& account;
  exchange::ExchangeApiClient& exchange;
  // Opens an address in the user's default browser.
  std::function<void(const std::string& url)> open_in_browser;
  // Unattended runs: the exchange's login page is shown at once, as the start page's button does.
  bool start_at_once = false;
  // Logging in again for a session the exchange refused: a `ssoid` cookie still holding this
  // token is not taken, and a new token ends the login at once (the vendor client id and the
  // account data stay as they are). A secret: never logged.
  std::string refused_token = {};
};

// The login window: title, size and first page.
WindowOptions login_window_options();

// The identity service's interactive login page for this application.
std::string interactive_login_url(const core::SharedState& state);

// Asks the exchange's account API for the account's vendor client id with `session_token`:
// the id on success ("client id obtained"), nullopt on failure ("getVendorClientId - Request
// failed." with the status). The token is left set on the client.
std::optional<std::string> get_vendor_client_id(exchange::ExchangeApiClient& exchange,
                                                const std::string& session_token);

// Gives the session token to the exchange client ("client_start").
void client_start(exchange::ExchangeApiClient& exchange, const std::string& session_token);

class WebviewApi {
 public:
  WebviewApi(LoginDeps deps, PageWindow& window);

  // Registers every page method on the window and the page-load watcher.
  void expose();

  void startInteractiveLogin();
  void bindInteractiveLogin();
  void unbindInteractiveLogin();
  // Reads the cookies after a page load at `url` (see above).
  void getSessionID(const std::string& url);
  bool checkboxSubmitted();
  bool detailsSubmitted(const nlohmann::json& details);
  void loginQuestion();
  void termsPage();
  void privacyPage();

 private:
  void post_login_account_step();
  void finish();

  LoginDeps deps_;
  PageWindow& window_;
  std::atomic<bool> watching_{false};
  // Re-entrant: a page load started by the session step reports back on the same thread.
  std::recursive_mutex session_mutex_;
};

// Shows the login window and blocks until it closes. True when the exchange client holds a
// session token and the login completed (`logged_in`). A window that cannot be opened is logged
// and counts as a failed login.
bool interactive_login(const LoginDeps& deps, const PageWindowFactory& make_window);

// Logs in again after the exchange refused `refused_token`: the login window opens on the
// exchange's login page and closes by itself as soon as a new session cookie is there (at once
// while the identity service still knows the user; otherwise once the user has signed in). The
// new token is given to the exchange client and returned; nullopt when the window was closed
// without one or could not be opened.
std::optional<std::string> log_in_again(LoginDeps deps, const PageWindowFactory& make_window,
                                        const std::string& refused_token);

}  // namespace orvanta::gui
