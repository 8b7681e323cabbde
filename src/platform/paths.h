// Where the program keeps its files. Resolving reads the environment and the user id and creates
// nothing; ensure_private_dir() makes a directory private. Both are thread-safe.
//
//  - home: ORVANTA_HOME, default $XDG_DATA_HOME/orvanta (~/.local/share/orvanta). Must be
//    absolute. Logs, the settings file, the bet tracker database, frames and recordings live
//    under it; files the system names relative to its working directory resolve against it.
//  - runtime_dir: $XDG_RUNTIME_DIR/orvanta, else /tmp/orvanta-<uid>; created mode 0700. Sockets
//    and the single-instance lock live there.
//  - resources: ORVANTA_RESOURCES, default the resources of the program's install layout
//    (platform/install_layout.h: <prefix>/share/orvanta installed, the source tree in a build
//    tree); holds pages/ and extension/. Empty when neither names one.
//
// A variable set to the empty string counts as unset; XDG_DATA_HOME and XDG_RUNTIME_DIR are used
// only when absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/install_layout.h"

namespace orvanta::platform {

class PathsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Paths {
  std::filesystem::path home;
  std::filesystem::path runtime_dir;
  std::filesystem::path resources;

  std::filesystem::path logs_dir() const { return home / "logs"; }
  std::filesystem::path config_dir() const { return home / "config"; }
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }
  std::filesystem::path bet_tracker_file() const { return home / "bet_tracker.db"; }
  std::filesystem::path frames_dir() const { return home / "frames"; }
};

// Resolves the three locations from the environment. Throws PathsError with
// "An absolute ORVANTA_HOME path is required for installed diagnostics" when ORVANTA_HOME is set
// but not absolute, and a clear message when no home can be derived at all.
// Resources default to the running program's install layout.
Paths resolve_paths(const Environment& env);
// The same with `layout` as the program's install layout (nullopt: none).
Paths resolve_paths(const Environment& env, const std::optional<InstallLayout>& layout);

// The user's configuration folder, where browsers keep their per-user data: XDG_CONFIG_HOME, else
// $HOME/.config; nullopt when neither is set to an absolute path.
std::optional<std::filesystem::path> user_config_dir(const Environment& env);

// Creates the directory (and its missing parents) with mode 0700, and tightens an existing one the
// process owns. Throws PathsError when it cannot be made private to this user: it cannot be
// created, is not a directory, is a symbolic link, or is owned by another user (a directory under
// /tmp may have been made by someone else first).
void ensure_private_dir(const std::filesystem::path& dir);

// From now on the files and folders this process creates (and those of the programs it starts)
// are its user's alone: nothing is granted to group or others (a umask of 077), whoever creates
// them (this program's code, the database library, the log library).
void keep_created_files_private();

// Takes every permission of group and others off `dir` and everything under it that this user
// owns, without following symbolic links: what an earlier version left readable to others. Entries
// that vanish or cannot be changed are passed over. Returns how many were changed.
size_t make_tree_private(const std::filesystem::path& dir);

}  // namespace orvanta::platform
