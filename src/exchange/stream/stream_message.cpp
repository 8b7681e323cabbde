#include "exchange/stream/stream_message.h"

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace orvanta::exchange {

// The line is read in one pass over its text, each value parsed straight into the message as its
// key comes up (simdjson's On-Demand front end), with no document tree built first. On-Demand
// checks the grammar only of what it is asked to read, so every value the message has no place
// for is still walked and checked in full (check_value), and a line must end where its object
// does: a line this parser accepts is one a complete JSON parse accepts.

static_assert(StreamParser::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Thrown inside the parser when a field has the wrong shape; parse() turns it into a
// StreamParseError, unless the line turns out not to be JSON at all.
struct BadField {
  std::string reason;
};

// Thrown inside the parser when the text is not valid JSON.
struct BadJson {
  error_code error;
};

[[noreturn]] void bad(std::string_view what, std::string_view problem) {
  throw BadField{std::string(what) + ": " + std::string(problem)};
}

[[noreturn]] void bad_json(error_code error) { throw BadJson{error}; }

// The outcome of a step that fails only on malformed JSON: moving through an array or object.
// The value is used where the result holds it: copying an iterator out of its result costs more
// than the step itself.
template <typename T>
T& take(simdjson::simdjson_result<T>& result) {
  if (auto error = result.error()) bad_json(error);
  return result.value_unsafe();
}

template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
  T value;
  if (auto error = std::move(result).get(value)) bad_json(error);
  return value;
}

bool is_null(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// Walks one value in full, as a complete JSON parse would, for its grammar and its depth.
// `level` counts the arrays and objects it sits in, the line's own object being level 1.
void check_value(od::value v, size_t level) {
  switch (take(v.type())) {
    case od::json_type::array:
      if (level > StreamParser::kMaxDepth) bad_json(simdjson::DEPTH_ERROR);
      for (auto item : take(v.get_array())) check_value(take(item), level + 1);
      return;
    case od::json_type::object:
      if (level > StreamParser::kMaxDepth) bad_json(simdjson::DEPTH_ERROR);
      for (auto item : take(v.get_object())) {
        od::field& field = take(item);
        take(field.unescaped_key());
        check_value(field.value(), level + 1);
      }
      return;
    case od::json_type::number:
      take(v.get_double());  // any number that fits a double, as a full parse takes it
      return;
    case od::json_type::string:
      take(v.get_string());
      return;
    case od::json_type::boolean:
      take(v.get_bool());
      return;
    case od::json_type::null:
      if (!is_null(v)) bad_json(simdjson::N_ATOM_ERROR);
      return;
  }
  bad_json(simdjson::TAPE_ERROR);
}

// The line's root value; a scalar at the root is one token, checked by the document itself.
void check_document(od::document& doc) {
  switch (take(doc.type())) {
    case od::json_type::array:
    case od::json_type::object:
      check_value(take(doc.get_value()), 1);
      break;
    case od::json_type::number:
      take(doc.get_double());
      break;
    case od::json_type::string:
      take(doc.get_string());
      break;
    case od::json_type::boolean:
      take(doc.get_bool());
      break;
    case od::json_type::null: {
      bool null = false;
      if (doc.is_null().get(null) || !null) bad_json(simdjson::N_ATOM_ERROR);
      break;
    }
  }
}

// Nothing may follow the root value.
void check_at_end(od::document& doc) {
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    bad_json(simdjson::TRAILING_CONTENT);
  }
}

// Calls on_field(key, value) for each field of `object` in document order; it returns false
// for a key it does not know, and that field's value is checked and passed over. Keys are first
// matched as they are written (no copy); a key that matches nothing is unescaped and matched
// again, so one spelled with escapes is still found.
template <typename OnField>
void fields(od::object object, size_t level, OnField&& on_field) {
  for (auto item : object) {
    od::field& field = take(item);
    od::value& value = field.value();
    if (on_field(field.key(), value)) continue;
    if (!on_field(take(field.unescaped_key()), value)) check_value(value, level + 1);
  }
}

// Calls each(value) for each element of the array `v`.
template <typename Each>
void elements(od::array array, Each&& each) {
  for (auto item : array) each(take(item));
}

// Ladders nearly always come as "[[level,price,size],...]" or "[[price,size],...]" of plain
// decimal numbers with no spaces; in that shape a ladder is read straight from its text, which
// costs a fraction of walking each entry's values (ladder updates are most of a stream's bytes),
// and left unread for the runner change's walk to pass over. Any other text (spaces, signs,
// exponents, long numbers, anything malformed) is read the general way, with its checks and
// errors. The text read this way holds only digits, points, commas and brackets, so it ends
// before the line's closing brace.

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Reads a number of at most 15 digits, without sign or exponent, from `p`; returns the first
// byte after it, or nullptr for any other text. Such a number is exact as an integer in a double,
// and scaled by one correctly rounded division: the value simdjson's own number parser gives it.
const char* plain_number(const char* p, double& out) {
  const char* start = p;
  uint64_t digits = 0;
  if (*p == '0') {
    if (is_digit(*++p)) return nullptr;  // a leading zero
  } else {
    while (is_digit(*p)) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == start) return nullptr;
  }
  size_t decimals = 0;
  if (*p == '.') {
    const char* fraction = ++p;
    while (is_digit(*p)) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
    decimals = static_cast<size_t>(p - fraction);
    if (decimals == 0) return nullptr;
  }
  if (p - start - (decimals ? 1 : 0) > 15) return nullptr;  // (`digits` may have wrapped round)
  out =
      decimals ? static_cast<double>(digits) / kPowersOfTen[decimals] : static_cast<double>(digits);
  return p;
}

// Reads an integer of at most 18 digits, without sign, from `p`; as plain_number().
const char* plain_integer(const char* p, int64_t& out) {
  const char* start = p;
  uint64_t value = 0;  // (may wrap round on a long run of digits, which is refused)
  if (*p == '0') {
    ++p;
  } else {
    while (is_digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
  }
  if (p == start || p - start > 18 || is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E') {
    return nullptr;
  }
  out = static_cast<int64_t>(value);
  return p;
}

// Reads "level,price,size]" from `p` (just past the '['); returns the byte after the ']'.
const char* plain_entry(const char* p, LevelPriceSize& out) {
  int64_t level = 0;
  if (!(p = plain_integer(p, level)) || *p != ',' || level > std::numeric_limits<int>::max()) {
    return nullptr;
  }
  out.level = static_cast<int>(level);
  if (!(p = plain_number(p + 1, out.price)) || *p != ',') return nullptr;
  if (!(p = plain_number(p + 1, out.size)) || *p != ']') return nullptr;
  return p + 1;
}

// Reads "price,size]" from `p` (just past the '['); returns the byte after the ']'.
const char* plain_entry(const char* p, PriceSizeUpdate& out) {
  if (!(p = plain_number(p, out.price)) || *p != ',') return nullptr;
  if (!(p = plain_number(p + 1, out.size)) || *p != ']') return nullptr;
  return p + 1;
}

// Reads a whole ladder from `p` into `ladder`; false, and `ladder` in no useful state, for text
// of any other shape.
template <typename Entry>
bool plain_ladder(const char* p, std::vector<Entry>& ladder) {
  ladder.clear();
  if (*p++ != '[') return false;
  if (*p == ']') return true;
  for (;;) {
    if (*p++ != '[' || !(p = plain_entry(p, ladder.emplace_back()))) return false;
    if (*p == ']') return true;
    if (*p++ != ',') return false;
  }
}

// A field's number in the same plain shape, ending where the field does; the value is left
// unread, for the object's walk to pass over.
bool plain_field(od::value& v, double& out) {
  const char* end = plain_number(v.raw_json_token().data(), out);
  return end && (*end == ',' || *end == '}');
}

bool plain_field(od::value& v, int64_t& out) {
  const char* end = plain_integer(v.raw_json_token().data(), out);
  return end && (*end == ',' || *end == '}');
}

// The readers below take a field's value; a null counts as an absent field: they return false
// and leave `out` as it was. Any other value of the wrong type is a BadField.

[[noreturn]] void bad_int64(od::value& v, std::string_view what) {
  od::number_type type{};
  if (!v.get_number_type().get(type) && type == od::number_type::unsigned_integer) {
    bad(what, "number out of range");
  }
  bad(what, "not an integer");
}

int64_t as_int64(od::value& v, std::string_view what) {
  int64_t value = 0;
  if (v.get_int64().get(value)) bad_int64(v, what);
  return value;
}

bool read(od::value& v, std::string_view what, int64_t& out) {
  if (plain_field(v, out) || !v.get_int64().get(out)) return true;
  if (is_null(v)) return false;
  bad_int64(v, what);
}

// Prices and sizes are numbers; starting prices may also arrive as "NaN" or "Infinity".
bool number_text(od::value& v, double& out) {
  std::string_view text;
  if (v.get_string().get(text)) return false;
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

double as_double(od::value& v, std::string_view what) {
  double value = 0;
  if (!v.get_double().get(value) || number_text(v, value)) return value;
  bad(what, "not a number");
}

bool read(od::value& v, std::string_view what, double& out) {
  if (plain_field(v, out) || !v.get_double().get(out)) return true;
  if (is_null(v)) return false;
  if (number_text(v, out)) return true;
  bad(what, "not a number");
}

bool read(od::value& v, std::string_view what, bool& out) {
  if (!v.get_bool().get(out)) return true;
  if (is_null(v)) return false;
  bad(what, "not a boolean");
}

bool read(od::value& v, std::string_view what, std::string_view& out) {
  if (!v.get_string().get(out)) return true;
  if (is_null(v)) return false;
  bad(what, "not a string");
}

bool read(od::value& v, std::string_view what, std::string& out) {
  std::string_view text;
  if (!read(v, what, text)) return false;
  out.assign(text);
  return true;
}

template <typename T>
bool read(od::value& v, std::string_view what, std::optional<T>& out) {
  T value{};
  if (!read(v, what, value)) return false;
  out = value;
  return true;
}

// Identifiers the exchange writes as text but that are digits (event ids): text or integer.
bool read_id_text(od::value& v, std::string_view what, std::string& out) {
  int64_t number = 0;
  if (!v.get_int64().get(number)) {
    out = std::to_string(number);
    return true;
  }
  return read(v, what, out);
}

bool read(od::value& v, std::string_view what, od::object& out) {
  if (!v.get_object().get(out)) return true;
  if (is_null(v)) return false;
  bad(what, "not an object");
}

bool read(od::value& v, std::string_view what, od::array& out) {
  if (!v.get_array().get(out)) return true;
  if (is_null(v)) return false;
  bad(what, "not an array");
}

// An array that is not a field (a ladder entry): null is as wrong as any other non-array.
od::array as_array(od::value& v, std::string_view what) {
  od::array array;
  if (v.get_array().get(array)) bad(what, "not an array");
  return array;
}

// Levels of the message's own arrays and objects below the line's object.
constexpr size_t kMarketChangeLevel = 3;  // {"mc":[{...}]}
constexpr size_t kDefinitionLevel = 4;    // mc[i].marketDefinition
constexpr size_t kRunnerDefinitionLevel = 6;
constexpr size_t kRunnerChangeLevel = 5;  // mc[i].rc[j]

// Fills `ladder` with the entries of `array`, reusing the vector a previous message left there.
void level_ladder(od::array array, std::string_view what, std::vector<LevelPriceSize>& ladder) {
  ladder.clear();
  elements(array, [&](od::value& entry) {
    LevelPriceSize& out = ladder.emplace_back();
    size_t count = 0;
    elements(as_array(entry, what), [&](od::value& item) {
      switch (count++) {
        case 0: {
          int64_t level = as_int64(item, what);
          if (level < 0 || level > std::numeric_limits<int>::max()) bad(what, "level out of range");
          out.level = static_cast<int>(level);
          break;
        }
        case 1:
          out.price = as_double(item, what);
          break;
        case 2:
          out.size = as_double(item, what);
          break;
        default:
          bad(what, "entry is not [level, price, size]");
      }
    });
    if (count != 3) bad(what, "entry is not [level, price, size]");
  });
}

void price_ladder(od::array array, std::string_view what, std::vector<PriceSizeUpdate>& ladder) {
  ladder.clear();
  elements(array, [&](od::value& entry) {
    PriceSizeUpdate& out = ladder.emplace_back();
    size_t count = 0;
    elements(as_array(entry, what), [&](od::value& item) {
      switch (count++) {
        case 0:
          out.price = as_double(item, what);
          if (std::isnan(out.price)) bad(what, "price is not a number");
          break;
        case 1:
          out.size = as_double(item, what);
          break;
        default:
          bad(what, "entry is not [price, size]");
      }
    });
    if (count != 2) bad(what, "entry is not [price, size]");
  });
}

// The element of `items` at `index`, reused when an earlier message left one there; the caller
// overwrites every field, then trims `items` to the count it filled.
template <typename T>
T& slot(std::vector<T>& items, size_t index) {
  if (index < items.size()) return items[index];
  return items.emplace_back();
}

RunnerDefinition runner_definition(od::value& v) {
  RunnerDefinition runner;
  od::object object;
  if (v.get_object().get(object)) bad("marketDefinition.runners", "not an object");
  bool has_id = false;
  fields(object, kRunnerDefinitionLevel, [&](auto key, od::value& value) {
    if (key == "id") {
      has_id |= read(value, "runner id", runner.id);
    } else if (key == "hc") {
      read(value, "runner hc", runner.handicap);
    } else if (key == "sortPriority") {
      read(value, "sortPriority", runner.sort_priority);
    } else if (key == "status") {
      read(value, "runner status", runner.status);
    } else if (key == "adjustmentFactor") {
      read(value, "adjustmentFactor", runner.adjustment_factor);
    } else if (key == "removalDate") {
      read(value, "removalDate", runner.removal_date);
    } else if (key == "bsp") {
      read(value, "bsp", runner.bsp);
    } else {
      return false;
    }
    return true;
  });
  if (!has_id) bad("marketDefinition.runners", "runner without id");
  return runner;
}

MarketDefinition market_definition(od::object object) {
  MarketDefinition def;
  fields(object, kDefinitionLevel, [&](auto key, od::value& value) {
    od::array runners;
    if (key == "status") {
      read(value, "status", def.status);
    } else if (key == "inPlay") {
      read(value, "inPlay", def.in_play);
    } else if (key == "betDelay") {
      read(value, "betDelay", def.bet_delay);
    } else if (key == "bspMarket") {
      read(value, "bspMarket", def.bsp_market);
    } else if (key == "bspReconciled") {
      read(value, "bspReconciled", def.bsp_reconciled);
    } else if (key == "turnInPlayEnabled") {
      read(value, "turnInPlayEnabled", def.turn_in_play_enabled);
    } else if (key == "persistenceEnabled") {
      read(value, "persistenceEnabled", def.persistence_enabled);
    } else if (key == "complete") {
      read(value, "complete", def.complete);
    } else if (key == "crossMatching") {
      read(value, "crossMatching", def.cross_matching);
    } else if (key == "runnersVoidable") {
      read(value, "runnersVoidable", def.runners_voidable);
    } else if (key == "discountAllowed") {
      read(value, "discountAllowed", def.discount_allowed);
    } else if (key == "numberOfWinners") {
      read(value, "numberOfWinners", def.number_of_winners);
    } else if (key == "numberOfActiveRunners") {
      read(value, "numberOfActiveRunners", def.number_of_active_runners);
    } else if (key == "marketTime") {
      read(value, "marketTime", def.market_time);
    } else if (key == "suspendTime") {
      read(value, "suspendTime", def.suspend_time);
    } else if (key == "openDate") {
      read(value, "openDate", def.open_date);
    } else if (key == "settledTime") {
      read(value, "settledTime", def.settled_time);
    } else if (key == "marketType") {
      read(value, "marketType", def.market_type);
    } else if (key == "bettingType") {
      read(value, "bettingType", def.betting_type);
    } else if (key == "marketBaseRate") {
      read(value, "marketBaseRate", def.market_base_rate);
    } else if (key == "eachWayDivisor") {
      read(value, "eachWayDivisor", def.each_way_divisor);
    } else if (key == "eventId") {
      read_id_text(value, "eventId", def.event_id);
    } else if (key == "eventTypeId") {
      read_id_text(value, "eventTypeId", def.event_type_id);
    } else if (key == "countryCode") {
      read(value, "countryCode", def.country_code);
    } else if (key == "venue") {
      read(value, "venue", def.venue);
    } else if (key == "timezone") {
      read(value, "timezone", def.timezone);
    } else if (key == "version") {
      read(value, "version", def.version);
    } else if (key == "runners") {
      if (read(value, "marketDefinition.runners", runners)) {
        elements(runners,
                 [&](od::value& runner) { def.runners.push_back(runner_definition(runner)); });
      }
    } else {
      return false;
    }
    return true;
  });
  return def;
}

// Fills the ladder `value` holds, if not null, reusing the vector an earlier message left in
// `ladder`, and marks it `seen`.
template <typename Entry, typename Fill>
void ladder_field(od::value& value, std::string_view what,
                  std::optional<std::vector<Entry>>& ladder, bool& seen, Fill fill) {
  std::string_view token = value.raw_json_token();
  if (token[0] == '[') {
    std::vector<Entry>& entries = ladder ? *ladder : ladder.emplace();
    seen = true;
    if (plain_ladder(token.data(), entries)) return;
  }
  od::array array;
  if (!read(value, what, array)) return;
  fill(array, what, ladder ? *ladder : ladder.emplace());
  seen = true;
}

// Overwrites every field of `rc`. A ladder the change leaves out is reset; one it sends refills
// the vector already there, so a stream of similar changes allocates nothing.
void runner_change(od::value& v, RunnerChange& rc) {
  od::object object;
  if (v.get_object().get(object)) bad("rc", "not an object");
  rc.id = 0;
  rc.handicap = 0;
  rc.ltp.reset();
  rc.tv.reset();
  rc.spn.reset();
  rc.spf.reset();
  bool batb = false, batl = false, bdatb = false, bdatl = false;
  bool atb = false, atl = false, trd = false, spb = false, spl = false;
  bool has_id = false;
  fields(object, kRunnerChangeLevel, [&](auto key, od::value& value) {
    if (key == "id") {
      has_id |= read(value, "rc id", rc.id);
    } else if (key == "batb") {
      ladder_field(value, "batb", rc.batb, batb, level_ladder);
    } else if (key == "batl") {
      ladder_field(value, "batl", rc.batl, batl, level_ladder);
    } else if (key == "atb") {
      ladder_field(value, "atb", rc.atb, atb, price_ladder);
    } else if (key == "atl") {
      ladder_field(value, "atl", rc.atl, atl, price_ladder);
    } else if (key == "trd") {
      ladder_field(value, "trd", rc.trd, trd, price_ladder);
    } else if (key == "ltp") {
      read(value, "ltp", rc.ltp);
    } else if (key == "tv") {
      read(value, "rc tv", rc.tv);
    } else if (key == "bdatb") {
      ladder_field(value, "bdatb", rc.bdatb, bdatb, level_ladder);
    } else if (key == "bdatl") {
      ladder_field(value, "bdatl", rc.bdatl, bdatl, level_ladder);
    } else if (key == "spb") {
      ladder_field(value, "spb", rc.spb, spb, price_ladder);
    } else if (key == "spl") {
      ladder_field(value, "spl", rc.spl, spl, price_ladder);
    } else if (key == "spn") {
      read(value, "spn", rc.spn);
    } else if (key == "spf") {
      read(value, "spf", rc.spf);
    } else if (key == "hc") {
      read(value, "rc hc", rc.handicap);
    } else {
      return false;
    }
    return true;
  });
  if (!has_id) bad("rc", "runner change without id");
  if (!batb) rc.batb.reset();
  if (!batl) rc.batl.reset();
  if (!bdatb) rc.bdatb.reset();
  if (!bdatl) rc.bdatl.reset();
  if (!atb) rc.atb.reset();
  if (!atl) rc.atl.reset();
  if (!trd) rc.trd.reset();
  if (!spb) rc.spb.reset();
  if (!spl) rc.spl.reset();
}

// Overwrites every field of `mc`, reusing its runner changes.
void market_change(od::value& v, MarketChange& mc) {
  od::object object;
  if (v.get_object().get(object)) bad("mc", "not an object");
  mc.img = false;
  mc.con = false;
  mc.tv.reset();
  mc.market_definition.reset();
  size_t runners = 0;
  bool has_id = false;
  fields(object, kMarketChangeLevel, [&](auto key, od::value& value) {
    std::string_view text;
    od::object definition;
    od::array changes;
    if (key == "id") {
      if (read(value, "mc id", text)) {
        mc.id.assign(text);
        has_id = !mc.id.empty();
      }
    } else if (key == "img") {
      read(value, "img", mc.img);
    } else if (key == "con") {
      read(value, "con", mc.con);
    } else if (key == "tv") {
      read(value, "mc tv", mc.tv);
    } else if (key == "marketDefinition") {
      if (read(value, "marketDefinition", definition)) {
        mc.market_definition = market_definition(definition);
      }
    } else if (key == "rc") {
      if (read(value, "rc", changes)) {
        elements(changes,
                 [&](od::value& change) { runner_change(change, slot(mc.rc, runners++)); });
      }
    } else {
      return false;
    }
    return true;
  });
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

// The `op` field, read again in the walk over every field after it picked the message type.
template <typename Key>
bool op_field(const Key& key, od::value& value) {
  std::string_view op;
  return key == "op" && read(value, "op", op);
}

// Overwrites every field of `msg`, reusing its market changes.
void market_change_message(od::object object, MarketChangeMessage& msg) {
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
  fields(object, 1, [&](auto key, od::value& value) {
    std::string_view text;
    od::array array;
    if (op_field(key, value)) {
      return true;
    } else if (key == "id") {
      read(value, "id", msg.id);
    } else if (key == "ct") {
      if (read(value, "ct", text)) msg.ct = change_type(text);
    } else if (key == "segmentType") {
      if (read(value, "segmentType", text)) msg.segment_type = segment_type(text);
    } else if (key == "clk") {
      read(value, "clk", msg.clk);
    } else if (key == "initialClk") {
      read(value, "initialClk", msg.initial_clk);
    } else if (key == "pt") {
      read(value, "pt", msg.pt);
    } else if (key == "conflateMs") {
      read(value, "conflateMs", msg.conflate_ms);
    } else if (key == "heartbeatMs") {
      read(value, "heartbeatMs", msg.heartbeat_ms);
    } else if (key == "status") {
      read(value, "status", msg.status);
    } else if (key == "mc") {
      if (read(value, "mc", array)) {
        elements(array, [&](od::value& change) { market_change(change, slot(msg.mc, changes++)); });
      }
    } else {
      return false;
    }
    return true;
  });
  msg.mc.resize(changes);
}

StatusMessage status_message(od::object object) {
  StatusMessage msg;
  fields(object, 1, [&](auto key, od::value& value) {
    if (op_field(key, value)) {
      return true;
    } else if (key == "id") {
      read(value, "id", msg.id);
    } else if (key == "statusCode") {
      read(value, "statusCode", msg.status_code);
    } else if (key == "errorCode") {
      read(value, "errorCode", msg.error_code);
    } else if (key == "errorMessage") {
      read(value, "errorMessage", msg.error_message);
    } else if (key == "connectionClosed") {
      read(value, "connectionClosed", msg.connection_closed);
    } else if (key == "connectionsAvailable") {
      read(value, "connectionsAvailable", msg.connections_available);
    } else {
      return false;
    }
    return true;
  });
  if (msg.status_code.empty()) bad("status", "no statusCode");
  return msg;
}

ConnectionMessage connection_message(od::object object) {
  ConnectionMessage msg;
  fields(object, 1, [&](auto key, od::value& value) {
    if (op_field(key, value)) {
      return true;
    } else if (key == "id") {
      read(value, "id", msg.id);
    } else if (key == "connectionId") {
      read(value, "connectionId", msg.connection_id);
    } else {
      return false;
    }
    return true;
  });
  return msg;
}

// An operation this client does not read: its name and the first `id`, if not null.
UnknownMessage unknown_message(std::string_view op, od::object object) {
  UnknownMessage msg{std::string(op), std::nullopt};
  bool id_seen = false;
  fields(object, 1, [&](auto key, od::value& value) {
    if (key != "id" || id_seen) return false;
    id_seen = true;
    read(value, "id", msg.id);
    return true;
  });
  return msg;
}

// The text of a string token as it is written, between its quotes; `raw` points just past the
// opening quote. The line's index found the closing quote by this same rule.
std::string_view written_text(od::raw_json_string raw) {
  const char* begin = raw.raw();
  const char* p = begin;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return {begin, static_cast<size_t>(p - begin)};
}

// Unescapes one string into space of its own. simdjson's string buffer is sized for one pass over
// the line, each string unescaped once; a string read a second time (the keys and the value that
// find_op() looks at before the line is walked from its start) must not be unescaped into it.
class Unescaper {
 public:
  // The string that `written` (a string's text between its quotes) spells, valid until the next
  // call; nullopt for malformed escapes.
  std::optional<std::string_view> operator()(std::string_view written) {
    if (written.find('\\') == std::string_view::npos) return written;
    text_.assign(1, '"').append(written).push_back('"');
    size_t length = text_.size();
    text_.append(simdjson::SIMDJSON_PADDING, '\0');
    od::document doc;
    std::string_view unescaped;
    if (parser_.iterate(text_.data(), length, text_.size()).get(doc) ||
        doc.get_string().get(unescaped)) {
      return std::nullopt;
    }
    return unescaped;
  }

 private:
  od::parser parser_;
  std::string text_;
};

// The value of the line's first `op` field, leaving `object` ready to be walked from its start.
// Nothing is unescaped into the line's string buffer here: the walk unescapes every key again.
std::string_view find_op(od::object& object, Unescaper& unescape) {
  for (auto item : object) {
    od::field& field = take(item);
    od::raw_json_string key = field.key();
    if (key != "op") {
      std::optional<std::string_view> spelled = unescape(written_text(key));
      if (!spelled || *spelled != "op") continue;
    }
    od::raw_json_string value;
    if (field.value().get_raw_json_string().get(value)) throw BadField{"op: not a string"};
    std::optional<std::string_view> op = unescape(written_text(value));
    if (!op) bad_json(simdjson::STRING_ERROR);
    take(object.reset());
    return *op;
  }
  throw BadField{"no op"};
}

void read_message(od::document& doc, Unescaper& unescape, StreamMessage& message) {
  od::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCORRECT_TYPE) throw BadField{"not a JSON object"};
    bad_json(error);
  }
  std::string_view op = find_op(object, unescape);
  if (op == "mcm") {
    auto* change = std::get_if<MarketChangeMessage>(&message);
    market_change_message(object, change ? *change : message.emplace<MarketChangeMessage>());
  } else if (op == "status") {
    message = status_message(object);
  } else if (op == "connection") {
    message = connection_message(object);
  } else {
    message = unknown_message(op, object);
  }
  check_at_end(doc);
}

StreamParseError invalid_json(error_code error) {
  if (error == simdjson::DEPTH_ERROR) {
    return {"invalid JSON: nested deeper than " + std::to_string(StreamParser::kMaxDepth) +
            " levels"};
  }
  return {std::string("invalid JSON: ") + simdjson::error_message(error)};
}

}  // namespace

struct StreamParser::Impl {
  od::parser parser;
  Unescaper unescape;
  std::string buffer;  // a line the caller could not pad, followed by the padding

  void parse(std::string_view line, size_t readable, StreamMessage& message);
};

void StreamParser::Impl::parse(std::string_view line, size_t readable, StreamMessage& message) {
  od::document doc;
  if (auto error = parser.iterate(line.data(), line.size(), readable).get(doc)) {
    message = invalid_json(error);
    return;
  }
  try {
    read_message(doc, unescape, message);
  } catch (const BadJson& error) {
    message = invalid_json(error.error);
  } catch (const BadField& field_error) {
    // A line with a field of the wrong shape may also be malformed further on, and malformed
    // JSON is reported as such whatever else is wrong: the line is read again, for its grammar
    // alone.
    try {
      if (auto error = parser.iterate(line.data(), line.size(), readable).get(doc)) {
        bad_json(error);
      }
      check_document(doc);
      check_at_end(doc);
      message = StreamParseError{field_error.reason};
    } catch (const BadJson& error) {
      message = invalid_json(error.error);
    }
  }
}

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {
  // The capacity grows with the longest line seen.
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

namespace {

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void StreamParser::parse(std::string_view line, StreamMessage& message) {
  line = trim_line_end(line);
  if (line.empty()) {
    message = StreamParseError{"empty line"};
    return;
  }
  impl_->buffer.assign(line);
  impl_->buffer.append(kPadding, '\0');
  impl_->parse(std::string_view(impl_->buffer.data(), line.size()), impl_->buffer.size(), message);
}

void StreamParser::parse_padded(std::string_view line, StreamMessage& message) {
  // What follows a line in a reader's buffer is the text of the next lines, and the parser's walk
  // of a line that leaves arrays open reads on past the line's end as if that text belonged to it,
  // and then out of the buffer altogether. The line is therefore parsed from a copy followed by
  // zeros, as parse() does.
  parse(line, message);
}

}  // namespace orvanta::exchange
