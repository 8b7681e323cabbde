#include "exchange/stream/replay.h"

#include <string>
#include <variant>

#include "exchange/stream/stream_message.h"
#include "util/json_text.h"

namespace orvanta::exchange {

namespace {

void write_snapshot(const MarketSnapshot& snapshot, std::ostream& out, ReplayCounts& counts) {
  out << json_text::compact_ascii(to_json(snapshot)) << '\n';
  ++counts.snapshots;
}

}  // namespace

ReplayCounts replay_stream(StreamFileReader& reader, ReplayOutput output, std::ostream& out,
                           std::ostream& errors) {
  ReplayCounts counts;
  StreamParser parser;
  MarketCache cache;
  std::string line;
  while (reader.next_line(line)) {
    ++counts.lines;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    StreamMessage message = parser.parse(line);
    if (const auto* error = std::get_if<StreamParseError>(&message)) {
      ++counts.bad_lines;
      errors << "line " << counts.lines << ": " << error->reason << '\n';
      continue;
    }
    const auto* change = std::get_if<MarketChangeMessage>(&message);
    if (!change) continue;
    ++counts.market_changes;
    std::vector<std::string> changed = cache.apply(*change);
    if (output == ReplayOutput::kEveryChange) {
      for (const std::string& market_id : changed) {
        write_snapshot(*cache.snapshot(market_id), out, counts);
      }
    }
  }
  if (output == ReplayOutput::kFinalState) {
    for (const MarketSnapshot& snapshot : cache.snapshots()) write_snapshot(snapshot, out, counts);
  }
  out.flush();
  return counts;
}

}  // namespace orvanta::exchange
