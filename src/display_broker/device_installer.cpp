/*
 * Examines the tool's path before starting anything, then folds each outcome into one number: a
 * failed look at the path, a failed start, an exit code or an end by signal.
 */
#include "display_broker/device_installer.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/program_run.h"

namespace orvanta::display_broker {

std::filesystem::path device_installer_path(const std::filesystem::path& program_dir) {
  return program_dir / "usbmmidd_v2" / "deviceinstaller64";
}

uint32_t run_device_installer(const std::filesystem::path& program_dir, bool on) {
  std::filesystem::path tool = device_installer_path(program_dir);
  struct stat info {};
  if (::stat(tool.c_str(), &info) != 0) {
    // errno is copied at once, before a later call can overwrite it.
    int error = errno;
    // Every way of "there is nothing at that path" is the one not-found result.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
      return kFileNotFound;
    }
    return static_cast<uint32_t>(error);
  }
  if (!S_ISREG(info.st_mode)) return kFileNotFound;
  try {
    platform::ProgramEnd end =
        platform::run_program_to_end(tool, {"enableidd", on ? "1" : "0"}, tool.parent_path());
    // An exit with 7 returns 7, while an end by signal has no exit code and returns 31.
    return end.exited ? static_cast<uint32_t>(end.code) : kGeneralFailure;
  } catch (const std::system_error& e) {
    return static_cast<uint32_t>(e.code().value());
  }
}

}  // namespace orvanta::display_broker
