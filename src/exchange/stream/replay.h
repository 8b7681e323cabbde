// Replay of a recorded exchange stream through the market cache.
//
// replay_stream() reads every line of a recording, parses it as a stream message and applies each
// market change message to one MarketCache, exactly as the live stream listener does. It writes
// market snapshots as JSON lines (append_json(MarketSnapshot)): with kEveryChange one line per
// market changed after each message, in message order; with kFinalState one line per market at the
// end, ordered by market id. A line that is not a valid stream message is reported on `errors` as
// "line N: <reason>" and skipped; empty lines and messages other than market changes are skipped
// silently. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <ostream>

#include "exchange/stream/market_cache.h"
#include "exchange/stream/stream_file_reader.h"

namespace orvanta::exchange {

enum class ReplayOutput { kFinalState, kEveryChange };

struct ReplayCounts {
  size_t lines = 0;
  size_t market_changes = 0;  // mcm messages applied (heartbeats included)
  size_t bad_lines = 0;
  size_t snapshots = 0;  // snapshot lines written
};

// Throws StreamFileError when the recording cannot be read; lines already read stay applied
// and written.
ReplayCounts replay_stream(StreamFileReader& reader, ReplayOutput output, std::ostream& out,
                           std::ostream& errors);

}  // namespace orvanta::exchange
