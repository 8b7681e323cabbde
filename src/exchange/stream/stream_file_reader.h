// StreamFileReader: reads a recorded exchange stream (one stream message per line) from a file.
//
// The file may be plain text or gzip-compressed; zlib tells them apart by the gzip magic bytes, so
// the caller does not say which. Lines are returned without their CR/LF; a last line without a
// newline is still returned. "-" reads standard input. One reader belongs to one thread.
//
// next_line() can hand out a view into the reader's own buffer instead of a copy; the view holds
// until the next call, and at least kPadding more bytes of the buffer can be read after it (what
// follows the line, then bytes of no meaning), so a parser that reads ahead can take the line where
// it lies.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::exchange {

// The file cannot be opened, or reading it failed (a damaged or cut-off gzip stream).
class StreamFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StreamFileReader {
 public:
  static constexpr size_t kPadding = 64;

  // Throws StreamFileError naming the path when the file cannot be opened.
  explicit StreamFileReader(const std::filesystem::path& path);
  ~StreamFileReader();
  StreamFileReader(const StreamFileReader&) = delete;
  StreamFileReader& operator=(const StreamFileReader&) = delete;

  // Puts the next line in `line` and returns true; false at the end of the file. Throws
  // StreamFileError when the data cannot be read.
  bool next_line(std::string& line);
  bool next_line(std::string_view& line);

  // True when the file is gzip-compressed (known once the first line has been read).
  bool compressed() const;

 private:
  bool fill();

  std::filesystem::path path_;
  void* file_ = nullptr;  // gzFile
  std::string buffer_;    // the unread text is [pos_, end_); the rest is room and padding
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace orvanta::exchange
