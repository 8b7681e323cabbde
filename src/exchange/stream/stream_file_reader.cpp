#include "exchange/stream/stream_file_reader.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace orvanta::exchange {

namespace {

constexpr unsigned kChunk = 64 * 1024;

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
  gzbuffer(file, kChunk);
  file_ = file;
}

StreamFileReader::~StreamFileReader() {
  if (file_) gzclose(as_gz(file_));
}

bool StreamFileReader::compressed() const { return gzdirect(as_gz(file_)) == 0; }

bool StreamFileReader::fill() {
  if (eof_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunk);
  int n = gzread(as_gz(file_), buffer_.data() + old_size, kChunk);
  if (n < 0) {
    int code = 0;
    const char* message = gzerror(as_gz(file_), &code);
    buffer_.resize(old_size);
    throw StreamFileError("cannot read " + path_.string() + ": " + message);
  }
  buffer_.resize(old_size + static_cast<size_t>(n));
  if (n == 0) {
    int code = 0;
    const char* message = gzerror(as_gz(file_), &code);
    if (code != Z_OK) throw StreamFileError("cannot read " + path_.string() + ": " + message);
    eof_ = true;
    return false;
  }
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
    size_t newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      size_t end = newline;
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      line = std::string_view(buffer_).substr(pos_, end - pos_);
      pos_ = newline + 1;
      return true;
    }
    searched = buffer_.size() - pos_;  // offset of the unsearched part once fill() moves it
    if (!fill()) break;
  }
  if (pos_ >= buffer_.size()) return false;
  size_t end = buffer_.size();
  if (buffer_[end - 1] == '\r') --end;
  line = std::string_view(buffer_).substr(pos_, end - pos_);
  pos_ = buffer_.size();
  return true;
}

}  // namespace orvanta::exchange
