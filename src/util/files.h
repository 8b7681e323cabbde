// Whole-file reads and atomic whole-file writes.
//
// write_file_atomic() writes a temporary file beside the target, flushes it to disk and renames
// it over the target, so a reader sees either the old or the new content, never a mixture, and an
// interrupted write leaves the old file intact. Safe to call from several threads for different
// files; writers of the same file must be serialised by their owner.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FileError (with the path and the system's reason) when the file cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` atomically. `mode` applies to a newly created file (less the
// umask); a replaced file keeps its own mode. Throws FileError naming `path` on failure; the target
// is then unchanged and no temporary file is left.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0644);

// Makes `written`, a finished file, the content of `path` in the same way: flushes it to disk,
// renames it over `path` and flushes the folder. Throws FileError naming `path` on failure; the
// target is then unchanged and `written` is removed.
void replace_file_atomic(const std::filesystem::path& written, const std::filesystem::path& path);

}  // namespace orvanta
