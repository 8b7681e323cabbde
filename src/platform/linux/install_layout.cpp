#include "platform/install_layout.h"

namespace orvanta::platform {
namespace {

// How many folders above the program's own are tried: bin/ is one below an installed prefix,
// src/<subsystem>/ two below a build tree, the broker's usbmmidd_v2/ three.
constexpr int kLevelsUp = 3;

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real;
}

}  // namespace

std::filesystem::path InstallLayout::companion(const std::filesystem::path& name) const {
  return resolved(libexec / name);
}

std::optional<InstallLayout> find_install_layout(const std::filesystem::path& program) {
  if (!program.is_absolute()) return std::nullopt;
  std::filesystem::path dir = program.lexically_normal().parent_path();
  for (int level = 0; level < kLevelsUp && dir.has_relative_path(); ++level) {
    dir = dir.parent_path();
    std::error_code ec;
    if (std::filesystem::is_directory(dir / "share" / "orvanta" / "pages", ec)) {
      return InstallLayout{dir, resolved(dir / "share" / "orvanta"), dir / "libexec" / "orvanta"};
    }
  }
  return std::nullopt;
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

std::optional<InstallLayout> running_install_layout() {
  return find_install_layout(running_program());
}

}  // namespace orvanta::platform
