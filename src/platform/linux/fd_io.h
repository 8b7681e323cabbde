// Small helpers for file descriptors shared by the Linux implementations.
#pragma once

#include <string>

namespace orvanta::platform::linux_io {

// Appends what a non-blocking `fd` holds now to `out`. False at end of input or on an error
// other than "nothing more to read".
bool read_available(int fd, std::string& out);

}  // namespace orvanta::platform::linux_io
