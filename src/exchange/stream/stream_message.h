// StreamMessage: one line of the exchange stream, parsed into typed values.
//
// The exchange stream sends one compact JSON object per line. StreamParser turns one such line
// (with or without its trailing CR/LF) into a StreamMessage: the server's `connection` greeting, a
// `status` answer, a market change (`mcm`, which also carries heartbeats and images), or an
// operation this client does not know. A line that is not valid JSON, is cut short, holds a number
// out of range or lacks a required field yields a StreamParseError; parsing never throws for bad
// input. A message with any malformed part is rejected whole, so a consumer never applies half of
// one. The parser is fed lines by whoever reads them (the network connection, a replay file) and
// knows nothing of where they come from.
//
// A line nested deeper than StreamParser::kMaxDepth arrays and objects is refused as invalid JSON.
//
// A StreamParser keeps its buffers between lines, and parse(line, message) refills a message left
// from an earlier line in place, so a reader that keeps one message does not allocate per line;
// one parser must be used by one thread at a time. The message types are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanta::exchange {

// {"op":"connection","connectionId":...}: the first line after connecting.
struct ConnectionMessage {
  std::optional<int64_t> id;
  std::string connection_id;
};

// {"op":"status",...}: the answer to a request, or an error the server reports on its own.
struct StatusMessage {
  std::optional<int64_t> id;  // absent on errors not tied to a request
  std::string status_code;    // "SUCCESS" or "FAILURE"
  std::string error_code;     // empty unless FAILURE
  std::string error_message;
  bool connection_closed = false;
  std::optional<int64_t> connections_available;
};

enum class ChangeType { kDelta, kSubImage, kResubDelta, kHeartbeat };
enum class SegmentType { kNone, kSegStart, kSeg, kSegEnd };

// A level-keyed ladder entry [level, price, size]; size 0 removes the level.
struct LevelPriceSize {
  int level = 0;
  double price = 0;
  double size = 0;

  friend bool operator==(const LevelPriceSize&, const LevelPriceSize&) = default;
};

// A price-keyed ladder entry [price, size]; size 0 removes the price.
struct PriceSizeUpdate {
  double price = 0;
  double size = 0;

  friend bool operator==(const PriceSizeUpdate&, const PriceSizeUpdate&) = default;
};

struct RunnerDefinition {
  int64_t id = 0;
  double handicap = 0;
  std::optional<int64_t> sort_priority;
  std::string status;  // ACTIVE, WINNER, LOSER, PLACED, REMOVED, REMOVED_VACANT, HIDDEN
  std::optional<double> adjustment_factor;
  std::string removal_date;   // ISO text as sent; empty when absent
  std::optional<double> bsp;  // actual starting price once reconciled (may be NaN)

  friend bool operator==(const RunnerDefinition&, const RunnerDefinition&) = default;
};

// The complete definition of a market, as the stream sends it whenever it changes. Times are kept
// as the ISO text the exchange sent (empty when absent).
struct MarketDefinition {
  std::string status;  // INACTIVE, OPEN, SUSPENDED, CLOSED
  bool in_play = false;
  std::optional<int64_t> bet_delay;
  bool bsp_market = false;
  bool bsp_reconciled = false;
  bool turn_in_play_enabled = false;
  bool persistence_enabled = false;
  bool complete = false;
  bool cross_matching = false;
  bool runners_voidable = false;
  bool discount_allowed = false;
  std::optional<int64_t> number_of_winners;
  std::optional<int64_t> number_of_active_runners;
  std::string market_time;
  std::string suspend_time;
  std::string open_date;
  std::string settled_time;
  std::string market_type;
  std::string betting_type;
  std::optional<double> market_base_rate;
  std::optional<double> each_way_divisor;
  std::string event_id;
  std::string event_type_id;
  std::string country_code;
  std::string venue;
  std::string timezone;
  std::optional<int64_t> version;
  std::vector<RunnerDefinition> runners;

  friend bool operator==(const MarketDefinition&, const MarketDefinition&) = default;
};

// Changes to one runner; an absent field is unchanged.
struct RunnerChange {
  int64_t id = 0;
  double handicap = 0;
  std::optional<std::vector<LevelPriceSize>> batb, batl, bdatb, bdatl;
  std::optional<std::vector<PriceSizeUpdate>> atb, atl, trd, spb, spl;
  std::optional<double> ltp, tv, spn, spf;

  friend bool operator==(const RunnerChange&, const RunnerChange&) = default;
};

// Changes to one market (`mc[i]`).
struct MarketChange {
  std::string id;
  bool img = false;  // true: this change replaces the market's cached state
  bool con = false;  // several changes were conflated into this one
  std::optional<double> tv;
  std::optional<MarketDefinition> market_definition;
  std::vector<RunnerChange> rc;

  friend bool operator==(const MarketChange&, const MarketChange&) = default;
};

// {"op":"mcm",...}: market changes, an image, or a heartbeat (ct HEARTBEAT, no changes).
struct MarketChangeMessage {
  std::optional<int64_t> id;
  ChangeType ct = ChangeType::kDelta;
  SegmentType segment_type = SegmentType::kNone;
  std::string clk;
  std::string initial_clk;
  std::optional<int64_t> pt;  // publish time, epoch milliseconds
  std::optional<int64_t> conflate_ms;
  std::optional<int64_t> heartbeat_ms;
  std::optional<int64_t> status;  // 503: the data may be stale
  std::vector<MarketChange> mc;

  friend bool operator==(const MarketChangeMessage&, const MarketChangeMessage&) = default;
};

// Any other operation (order changes, operations added later): carried by name, not interpreted.
struct UnknownMessage {
  std::string op;
  std::optional<int64_t> id;
};

// The line could not be read as a stream message; `reason` says why (never the line itself).
struct StreamParseError {
  std::string reason;
};

using StreamMessage = std::variant<ConnectionMessage, StatusMessage, MarketChangeMessage,
                                   UnknownMessage, StreamParseError>;

class StreamParser {
 public:
  static constexpr size_t kMaxDepth = 256;
  // Readable bytes parse_padded() needs after a line.
  static constexpr size_t kPadding = 64;

  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Parses one line; trailing CR and LF characters are ignored.
  StreamMessage parse(std::string_view line);
  // The same into `message`, reusing the storage of the market change it may hold.
  void parse(std::string_view line, StreamMessage& message);
  // The same for a line whose buffer holds at least kPadding more readable bytes after it (the
  // rest of a file read into memory). The line is copied all the same: a line with arrays left
  // open would otherwise be read on into what follows it.
  void parse_padded(std::string_view line, StreamMessage& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::exchange
