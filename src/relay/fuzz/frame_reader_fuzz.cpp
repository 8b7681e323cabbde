// libFuzzer target: arbitrary bytes read as a stream of frames, each body parsed and made loggable
// as the relay and the native-messaging server do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  // Hand out the input in uneven pieces, as a pipe or a socket may.
  orvanta::relay::ReadSome read = [&](char* buffer, size_t n) {
    size_t take = std::min({n, size - at, size_t{1} + (at % 7)});
    std::memcpy(buffer, data + at, take);
    at += take;
    return take;
  };
  while (true) {
    orvanta::relay::FrameRead frame = orvanta::relay::read_frame(read);
    if (frame.status != orvanta::relay::FrameStatus::kFrame) break;
    try {
      auto message = orvanta::relay::parse_message(frame.body);
      (void)orvanta::relay::loggable_message(message);
    } catch (const orvanta::relay::MessageDecodeError&) {
    } catch (const nlohmann::json::type_error&) {
      // Parsed strings are valid UTF-8, so writing them back must not fail.
      __builtin_trap();
    }
  }
  return 0;
}
