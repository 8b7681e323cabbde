#include "platform/desktop_session.h"

namespace orvanta::platform {

bool is_wayland_session(const Environment& env) {
  std::optional<std::string> display = env.get("WAYLAND_DISPLAY");
  if (display && !display->empty()) return true;
  return env.get("XDG_SESSION_TYPE").value_or("") == "wayland";
}

}  // namespace orvanta::platform
