#include "platform/desktop_notification.h"

#include <exception>

#include "platform/process.h"

namespace orvanta::platform {

bool show_desktop_notification(const std::string& title, const std::string& text) {
  if (!find_on_path("notify-send")) return false;
  try {
    // "--" ends the options: a title beginning with "-" is still a title.
    spawn_detached({"notify-send", "--urgency=critical", "--app-name=Orvanta", "--", title, text});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvanta::platform
