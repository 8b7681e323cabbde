#include "exchange/stream/stream_message.h"

#include <simdjson.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

namespace orvanta::exchange {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Thrown inside the parser when a field has the wrong shape; parse() turns it into a
// StreamParseError.
struct BadField {
  std::string reason;
};

[[noreturn]] void bad(std::string_view what, std::string_view problem) {
  throw BadField{std::string(what) + ": " + std::string(problem)};
}

bool is_null(element e) { return e.type() == simdjson::dom::element_type::NULL_VALUE; }

int64_t as_int64(element e, std::string_view what) {
  int64_t value = 0;
  if (auto error = e.get_int64().get(value)) {
    bad(what, error == simdjson::NUMBER_OUT_OF_RANGE ? "number out of range" : "not an integer");
  }
  return value;
}

// Prices and sizes are numbers; starting prices may also arrive as "NaN" or "Infinity".
double as_double(element e, std::string_view what) {
  double value = 0;
  if (!e.get_double().get(value)) return value;
  std::string_view text;
  if (!e.get_string().get(text)) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  bad(what, "not a number");
}

bool as_bool(element e, std::string_view what) {
  bool value = false;
  if (e.get_bool().get(value)) bad(what, "not a boolean");
  return value;
}

std::string_view as_text(element e, std::string_view what) {
  std::string_view text;
  if (e.get_string().get(text)) bad(what, "not a string");
  return text;
}

std::string as_string(element e, std::string_view what) { return std::string(as_text(e, what)); }

// Identifiers the exchange writes as text but that are digits (event ids): text or integer.
std::string as_id_text(element e, std::string_view what) {
  int64_t number = 0;
  if (!e.get_int64().get(number)) return std::to_string(number);
  return as_string(e, what);
}

object as_object(element e, std::string_view what) {
  object value;
  if (e.get_object().get(value)) bad(what, "not an object");
  return value;
}

array as_array(element e, std::string_view what) {
  array value;
  if (e.get_array().get(value)) bad(what, "not an array");
  return value;
}

// Fills `out` with the ladder's entries, reusing the vector a previous message left there.
void level_ladder(element e, std::string_view what,
                  std::optional<std::vector<LevelPriceSize>>& out) {
  std::vector<LevelPriceSize>& ladder = out ? *out : out.emplace();
  ladder.clear();
  for (element entry : as_array(e, what)) {
    array triple = as_array(entry, what);
    if (triple.size() != 3) bad(what, "entry is not [level, price, size]");
    auto it = triple.begin();
    int64_t level = as_int64(*it, what);
    if (level < 0 || level > std::numeric_limits<int>::max()) bad(what, "level out of range");
    ++it;
    double price = as_double(*it, what);
    ++it;
    double size = as_double(*it, what);
    ladder.push_back({static_cast<int>(level), price, size});
  }
}

void price_ladder(element e, std::string_view what,
                  std::optional<std::vector<PriceSizeUpdate>>& out) {
  std::vector<PriceSizeUpdate>& ladder = out ? *out : out.emplace();
  ladder.clear();
  for (element entry : as_array(e, what)) {
    array pair = as_array(entry, what);
    if (pair.size() != 2) bad(what, "entry is not [price, size]");
    auto it = pair.begin();
    double price = as_double(*it, what);
    ++it;
    double size = as_double(*it, what);
    if (std::isnan(price)) bad(what, "price is not a number");
    ladder.push_back({price, size});
  }
}

// The element of `items` at `index`, reused when an earlier message left one there; the caller
// overwrites every field, then trims `items` to the count it filled.
template <typename T>
T& slot(std::vector<T>& items, size_t index) {
  if (index < items.size()) return items[index];
  return items.emplace_back();
}

RunnerDefinition runner_definition(element e) {
  RunnerDefinition runner;
  bool has_id = false;
  for (auto [key, value] : as_object(e, "marketDefinition.runners")) {
    if (is_null(value)) continue;
    if (key == "id") {
      runner.id = as_int64(value, "runner id");
      has_id = true;
    } else if (key == "hc") {
      runner.handicap = as_double(value, "runner hc");
    } else if (key == "sortPriority") {
      runner.sort_priority = as_int64(value, "sortPriority");
    } else if (key == "status") {
      runner.status = as_string(value, "runner status");
    } else if (key == "adjustmentFactor") {
      runner.adjustment_factor = as_double(value, "adjustmentFactor");
    } else if (key == "removalDate") {
      runner.removal_date = as_string(value, "removalDate");
    } else if (key == "bsp") {
      runner.bsp = as_double(value, "bsp");
    }
  }
  if (!has_id) bad("marketDefinition.runners", "runner without id");
  return runner;
}

MarketDefinition market_definition(element e) {
  MarketDefinition def;
  for (auto [key, value] : as_object(e, "marketDefinition")) {
    if (is_null(value)) continue;
    if (key == "status") {
      def.status = as_string(value, "status");
    } else if (key == "inPlay") {
      def.in_play = as_bool(value, "inPlay");
    } else if (key == "betDelay") {
      def.bet_delay = as_int64(value, "betDelay");
    } else if (key == "bspMarket") {
      def.bsp_market = as_bool(value, "bspMarket");
    } else if (key == "bspReconciled") {
      def.bsp_reconciled = as_bool(value, "bspReconciled");
    } else if (key == "turnInPlayEnabled") {
      def.turn_in_play_enabled = as_bool(value, "turnInPlayEnabled");
    } else if (key == "persistenceEnabled") {
      def.persistence_enabled = as_bool(value, "persistenceEnabled");
    } else if (key == "complete") {
      def.complete = as_bool(value, "complete");
    } else if (key == "crossMatching") {
      def.cross_matching = as_bool(value, "crossMatching");
    } else if (key == "runnersVoidable") {
      def.runners_voidable = as_bool(value, "runnersVoidable");
    } else if (key == "discountAllowed") {
      def.discount_allowed = as_bool(value, "discountAllowed");
    } else if (key == "numberOfWinners") {
      def.number_of_winners = as_int64(value, "numberOfWinners");
    } else if (key == "numberOfActiveRunners") {
      def.number_of_active_runners = as_int64(value, "numberOfActiveRunners");
    } else if (key == "marketTime") {
      def.market_time = as_string(value, "marketTime");
    } else if (key == "suspendTime") {
      def.suspend_time = as_string(value, "suspendTime");
    } else if (key == "openDate") {
      def.open_date = as_string(value, "openDate");
    } else if (key == "settledTime") {
      def.settled_time = as_string(value, "settledTime");
    } else if (key == "marketType") {
      def.market_type = as_string(value, "marketType");
    } else if (key == "bettingType") {
      def.betting_type = as_string(value, "bettingType");
    } else if (key == "marketBaseRate") {
      def.market_base_rate = as_double(value, "marketBaseRate");
    } else if (key == "eachWayDivisor") {
      def.each_way_divisor = as_double(value, "eachWayDivisor");
    } else if (key == "eventId") {
      def.event_id = as_id_text(value, "eventId");
    } else if (key == "eventTypeId") {
      def.event_type_id = as_id_text(value, "eventTypeId");
    } else if (key == "countryCode") {
      def.country_code = as_string(value, "countryCode");
    } else if (key == "venue") {
      def.venue = as_string(value, "venue");
    } else if (key == "timezone") {
      def.timezone = as_string(value, "timezone");
    } else if (key == "version") {
      def.version = as_int64(value, "version");
    } else if (key == "runners") {
      for (element runner : as_array(value, "marketDefinition.runners")) {
        def.runners.push_back(runner_definition(runner));
      }
    }
  }
  return def;
}

struct LevelField {
  std::string_view key;
  std::optional<std::vector<LevelPriceSize>> RunnerChange::*ladder;
};
constexpr LevelField kLevelFields[] = {{"batb", &RunnerChange::batb},
                                       {"batl", &RunnerChange::batl},
                                       {"bdatb", &RunnerChange::bdatb},
                                       {"bdatl", &RunnerChange::bdatl}};

struct PriceField {
  std::string_view key;
  std::optional<std::vector<PriceSizeUpdate>> RunnerChange::*ladder;
};
constexpr PriceField kPriceFields[] = {{"atb", &RunnerChange::atb},
                                       {"atl", &RunnerChange::atl},
                                       {"trd", &RunnerChange::trd},
                                       {"spb", &RunnerChange::spb},
                                       {"spl", &RunnerChange::spl}};

// Fills the ladder `key` names, if it names one, and marks it seen.
bool ladder_field(std::string_view key, element value, RunnerChange& rc, unsigned& level_seen,
                  unsigned& price_seen) {
  for (unsigned i = 0; i < std::size(kLevelFields); ++i) {
    if (key == kLevelFields[i].key) {
      level_ladder(value, kLevelFields[i].key, rc.*kLevelFields[i].ladder);
      level_seen |= 1u << i;
      return true;
    }
  }
  for (unsigned i = 0; i < std::size(kPriceFields); ++i) {
    if (key == kPriceFields[i].key) {
      price_ladder(value, kPriceFields[i].key, rc.*kPriceFields[i].ladder);
      price_seen |= 1u << i;
      return true;
    }
  }
  return false;
}

// Overwrites every field of `rc`. A ladder the change leaves out is reset; one it sends refills
// the vector already there, so a stream of similar changes allocates nothing.
void runner_change(element e, RunnerChange& rc) {
  rc.id = 0;
  rc.handicap = 0;
  rc.ltp.reset();
  rc.tv.reset();
  rc.spn.reset();
  rc.spf.reset();
  unsigned level_seen = 0;
  unsigned price_seen = 0;
  bool has_id = false;
  for (auto [key, value] : as_object(e, "rc")) {
    if (is_null(value)) continue;
    if (key == "id") {
      rc.id = as_int64(value, "rc id");
      has_id = true;
    } else if (ladder_field(key, value, rc, level_seen, price_seen)) {
      continue;
    } else if (key == "ltp") {
      rc.ltp = as_double(value, "ltp");
    } else if (key == "tv") {
      rc.tv = as_double(value, "rc tv");
    } else if (key == "hc") {
      rc.handicap = as_double(value, "rc hc");
    } else if (key == "spn") {
      rc.spn = as_double(value, "spn");
    } else if (key == "spf") {
      rc.spf = as_double(value, "spf");
    }
  }
  if (!has_id) bad("rc", "runner change without id");
  for (unsigned i = 0; i < std::size(kLevelFields); ++i) {
    if (!(level_seen & (1u << i))) (rc.*kLevelFields[i].ladder).reset();
  }
  for (unsigned i = 0; i < std::size(kPriceFields); ++i) {
    if (!(price_seen & (1u << i))) (rc.*kPriceFields[i].ladder).reset();
  }
}

// Overwrites every field of `mc`, reusing its runner changes.
void market_change(element e, MarketChange& mc) {
  mc.img = false;
  mc.con = false;
  mc.tv.reset();
  mc.market_definition.reset();
  size_t runners = 0;
  bool has_id = false;
  for (auto [key, value] : as_object(e, "mc")) {
    if (is_null(value)) continue;
    if (key == "id") {
      mc.id.assign(as_text(value, "mc id"));
      has_id = !mc.id.empty();
    } else if (key == "img") {
      mc.img = as_bool(value, "img");
    } else if (key == "con") {
      mc.con = as_bool(value, "con");
    } else if (key == "tv") {
      mc.tv = as_double(value, "mc tv");
    } else if (key == "marketDefinition") {
      mc.market_definition = market_definition(value);
    } else if (key == "rc") {
      for (element runner : as_array(value, "rc")) runner_change(runner, slot(mc.rc, runners++));
    }
  }
  if (!has_id) bad("mc", "market change without id");
  mc.rc.resize(runners);
}

ChangeType change_type(std::string_view text) {
  if (text == "SUB_IMAGE") return ChangeType::kSubImage;
  if (text == "RESUB_DELTA") return ChangeType::kResubDelta;
  if (text == "HEARTBEAT") return ChangeType::kHeartbeat;
  bad("ct", "unknown change type");
}

SegmentType segment_type(std::string_view text) {
  if (text == "SEG_START") return SegmentType::kSegStart;
  if (text == "SEG") return SegmentType::kSeg;
  if (text == "SEG_END") return SegmentType::kSegEnd;
  bad("segmentType", "unknown segment type");
}

// Overwrites every field of `msg`, reusing its market changes.
void market_change_message(object obj, MarketChangeMessage& msg) {
  msg.id.reset();
  msg.ct = ChangeType::kDelta;
  msg.segment_type = SegmentType::kNone;
  msg.clk.clear();
  msg.initial_clk.clear();
  msg.pt.reset();
  msg.conflate_ms.reset();
  msg.heartbeat_ms.reset();
  msg.status.reset();
  size_t changes = 0;
  for (auto [key, value] : obj) {
    if (is_null(value)) continue;
    if (key == "id") {
      msg.id = as_int64(value, "id");
    } else if (key == "ct") {
      msg.ct = change_type(as_text(value, "ct"));
    } else if (key == "segmentType") {
      msg.segment_type = segment_type(as_text(value, "segmentType"));
    } else if (key == "clk") {
      msg.clk.assign(as_text(value, "clk"));
    } else if (key == "initialClk") {
      msg.initial_clk.assign(as_text(value, "initialClk"));
    } else if (key == "pt") {
      msg.pt = as_int64(value, "pt");
    } else if (key == "conflateMs") {
      msg.conflate_ms = as_int64(value, "conflateMs");
    } else if (key == "heartbeatMs") {
      msg.heartbeat_ms = as_int64(value, "heartbeatMs");
    } else if (key == "status") {
      msg.status = as_int64(value, "status");
    } else if (key == "mc") {
      for (element change : as_array(value, "mc")) market_change(change, slot(msg.mc, changes++));
    }
  }
  msg.mc.resize(changes);
}

StatusMessage status_message(object obj) {
  StatusMessage msg;
  for (auto [key, value] : obj) {
    if (is_null(value)) continue;
    if (key == "id") {
      msg.id = as_int64(value, "id");
    } else if (key == "statusCode") {
      msg.status_code = as_string(value, "statusCode");
    } else if (key == "errorCode") {
      msg.error_code = as_string(value, "errorCode");
    } else if (key == "errorMessage") {
      msg.error_message = as_string(value, "errorMessage");
    } else if (key == "connectionClosed") {
      msg.connection_closed = as_bool(value, "connectionClosed");
    } else if (key == "connectionsAvailable") {
      msg.connections_available = as_int64(value, "connectionsAvailable");
    }
  }
  if (msg.status_code.empty()) bad("status", "no statusCode");
  return msg;
}

ConnectionMessage connection_message(object obj) {
  ConnectionMessage msg;
  for (auto [key, value] : obj) {
    if (is_null(value)) continue;
    if (key == "id") {
      msg.id = as_int64(value, "id");
    } else if (key == "connectionId") {
      msg.connection_id = as_string(value, "connectionId");
    }
  }
  return msg;
}

std::optional<int64_t> optional_id(object obj) {
  element value;
  if (obj["id"].get(value) || is_null(value)) return std::nullopt;
  return as_int64(value, "id");
}

}  // namespace

struct StreamParser::Impl {
  simdjson::dom::parser parser;
  std::string buffer;  // the line, followed by the padding simdjson reads past the end
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {
  // Sets the nesting limit (simdjson's depth counts one past the deepest level it accepts); the
  // capacity grows with the longest line seen.
  if (impl_->parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth + 1)) {
    throw std::bad_alloc();
  }
}
StreamParser::~StreamParser() = default;

StreamMessage StreamParser::parse(std::string_view line) {
  StreamMessage message;
  parse(line, message);
  return message;
}

void StreamParser::parse(std::string_view line, StreamMessage& message) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    message = StreamParseError{"empty line"};
    return;
  }

  impl_->buffer.assign(line);
  impl_->buffer.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  element root;
  if (auto error = impl_->parser.parse(impl_->buffer.data(), line.size(), false).get(root)) {
    if (error == simdjson::DEPTH_ERROR) {
      message = StreamParseError{"invalid JSON: nested deeper than " + std::to_string(kMaxDepth) +
                                 " levels"};
    } else {
      message = StreamParseError{std::string("invalid JSON: ") + simdjson::error_message(error)};
    }
    return;
  }
  try {
    object obj;
    if (root.get_object().get(obj)) {
      message = StreamParseError{"not a JSON object"};
      return;
    }
    element op_value;
    if (obj["op"].get(op_value)) {
      message = StreamParseError{"no op"};
      return;
    }
    std::string_view op;
    if (op_value.get_string().get(op)) {
      message = StreamParseError{"op: not a string"};
      return;
    }
    if (op == "mcm") {
      auto* change = std::get_if<MarketChangeMessage>(&message);
      market_change_message(obj, change ? *change : message.emplace<MarketChangeMessage>());
    } else if (op == "status") {
      message = status_message(obj);
    } else if (op == "connection") {
      message = connection_message(obj);
    } else {
      message = UnknownMessage{std::string(op), optional_id(obj)};
    }
  } catch (const BadField& error) {
    message = StreamParseError{error.reason};
  }
}

}  // namespace orvanta::exchange
