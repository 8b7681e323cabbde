// Gzip decompression with a bound on the output, for recordings sent from outside: the
// decompression stops with an error as soon as the output passes the bound, so a small archive
// cannot expand into memory without limit. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

struct z_stream_s;

namespace orvanta::diagnostics {

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decompressed bytes of gzip `data`. Throws GzipError(`too_large_message`) once the output
// passes `max_output` bytes, and GzipError for data that is not complete gzip.
std::string gunzip_bounded(std::string_view data, size_t max_output,
                           const std::string& too_large_message);

// The decompressed bytes of gzip `data` as a stream, a 64 KiB block at a time, so that a reader
// can look at a large output without holding it. The same bound as gunzip_bounded: reading past
// `max_output` bytes throws GzipError(`too_large_message`); data that is not complete gzip throws
// GzipError. `data` must outlive the buffer. Not thread-safe.
class GunzipStreamBuf : public std::streambuf {
 public:
  GunzipStreamBuf(std::string_view data, size_t max_output, std::string too_large_message);
  ~GunzipStreamBuf() override;
  GunzipStreamBuf(const GunzipStreamBuf&) = delete;
  GunzipStreamBuf& operator=(const GunzipStreamBuf&) = delete;

  // Bytes handed out so far.
  size_t consumed() const { return produced_ - static_cast<size_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override;

 private:
  std::unique_ptr<z_stream_s> stream_;
  size_t max_output_;
  std::string too_large_message_;
  size_t produced_ = 0;
  bool ended_ = false;
  char buffer_[65536];
};

// Gzip-compressed `data` (for tests and tools).
std::string gzip(std::string_view data);

}  // namespace orvanta::diagnostics
