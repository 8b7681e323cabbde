// The stream's hot paths on one core, over a recorded exchange stream read into memory first so
// only the work is timed (each line parsed where it lies in the recording, as the replay does):
//  - ParseApply: every line parsed and applied to the market cache; CompactParseApply the same as
//    the replay's final-state run reads the lines (price updates without the general parser);
//  - ParseApplySnapshot: and each changed market turned into a fresh snapshot, as the live
//    listener does;
//  - ParseApplyWriteJson: and each changed market's snapshot line written, as `orvanta-replay
//    --every` does.
//
//   stream_benchmark --stream_file=FILE [Google Benchmark flags]
//
// FILE is a recorded stream (plain or gzip), e.g. one written by `orvanta-sandbox --record`.
// Reports bytes per second of stream text and messages per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/stream/compact_change_reader.h"
#include "exchange/stream/market_cache.h"
#include "exchange/stream/market_snapshot.h"
#include "exchange/stream/stream_file_reader.h"
#include "exchange/stream/stream_message.h"

namespace {

using namespace orvanta::exchange;

// The recording's lines, one after another in one text with the padding the parser reads ahead.
struct Recording {
  std::string text;
  std::vector<std::string_view> lines;
};

Recording& recording_text() {
  static Recording recording;
  return recording;
}

const std::vector<std::string_view>& recording() { return recording_text().lines; }

size_t recording_bytes() {
  size_t bytes = 0;
  for (std::string_view line : recording()) bytes += line.size() + 2;  // CRLF on the wire
  return bytes;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording_bytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recording().size()));
}

void BM_ParseApply(benchmark::State& state) {
  for (auto _ : state) {
    StreamParser parser;
    MarketCache cache;
    StreamMessage message;
    for (std::string_view line : recording()) {
      parser.parse_padded(line, message);
      if (auto* change = std::get_if<MarketChangeMessage>(&message)) {
        benchmark::DoNotOptimize(cache.apply(*change).size());
      }
    }
  }
  report(state);
}
BENCHMARK(BM_ParseApply)->Unit(benchmark::kMillisecond);

// The same as the replay reads it: a line of the compact price-update shape straight into the
// message, every other line by the parser.
void BM_CompactParseApply(benchmark::State& state) {
  for (auto _ : state) {
    StreamParser parser;
    MarketCache cache;
    StreamMessage message;
    for (std::string_view line : recording()) {
      auto* reused = std::get_if<MarketChangeMessage>(&message);
      if (!read_compact_change(line, reused ? *reused : message.emplace<MarketChangeMessage>())) {
        parser.parse_padded(line, message);
      }
      if (auto* change = std::get_if<MarketChangeMessage>(&message)) {
        benchmark::DoNotOptimize(cache.apply(*change).size());
      }
    }
  }
  report(state);
}
BENCHMARK(BM_CompactParseApply)->Unit(benchmark::kMillisecond);

void BM_ParseApplySnapshot(benchmark::State& state) {
  size_t snapshots = 0;
  for (auto _ : state) {
    StreamParser parser;
    MarketCache cache;
    StreamMessage message;
    for (std::string_view line : recording()) {
      parser.parse_padded(line, message);
      auto* change = std::get_if<MarketChangeMessage>(&message);
      if (!change) continue;
      for (const std::string& market_id : cache.apply(*change)) {
        auto snapshot = cache.snapshot(market_id);
        benchmark::DoNotOptimize(snapshot);
        ++snapshots;
      }
    }
  }
  report(state);
  state.counters["snapshots"] =
      benchmark::Counter(static_cast<double>(snapshots), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseApplySnapshot)->Unit(benchmark::kMillisecond);

void BM_ParseApplyWriteJson(benchmark::State& state) {
  size_t text_bytes = 0;
  for (auto _ : state) {
    StreamParser parser;
    MarketCache cache;
    StreamMessage message;
    MarketSnapshot snapshot;
    std::string text;
    for (std::string_view line : recording()) {
      parser.parse_padded(line, message);
      auto* change = std::get_if<MarketChangeMessage>(&message);
      if (!change) continue;
      for (const std::string& market_id : cache.apply(*change)) {
        cache.snapshot(market_id, snapshot);
        append_json(snapshot, text);
        text += '\n';
        if (text.size() >= (1 << 20)) {
          text_bytes += text.size();
          benchmark::DoNotOptimize(text.data());
          text.clear();
        }
      }
    }
    text_bytes += text.size();
  }
  report(state);
  state.counters["json_bytes"] =
      benchmark::Counter(static_cast<double>(text_bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseApplyWriteJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--stream_file=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      path = argv[i] + std::strlen(kFlag);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (path.empty()) {
    std::cerr << "usage: stream_benchmark --stream_file=FILE [benchmark flags]\n";
    return 2;
  }
  try {
    StreamFileReader reader(path);
    Recording& recording = recording_text();
    std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each line in the text
    for (std::string line; reader.next_line(line);) {
      if (line.empty()) continue;
      spans.emplace_back(recording.text.size(), line.size());
      recording.text += line;
      recording.text += '\n';
    }
    recording.text.append(StreamParser::kPadding, '\0');
    for (auto [offset, length] : spans) {
      recording.lines.push_back(std::string_view(recording.text).substr(offset, length));
    }
  } catch (const StreamFileError& error) {
    std::cerr << "stream_benchmark: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "recording: " << recording().size() << " messages, " << recording_bytes()
            << " bytes\n";
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
