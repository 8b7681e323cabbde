// PageWindow: a window showing one of the program's HTML pages, as the GUI bridge and the login
// flow see it.
//
// Page → program: the page's scripts call `orvanta.api.<name>(...args)` (pages/js/bridge.js), which
// returns a promise; the call reaches the method registered under that name with `expose`, on a
// thread of the window's host, and its JSON result resolves the promise (an exception rejects it
// with the exception's message). Only the program's own pages may call: a page from anywhere
// else (the exchange's login page, say) reaches no method.
//
// Program → page: `call` invokes a global function of the current page with the arguments passed
// as data, never pasted into script text, so no value can break or change the page's script.
//
// Thread-safe: any thread may call any member; calls into the page are answered in order.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::gui {

using Json = nlohmann::json;

// A page method: receives the JSON array of the call's arguments, returns the call's result.
using PageMethod = std::function<Json(const Json& args)>;

// A page or window operation failed (page script error, window gone, host not answering).
class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  // The first page: a path under the pages folder ("login/start.html").
  std::string first_page;
};

class PageWindow {
 public:
  virtual ~PageWindow() = default;

  // Registers a method callable from the program's pages. Register before the first page uses it.
  virtual void expose(const std::string& name, PageMethod method) = 0;

  // Loads a page: a path under the pages folder ("login/main/gui.html") or an http(s) address.
  virtual void load(const std::string& page) = 0;

  // Calls window[function](...args) in the current page and returns its result (a promise is
  // awaited). Throws PageError when the page throws, is not there or the window is closed.
  virtual Json call(const std::string& function, const Json& args = Json::array()) = 0;

  // Runs one of the program's own fixed scripts in the page (never text built from data).
  virtual Json run_script(const std::string& script) = 0;

  // The window browser's cookies, for every site it has visited.
  virtual std::vector<Cookie> cookies() = 0;

  // Called after each page load with the page's address, on the host's event thread; the handler
  // may call back into the window.
  virtual void on_page_loaded(std::function<void(const std::string& url)> handler) = 0;

  // Called when the user asks to close the window; the window closes only when it answers true.
  virtual void on_close_requested(std::function<bool()> handler) = 0;

  // Closes the window (and its browser). Twice-safe.
  virtual void close() = 0;

  // Blocks until the window is gone, closed by the program or by the user.
  virtual void wait_closed() = 0;
};

}  // namespace orvanta::gui
