// Gzip decompression with a bound on the output, for recordings sent from outside: the
// decompression stops with an error as soon as the output passes the bound, so a small archive
// cannot expand into memory without limit. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::diagnostics {

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decompressed bytes of gzip `data`. Throws GzipError(`too_large_message`) once the output
// passes `max_output` bytes, and GzipError for data that is not complete gzip.
std::string gunzip_bounded(std::string_view data, size_t max_output,
                           const std::string& too_large_message);

// Gzip-compressed `data` (for tests and tools).
std::string gzip(std::string_view data);

}  // namespace orvanta::diagnostics
