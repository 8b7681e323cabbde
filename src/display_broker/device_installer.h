// The virtual display driver's tool: "usbmmidd_v2/deviceinstaller64" in the broker's own folder.
// "enableidd 1" switches one more virtual monitor on, "enableidd 0" switches one off.
//
// Result codes here and in the rest of the broker are unsigned 32-bit numbers: 0 for success, the
// tool's own exit code, or a system error code (errno value) passed through unchanged.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvanta::display_broker {

// The tool is not there as a regular file.
inline constexpr uint32_t kFileNotFound = 2;
// Waiting for the tool ended in an unexpected way (it was ended by a signal).
inline constexpr uint32_t kGeneralFailure = 31;

std::filesystem::path device_installer_path(const std::filesystem::path& program_dir);

// Runs the tool once with "enableidd 1" (on) or "enableidd 0" (off) in the tool's folder, waits
// for it without limit and returns its exit code; kFileNotFound without starting anything when no
// regular file is at the path (symbolic links followed), the system error when the path cannot be
// examined otherwise or the tool cannot be started, kGeneralFailure when it ends by a signal.
uint32_t run_device_installer(const std::filesystem::path& program_dir, bool on);

}  // namespace orvanta::display_broker
