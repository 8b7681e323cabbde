#include "platform/thread_name.h"

#include <pthread.h>

namespace orvanta::platform {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes; cut before a UTF-8 continuation byte so no character is split.
  constexpr size_t kMaxLength = 15;
  size_t length = name.size();
  if (length > kMaxLength) {
    length = kMaxLength;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  ::pthread_setname_np(::pthread_self(), name.substr(0, length).c_str());
}

}  // namespace orvanta::platform
