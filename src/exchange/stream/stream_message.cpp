#include "exchange/stream/stream_message.h"

#include <simdjson.h>

#include <cmath>
#include <limits>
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

std::string as_string(element e, std::string_view what) {
  std::string_view text;
  if (e.get_string().get(text)) bad(what, "not a string");
  return std::string(text);
}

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

std::vector<LevelPriceSize> level_ladder(element e, std::string_view what) {
  std::vector<LevelPriceSize> ladder;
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
  return ladder;
}

std::vector<PriceSizeUpdate> price_ladder(element e, std::string_view what) {
  std::vector<PriceSizeUpdate> ladder;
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
  return ladder;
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

RunnerChange runner_change(element e) {
  RunnerChange rc;
  bool has_id = false;
  for (auto [key, value] : as_object(e, "rc")) {
    if (is_null(value)) continue;
    if (key == "id") {
      rc.id = as_int64(value, "rc id");
      has_id = true;
    } else if (key == "hc") {
      rc.handicap = as_double(value, "rc hc");
    } else if (key == "batb") {
      rc.batb = level_ladder(value, "batb");
    } else if (key == "batl") {
      rc.batl = level_ladder(value, "batl");
    } else if (key == "bdatb") {
      rc.bdatb = level_ladder(value, "bdatb");
    } else if (key == "bdatl") {
      rc.bdatl = level_ladder(value, "bdatl");
    } else if (key == "atb") {
      rc.atb = price_ladder(value, "atb");
    } else if (key == "atl") {
      rc.atl = price_ladder(value, "atl");
    } else if (key == "trd") {
      rc.trd = price_ladder(value, "trd");
    } else if (key == "spb") {
      rc.spb = price_ladder(value, "spb");
    } else if (key == "spl") {
      rc.spl = price_ladder(value, "spl");
    } else if (key == "ltp") {
      rc.ltp = as_double(value, "ltp");
    } else if (key == "tv") {
      rc.tv = as_double(value, "rc tv");
    } else if (key == "spn") {
      rc.spn = as_double(value, "spn");
    } else if (key == "spf") {
      rc.spf = as_double(value, "spf");
    }
  }
  if (!has_id) bad("rc", "runner change without id");
  return rc;
}

MarketChange market_change(element e) {
  MarketChange mc;
  bool has_id = false;
  for (auto [key, value] : as_object(e, "mc")) {
    if (is_null(value)) continue;
    if (key == "id") {
      mc.id = as_string(value, "mc id");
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
      for (element runner : as_array(value, "rc")) mc.rc.push_back(runner_change(runner));
    }
  }
  if (!has_id) bad("mc", "market change without id");
  return mc;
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

MarketChangeMessage market_change_message(object obj) {
  MarketChangeMessage msg;
  for (auto [key, value] : obj) {
    if (is_null(value)) continue;
    if (key == "id") {
      msg.id = as_int64(value, "id");
    } else if (key == "ct") {
      msg.ct = change_type(as_string(value, "ct"));
    } else if (key == "segmentType") {
      msg.segment_type = segment_type(as_string(value, "segmentType"));
    } else if (key == "clk") {
      msg.clk = as_string(value, "clk");
    } else if (key == "initialClk") {
      msg.initial_clk = as_string(value, "initialClk");
    } else if (key == "pt") {
      msg.pt = as_int64(value, "pt");
    } else if (key == "conflateMs") {
      msg.conflate_ms = as_int64(value, "conflateMs");
    } else if (key == "heartbeatMs") {
      msg.heartbeat_ms = as_int64(value, "heartbeatMs");
    } else if (key == "status") {
      msg.status = as_int64(value, "status");
    } else if (key == "mc") {
      for (element change : as_array(value, "mc")) msg.mc.push_back(market_change(change));
    }
  }
  return msg;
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

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {}
StreamParser::~StreamParser() = default;

StreamMessage StreamParser::parse(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return StreamParseError{"empty line"};

  impl_->buffer.assign(line);
  impl_->buffer.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  element root;
  if (auto error = impl_->parser.parse(impl_->buffer.data(), line.size(), false).get(root)) {
    return StreamParseError{std::string("invalid JSON: ") + simdjson::error_message(error)};
  }
  try {
    object obj;
    if (root.get_object().get(obj)) return StreamParseError{"not a JSON object"};
    element op_value;
    if (obj["op"].get(op_value)) return StreamParseError{"no op"};
    std::string_view op;
    if (op_value.get_string().get(op)) return StreamParseError{"op: not a string"};
    if (op == "mcm") return market_change_message(obj);
    if (op == "status") return status_message(obj);
    if (op == "connection") return connection_message(obj);
    return UnknownMessage{std::string(op), optional_id(obj)};
  } catch (const BadField& error) {
    return StreamParseError{error.reason};
  }
}

}  // namespace orvanta::exchange
