#include "windows/jpeg_file.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace orvanta::windows {
namespace {

// libjpeg reports a fatal error through this handler; it jumps back to write_jpeg instead of
// ending the process.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

void no_message(j_common_ptr) {}

}  // namespace

bool write_jpeg(const std::filesystem::path& file, const std::uint8_t* bgrx, int width, int height,
                int stride, int quality) {
  if (width <= 0 || height <= 0) return false;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return false;
  jpeg_compress_struct info{};
  ErrorJump error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_error;
  error.manager.output_message = no_message;
  // Only plain values live across the jump: nothing here needs a destructor.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::fclose(out);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgrx + static_cast<long>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  const bool flushed = std::fflush(out) == 0 && std::ferror(out) == 0;
  return std::fclose(out) == 0 && flushed;
}

}  // namespace orvanta::windows
