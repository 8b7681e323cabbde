#include "exchange/stream/stream_file_reader.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace orvanta::exchange {

namespace {

// zlib's own buffer, and the most read at once: reads this much larger than zlib's buffer go (or
// inflate) straight into the reader's buffer instead of being copied through zlib's.
constexpr unsigned kZlibBuffer = 64 * 1024;
constexpr unsigned kChunk = 4 * kZlibBuffer;

gzFile as_gz(void* file) { return static_cast<gzFile>(file); }

}  // namespace

StreamFileReader::StreamFileReader(const std::filesystem::path& path) : path_(path) {
  gzFile file = nullptr;
  errno = 0;
  if (path == "-") {
    int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) {
      file = gzdopen(fd, "rb");
      if (!file) ::close(fd);
    }
  } else {
    file = gzopen(path.c_str(), "rb");
  }
  if (!file) {
    throw StreamFileError("cannot open " + path.string() + ": " +
                          (errno ? std::strerror(errno) : "out of memory"));
  }
  gzbuffer(file, kZlibBuffer);
  file_ = file;
}

StreamFileReader::~StreamFileReader() {
  if (file_) gzclose(as_gz(file_));
}

bool StreamFileReader::compressed() const { return gzdirect(as_gz(file_)) == 0; }

bool StreamFileReader::fill() {
  if (eof_) return false;
  // The unread part moves to the front; the buffer keeps room for a chunk and the padding after
  // it, and is never shrunk, so only its growth writes to it besides the reads.
  size_t unread = end_ - pos_;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, unread);
    pos_ = 0;
    end_ = unread;
  }
  if (buffer_.size() < end_ + kChunk + kPadding) buffer_.resize(end_ + kChunk + kPadding);
  int n = gzread(as_gz(file_), buffer_.data() + end_, kChunk);
  if (n < 0) {
    int code = 0;
    const char* message = gzerror(as_gz(file_), &code);
    throw StreamFileError("cannot read " + path_.string() + ": " + message);
  }
  if (n == 0) {
    int code = 0;
    const char* message = gzerror(as_gz(file_), &code);
    if (code != Z_OK) throw StreamFileError("cannot read " + path_.string() + ": " + message);
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

bool StreamFileReader::next_line(std::string& line) {
  std::string_view view;
  if (!next_line(view)) return false;
  line.assign(view);
  return true;
}

bool StreamFileReader::next_line(std::string_view& line) {
  size_t searched = pos_;
  for (;;) {
    const char* text = buffer_.data();
    const void* found = std::memchr(text + searched, '\n', end_ - searched);
    if (found) {
      size_t newline = static_cast<size_t>(static_cast<const char*>(found) - text);
      size_t end = newline;
      if (end > pos_ && text[end - 1] == '\r') --end;
      line = std::string_view(text + pos_, end - pos_);
      pos_ = newline + 1;
      return true;
    }
    searched = end_ - pos_;  // offset of the unsearched part once fill() moves it
    if (!fill()) break;
  }
  if (pos_ >= end_) return false;
  size_t end = end_;
  if (buffer_[end - 1] == '\r') --end;
  line = std::string_view(buffer_.data() + pos_, end - pos_);
  pos_ = end_;
  return true;
}

}  // namespace orvanta::exchange
