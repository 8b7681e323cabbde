// libFuzzer target: arbitrary bytes read as stream lines, as the live connection parses each line
// and as replay parses a file read into memory (the line in place, with bytes after it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/stream/stream_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orvanta::exchange::StreamParser parser;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  orvanta::exchange::StreamMessage message;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    // The live connection: one line at a time, its storage reused.
    parser.parse(line, message);
    // Replay: the line where it lies, with the padding the reader guarantees (any bytes).
    std::string padded(line);
    padded.append(orvanta::exchange::StreamParser::kPadding, '"');
    parser.parse_padded(std::string_view(padded.data(), line.size()), message);
    start = end + 1;
  }
  return 0;
}
