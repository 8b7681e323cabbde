// The stream's hot path on one core: every line of a recorded exchange stream is parsed, applied
// to the market cache, and each market it changed is turned into a snapshot, as the live listener
// does. The recording is read into memory first, so only that work is timed.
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
#include <variant>
#include <vector>

#include "exchange/stream/market_cache.h"
#include "exchange/stream/stream_file_reader.h"
#include "exchange/stream/stream_message.h"

namespace {

using namespace orvanta::exchange;

std::vector<std::string>& recording() {
  static std::vector<std::string> lines;
  return lines;
}

void BM_ParseApplySnapshot(benchmark::State& state) {
  const std::vector<std::string>& lines = recording();
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 2;  // CRLF on the wire
  size_t snapshots = 0;
  for (auto _ : state) {
    StreamParser parser;
    MarketCache cache;
    for (const std::string& line : lines) {
      StreamMessage message = parser.parse(line);
      auto* change = std::get_if<MarketChangeMessage>(&message);
      if (!change) continue;
      for (const std::string& market_id : cache.apply(*change)) {
        auto snapshot = cache.snapshot(market_id);
        benchmark::DoNotOptimize(snapshot);
        ++snapshots;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["snapshots"] =
      benchmark::Counter(static_cast<double>(snapshots), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseApplySnapshot)->Unit(benchmark::kMillisecond);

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
    for (std::string line; reader.next_line(line);) {
      if (!line.empty()) recording().push_back(line);
    }
  } catch (const StreamFileError& error) {
    std::cerr << "stream_benchmark: " << error.what() << '\n';
    return 1;
  }
  size_t bytes = 0;
  for (const std::string& line : recording()) bytes += line.size() + 2;
  std::cerr << "recording: " << recording().size() << " messages, " << bytes << " bytes\n";
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
