// PageDialogs: the program's message boxes shown as the page's own modal.
//
// alert and confirm call the page function orvanta_modal(title, text, buttons), which shows the
// dialog and answers with the chosen label; the calling thread waits for that answer. Before a
// page window exists, or when the page cannot show the modal (it is loading, or the window is
// gone), the desktop dialogs serve instead, so a question is never silently skipped. A save-file
// dialog is always the desktop's. Thread-safe: the window may be attached from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gui/webview/page_window.h"
#include "platform/dialogs.h"

namespace spdlog {
class logger;
}

namespace orvanta::gui {

class PageDialogs : public platform::Dialogs {
 public:
  explicit PageDialogs(platform::Dialogs& desktop);

  // The window whose page shows the modal from now on; nullptr goes back to the desktop dialogs.
  // The window must outlive its attachment.
  void attach(PageWindow* window) { window_.store(window); }

  // Shows the modal with these buttons and returns the chosen label ("" when it was dismissed
  // without one). Throws PageError when the page cannot show it.
  std::string ask(const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons);

  void alert(const std::string& title, const std::string& text,
             const std::string& button = "OK") override;
  bool confirm(const std::string& title, const std::string& text,
               const std::string& ok_label = "OK",
               const std::string& cancel_label = "Cancel") override;
  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::string& suggested_name,
                                                 const platform::SaveFileType& type) override;

 private:
  platform::Dialogs& desktop_;
  std::atomic<PageWindow*> window_{nullptr};
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace orvanta::gui
