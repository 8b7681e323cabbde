// orvanta-replay: plays a recorded exchange stream through the market cache and prints market
// snapshots as JSON lines.
//
//   orvanta-replay [--every] FILE
//
// FILE holds one stream message per line, plain or gzip-compressed ("-" reads standard input).
// Without --every, each market's final state is printed once at the end; with --every, a snapshot
// of each market a message changed is printed after that message. Lines that are not valid stream
// messages are reported on standard error with their line number and skipped.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "exchange/stream/replay.h"
#include "exchange/stream/stream_file_reader.h"

int main(int argc, char** argv) {
  CLI::App app{"Play a recorded exchange stream through the market cache"};
  std::string path;
  bool every = false;
  app.add_option("file", path, "Recorded stream, plain or gzip (\"-\" for standard input)")
      ->required();
  app.add_flag("--every", every, "Print a snapshot of every changed market after each message");
  CLI11_PARSE(app, argc, argv);

  using namespace orvanta::exchange;
  try {
    StreamFileReader reader(path);
    ReplayCounts counts =
        replay_stream(reader, every ? ReplayOutput::kEveryChange : ReplayOutput::kFinalState,
                      std::cout, std::cerr);
    if (counts.bad_lines > 0) {
      std::cerr << counts.bad_lines << " of " << counts.lines << " lines skipped\n";
    }
  } catch (const StreamFileError& error) {
    std::cerr << "orvanta-replay: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
