// SandboxError: a sandbox service cannot start as asked (a port that cannot be bound, a file that
// cannot be read or used). Plain value.
#pragma once

#include <stdexcept>

namespace orvanta::sandbox {

class SandboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvanta::sandbox
