// The shape check of a flight recording on a small archive that expands to the largest text
// allowed: 100 MiB of `"frames": [0,0,...]`. Reports the check's time and how far its peak
// resident memory rose above the memory in use when it started (the kernel's high-water mark,
// reset through /proc/self/clear_refs before each run), and fails when that rise reaches 4 times
// the archive's size plus 16 MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include "diagnostics/flight_recordings.h"
#include "diagnostics/gzip.h"
#include "diagnostics/recording_shape.h"

namespace {

using orvanta::diagnostics::capture_policy;
using orvanta::diagnostics::check_recording;
using orvanta::diagnostics::kMaxUncompressedRecording;

std::string frames_archive() {
  std::string text = R"({"version": 2, "capturePolicy": {"formValueRedaction": "all", )"
                     R"("revision": 1}, "frames": [)";
  size_t frames = (kMaxUncompressedRecording - text.size() - 2) / 2;
  text.reserve(kMaxUncompressedRecording);
  for (size_t i = 0; i < frames; ++i) text += "0,";
  text.back() = ']';
  text += '}';
  text.append(kMaxUncompressedRecording - text.size(), ' ');
  return orvanta::diagnostics::gzip(text);
}

std::optional<long> status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// Runs `work` once per iteration and reports the largest rise of peak resident memory.
template <typename Work>
double peak_growth(benchmark::State& state, Work work) {
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_peak()) {
      state.SkipWithError("the peak of resident memory cannot be reset");
      return 0;
    }
    long before = status_kib("VmRSS:").value_or(0);
    state.ResumeTiming();
    work();
    state.PauseTiming();
    long peak = status_kib("VmHWM:").value_or(0);
    worst = std::max(worst, static_cast<double>(peak - before) * 1024);
    state.ResumeTiming();
  }
  state.counters["peak_growth_MB"] = worst / 1e6;
  return worst;
}

void BM_CheckExpandingRecording(benchmark::State& state) {
  const std::string archive = frames_archive();
  const double bound = 4.0 * static_cast<double>(archive.size()) + 16e6;
  size_t frames = 0;
  double worst =
      peak_growth(state, [&] { frames = check_recording(archive, capture_policy()).frame_count; });
  state.counters["archive_KB"] = static_cast<double>(archive.size()) / 1e3;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bound_MB"] = bound / 1e6;
  if (worst >= bound) state.SkipWithError("the check's memory grew past the bound");
}
BENCHMARK(BM_CheckExpandingRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison, and to show the measurement sees memory: only decompressing the same archive
// into one string, as a check that holds the text would.
void BM_InflateWholeRecording(benchmark::State& state) {
  const std::string archive = frames_archive();
  peak_growth(state, [&] {
    benchmark::DoNotOptimize(
        orvanta::diagnostics::gunzip_bounded(archive, kMaxUncompressedRecording, "too large"));
  });
}
BENCHMARK(BM_InflateWholeRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
