// libFuzzer target: arbitrary bytes as a recorded stream file (plain or gzip), replayed as
// orvanta-replay --every does: read line by line, parsed in place, applied to the market cache and
// written out as snapshot lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "exchange/stream/replay.h"
#include "exchange/stream/stream_file_reader.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path file =
      fs::temp_directory_path() / ("recording_file_fuzz." + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream snapshots;
  std::ostringstream errors;
  try {
    orvanta::exchange::StreamFileReader reader(file);
    (void)orvanta::exchange::replay_stream(reader, orvanta::exchange::ReplayOutput::kEveryChange,
                                           snapshots, errors);
  } catch (const orvanta::exchange::StreamFileError&) {
    // a damaged or cut-off gzip stream
  }
  return 0;
}
