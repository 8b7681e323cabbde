// The running program's version and the oldest extension version it works with.
#pragma once

namespace orvanta::core {

inline constexpr const char* kAppVersion = "1.3.0r5";
inline constexpr const char* kMinExtensionVersion = "1.2.9";

}  // namespace orvanta::core
