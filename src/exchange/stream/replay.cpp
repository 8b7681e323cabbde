#include "exchange/stream/replay.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exchange/stream/compact_change_reader.h"
#include "exchange/stream/stream_message.h"

namespace orvanta::exchange {

namespace {

// Snapshot lines are gathered in one text buffer and handed to the stream in large writes.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::ostream& out) : out_(out) { text_.reserve(kFlushAt + kFlushAt / 4); }

  void write(const MarketSnapshot& snapshot) {
    append_json(snapshot, text_);
    text_ += '\n';
    ++written_;
    if (text_.size() >= kFlushAt) flush();
  }

  void flush() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

  size_t written() const { return written_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  std::ostream& out_;
  std::string text_;
  size_t written_ = 0;
};

}  // namespace

// The reader's lines are parsed where they lie in its buffer.
static_assert(StreamFileReader::kPadding >= StreamParser::kPadding);

ReplayCounts replay_stream(StreamFileReader& reader, ReplayOutput output, std::ostream& out,
                           std::ostream& errors) {
  ReplayCounts counts;
  StreamParser parser;
  MarketCache cache;
  SnapshotWriter writer(out);
  StreamMessage message;    // refilled by every line
  MarketSnapshot snapshot;  // rewritten for every line written
  std::string_view line;
  try {
    while (reader.next_line(line)) {
      ++counts.lines;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      // Most lines are price updates of one compact shape, read without the general parser.
      auto* reused = std::get_if<MarketChangeMessage>(&message);
      if (!read_compact_change(line, reused ? *reused : message.emplace<MarketChangeMessage>())) {
        parser.parse_padded(line, message);
      }
      if (const auto* error = std::get_if<StreamParseError>(&message)) {
        ++counts.bad_lines;
        errors << "line " << counts.lines << ": " << error->reason << '\n';
        continue;
      }
      const auto* change = std::get_if<MarketChangeMessage>(&message);
      if (!change) continue;
      ++counts.market_changes;
      const std::vector<std::string>& changed = cache.apply(*change);
      if (output == ReplayOutput::kEveryChange) {
        for (const std::string& market_id : changed) {
          if (cache.snapshot(market_id, snapshot)) writer.write(snapshot);
        }
      }
    }
  } catch (...) {  // a read failure: what was written so far still goes out
    writer.flush();
    out.flush();
    throw;
  }
  if (output == ReplayOutput::kFinalState) {
    for (const MarketSnapshot& final_snapshot : cache.snapshots()) writer.write(final_snapshot);
  }
  writer.flush();
  out.flush();
  counts.snapshots = writer.written();
  return counts;
}

}  // namespace orvanta::exchange
