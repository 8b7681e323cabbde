// Writing a picture as a baseline JPEG file (4:2:0 chroma, the encoder's standard tables scaled
// to the quality) with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvanta::windows {

// Writes `height` rows of `width` blue, green, red, unused pixels (4 bytes each, rows `stride`
// bytes apart) to `file` at `quality` (1-100). False when the file could not be written whole.
bool write_jpeg(const std::filesystem::path& file, const std::uint8_t* bgrx, int width, int height,
                int stride, int quality);

}  // namespace orvanta::windows
