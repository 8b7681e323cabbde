// GuiLoaded: whether the page the GUI thread feeds is ready (`gui_loaded`).
//
// `page_ready` is set by the page's GUILoaded call and gates every queued page update except
// loading the main page; loading the main page clears it again (and `loading`), so updates wait
// for the new page's own GUILoaded. Thread-safe (atomics).
#pragma once

#include <atomic>

namespace orvanta::gui {

struct GuiLoaded {
  std::atomic<bool> loading{true};      // element 0: cleared when the main page is loaded
  std::atomic<bool> page_ready{false};  // element 1: the page called GUILoaded
};

}  // namespace orvanta::gui
