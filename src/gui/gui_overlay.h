// OperationOverlay: the operation-loading overlay, a full-window panel with a spinner and a
// message shown over the current page while a long operation runs ("Setting up bookmakers...",
// "Closing bookmakers...").
//
// The overlay is built by one fixed script of the program's own (run once per page: it checks
// whether the page already has it), and the message reaches it as data through a page call, so
// no text is ever pasted into script. Its look comes from a constructable stylesheet adopted by
// the document: the pages' Content-Security-Policy (style-src 'self') blocks a <style> element
// even when the program inserts it, while adopted sheets and element.style are allowed. Element
// ids: operation_loading_overlay, operation_loading_panel, operation_loading_spinner,
// operation_loading_message, operation_loading_subtitle; the stylesheet is kept as
// window.operation_loading_style.
//
// Thread-safe as far as the window is (each show or hide is a few ordered page calls).
#pragma once

#include <functional>
#include <string>

#include "gui/webview/page_window.h"

namespace orvanta::gui {

inline constexpr const char* kFlashSubtitle = "Your screen may flash a few times";

class OperationOverlay {
 public:
  // `background_operation` reads the background-operation setting when the overlay is shown.
  OperationOverlay(PageWindow& window, std::function<bool()> background_operation);

  // Injects the overlay when the page lacks it, sets the message and subtitle and shows it.
  // Throws PageError when the page cannot run it.
  void show(const std::string& message);
  // The same with a subtitle of the caller's (its line breaks kept).
  void show_with_subtitle(const std::string& message, const std::string& subtitle);
  // Hides the overlay (nothing when the page has none). Throws PageError like show().
  void hide();

  // The subtitle shown under `message`: the flash warning for the bookmaker set-up and closing
  // while background operation is on, else "" (hidden).
  static std::string subtitle_for(const std::string& message, bool background_operation);

  // The fixed scripts (for tests that run them in a real page).
  static const char* inject_script();
  static const char* hide_script();
  // The page function the inject script defines: (message, subtitle) -> undefined.
  static constexpr const char* kShowFunction = "orvanta_show_operation_loading";

 private:
  PageWindow& window_;
  std::function<bool()> background_operation_;
};

}  // namespace orvanta::gui
