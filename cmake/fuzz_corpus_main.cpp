// A fuzz target's seed corpus run once, without libFuzzer: the main of <target>_corpus, the test
// <target>.SeedCorpus (cmake/OrvantaSubsystem.cmake).
//
//   <target>_corpus DIR
//
// Calls the target's LLVMFuzzerInitialize (if it has one) once, then LLVMFuzzerTestOneInput once
// for every file in DIR, by name. A seed is a finding as in a corpus run of the libFuzzer program
// (scripts/fuzz --corpus-only): the sanitizers' reports end the program; an input that runs longer
// than 25 s, or leaves the process above 2048 MB resident, fails it; leaks are reported at the
// end. Exit status 0 when every seed passed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// As libFuzzer's -malloc_limit_mb (its -rss_limit_mb, 2048): a larger single allocation is a
// finding, not a null pointer.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

namespace {

constexpr auto kTimeout = std::chrono::seconds(25);
constexpr long kRssLimitMb = 2048;

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> seeds;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], error)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  if (error || seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  std::sort(seeds.begin(), seeds.end());
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failed = 0;
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::vector<char> read((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // In a block of exactly its size, as libFuzzer hands it over, so that AddressSanitizer sees a
    // read one byte past the input.
    const std::vector<std::uint8_t> input(read.begin(), read.end());
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kTimeout) {
      std::fprintf(stderr, "%s: ran %.1f s, longer than the %lld s time-out\n",
                   seed.string().c_str(), std::chrono::duration<double>(took).count(),
                   static_cast<long long>(kTimeout.count()));
      ++failed;
    }
    if (peak_rss_mb() > kRssLimitMb) {
      std::fprintf(stderr, "%s: %ld MB resident, above the %ld MB limit\n", seed.string().c_str(),
                   peak_rss_mb(), kRssLimitMb);
      ++failed;
    }
  }
  std::printf("%zu seeds, %d failed\n", seeds.size(), failed);
  return failed == 0 ? 0 : 1;
}
