// Names the calling thread as seen by debuggers and ps (at most 15 characters are kept).
#pragma once

#include <string>

namespace orvanta::platform {

void set_current_thread_name(const std::string& name);

}  // namespace orvanta::platform
