// Where the main program's native-messaging socket lives: <runtime dir>/OrvantaNative. The main
// program serves it (bridge/native_messaging.h); pipe_proxy connects to it once per message.
#pragma once

#include <filesystem>

namespace orvanta::relay {

inline constexpr const char* kNativeSocketName = "OrvantaNative";

inline std::filesystem::path native_socket_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kNativeSocketName;
}

}  // namespace orvanta::relay
