// libFuzzer target: arbitrary bytes as the display broker's outside input. The input is split at
// NUL bytes into command-line arguments (read as the program reads its own), and the whole input,
// cut to the longest request the broker reads, is also handled as one request from the socket.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "display_broker/broker_command_line.h"
#include "display_broker/broker_log.h"
#include "display_broker/display_pipe_server.h"
#include "util/clock.h"

namespace fs = std::filesystem;
namespace db = orvanta::display_broker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("broker_input_fuzz." + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (auto suffix = db::parse_server_suffix(args)) {
    if (suffix->empty() || suffix->size() > 64) __builtin_trap();  // the rule: 1 to 64 characters
  }

  orvanta::FakeClock clock;
  db::BrokerLog log(dir, clock);
  db::BrokerActions actions{[](bool) { return uint32_t{0}; }, [] { return uint32_t{5}; }};
  db::RequestOutcome outcome = db::handle_request(input.substr(0, db::kMaxRequest), actions, log);
  if (outcome.reply.empty()) __builtin_trap();  // every request is answered
  std::error_code ec;
  fs::remove(log.file(), ec);  // one input's lines at a time
  return 0;
}
