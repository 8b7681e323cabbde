// ChromeWindows: the one browser window of every automation profile, and the profiles themselves.
//
// The program cannot open a browser window in the right browser profile by itself: it asks the
// extension for one (`create_bookmaker_window` on automation_web_queue, with a fresh `ref_id`),
// waits up to 10 s for the reply (`bookmaker_window_created`, handed in by deliver_window_reply)
// with the new window's title, and then finds that window among the desktop's windows. Before
// every task the profile's window is checked, recreated when gone, and restored and placed: with
// background operation on, moved onto the profile's virtual display, maximised and brought to the
// front; without, beside the program's own window (windows/automation_placement.h). Each time a
// browser window opens (the landing page's, a profile's), the program's own window is brought to
// the front again, so that the user keeps it in front of the automation browser.
// reconcile_profiles brings the profiles in line with the settings at every start of automation;
// move_all_chrome_to_real_display and close_all end it.
//
// Thread-safety: the pending-request table has its own lock and is shared with the extension's
// request threads (window_request_pending, deliver_window_reply); a reply slot keeps only the
// first reply. ensure_bookmaker_chrome and reconcile_profiles run on one thread at a time (the
// thread that starts automation, then the scheduler); close_all may run on any thread and never
// waits for a window.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "windows/automation_placement.h"
#include "windows/program_window.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

// A wait that ran out (the extension, the browser or its window did not come in time).
class ChromeWindowTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChromeWindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What became of a window reply handed in by the extension.
enum class WindowReply {
  delivered,
  unknown,    // no request waits under this ref_id
  duplicate,  // the request already holds a reply
};

// What the profiles' windows need from the rest of the program; each is optional.
struct ChromeWindowHooks {
  // The background_operation setting.
  std::function<bool()> background_operation;
  // The selected bookmakers, in their order.
  std::function<std::vector<std::string>()> selected_bookmakers;
  std::function<void()> start_frame_capture;
  std::function<void()> stop_frame_capture;
  std::function<void(const std::string& task_id)> release_keyboard_for_task;
  std::function<void()> release_all_task_keyboard_blocks;
  // Starts the browser detached with one argument, the page to open.
  std::function<void(const std::string& executable, const std::string& url)> launch_browser;
  // Whether a process is one of the program's own page browsers (its windows are the program's).
  ProgramProcessTest is_program_process;
};

class ChromeWindows {
 public:
  static constexpr std::chrono::seconds kResponseTimeout{10};
  static constexpr std::chrono::seconds kWindowTimeout{10};
  static constexpr size_t kWindowLimit = 10;
  static constexpr std::chrono::milliseconds kPollInterval{200};
  // How often a reply is looked for while waiting for one.
  static constexpr std::chrono::milliseconds kReplyPoll{20};

  ChromeWindows(WindowsContext ctx, ChromeWindowHooks hooks);

  // Asks the extension for a new window for `bookmaker` and returns its title.
  std::string request_chrome_window(const std::string& bookmaker);
  // The one browser window whose title contains `title`.
  platform::WindowId wait_for_chrome_window(const std::string& title);
  void request_move_bookmaker_tabs();
  // Makes sure at least one browser window exists, opening the landing page when none does. A
  // landing window opened with background operation on goes to `display` (the bookmaker's virtual
  // monitor), out of the user's sight like the windows the extension opens from it.
  void ensure_chrome_running(const std::string& display = {});
  // The profile's prepared window, created when needed.
  platform::WindowId ensure_bookmaker_chrome(const std::string& bookmaker);
  void reconcile_profiles();
  void move_all_chrome_to_real_display();
  void close_all();

  // The extension side of the pending requests.
  bool window_request_pending(const std::string& ref_id);
  WindowReply deliver_window_reply(const std::string& ref_id, const nlohmann::json& reply);

 private:
  struct Pending {
    std::optional<nlohmann::json> reply;
  };
  std::optional<nlohmann::json> take_reply(const std::string& ref_id);
  std::vector<std::string> active_virtual_displays_sorted();
  // Brings the landing page's window back from a virtual monitor to the first real one, so that
  // it is not left out of sight when the virtual monitors go.
  void return_landing_window();
  // Where a window goes without background operation: beside the program's window.
  AutomationPlacement placement_beside_program();
  // Restores and places a profile's window: on `display` (background operation) or beside the
  // program's window.
  void place_profile_window(platform::WindowId window, const std::string& display, bool background);

  WindowsContext ctx_;
  ChromeWindowHooks hooks_;
  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // guarded by pending_mutex_
  // The landing page's window while it is on a virtual monitor; 0 when it is not.
  std::atomic<platform::WindowId> landing_window_{0};
};

}  // namespace orvanta::windows
