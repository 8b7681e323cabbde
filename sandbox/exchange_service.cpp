#include "exchange_service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "util/json_limited.h"
#include "util/time.h"
#include "vendor_service.h"

namespace orvanta::sandbox {
namespace {

using nlohmann::json;

constexpr const char* kBettingPath = "/exchange/betting/json-rpc/v1";
constexpr const char* kAccountPath = "/exchange/account/json-rpc/v1";
constexpr const char* kDropPlaceAnswersPath = "/sandbox/exchange/drop_place_answers";
constexpr const char* kOrdersPath = "/sandbox/exchange/orders";
// The largest data weight one call may ask for; exactly 200 still passes, because the checks use a
// strict comparison.
constexpr int kMaxWeight = 200;
constexpr size_t kMaxInstructions = 200;
// Both the page size used when recordCount is absent or 0 and the cap on larger requests.
constexpr int kMaxRecords = 1000;
constexpr size_t kMaxRefLength = 32;

// An operation error: the exchange's errorCode and its reason.
struct ApiFault {
  // Sent unchanged as errorCode and also looked up in angx_tag() for the outer error message.
  std::string code;
  std::string details;
};

// A JSON-RPC failure without exception data.
struct RpcFault {
  // Becomes the JSON-RPC error code as it is, for example -32601 for a method the endpoint does
  // not serve.
  int code;
  std::string message;
};

// Gives the ANGX tag for an error code. An unlisted code gets the tag of UNEXPECTED_ERROR, so an
// ApiFault with a new code still yields a well-formed answer, but needs an entry here to get a tag
// of its own.
const char* angx_tag(const std::string& code) {
  static const std::map<std::string, const char*> tags = {
      {"TOO_MUCH_DATA", "ANGX-0001"},
      {"INVALID_INPUT_DATA", "ANGX-0002"},
      {"INVALID_SESSION_INFORMATION", "ANGX-0003"},
      {"NO_APP_KEY", "ANGX-0004"},
      {"NO_SESSION", "ANGX-0005"},
      {"UNEXPECTED_ERROR", "ANGX-0006"},
      {"INVALID_APP_KEY", "ANGX-0007"},
      {"TOO_MANY_REQUESTS", "ANGX-0008"},
      {"SERVICE_BUSY", "ANGX-0009"},
      {"TIMEOUT_ERROR", "ANGX-0010"},
      {"REQUEST_SIZE_EXCEEDS_LIMIT", "ANGX-0011"},
      {"ACCESS_DENIED", "ANGX-0012"}};
  auto found = tags.find(code);
  return found == tags.end() ? "ANGX-0006" : found->second;
}

// Numbers the faults across the whole process, starting at "sim-000001". The counter is atomic so
// that requests handled at the same time cannot receive the same number.
std::string next_request_uuid() {
  static std::atomic<unsigned> counter{0};
  char text[32];
  std::snprintf(text, sizeof text, "sim-%06u", ++counter);
  return text;
}

json rpc_error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Wraps an operation fault the way the endpoint's clients look for it: the exception name appears
// both as a value and as the key of the detail object, and differs between betting and account.
// The outer code is -32099 for every ApiFault; the real cause is in errorCode.
json api_error(const json& id, bool betting, const ApiFault& fault) {
  const char* exception = betting ? "APINGException" : "AccountAPINGException";
  json data = {{"exceptionname", exception},
               {exception,
                {{"errorCode", fault.code},
                 {"errorDetails", fault.details},
                 {"requestUUID", next_request_uuid()}}}};
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32099}, {"message", angx_tag(fault.code)}, {"data", data}}}};
}

// Because this never returns, callers can test a pointer, call it on failure and dereference the
// pointer on the next line. The fault is caught in answer_one().
[[noreturn]] void invalid(const std::string& details) {
  throw ApiFault{"INVALID_INPUT_DATA", details};
}

// "2024-05-01T14:30:00.000Z"
std::string iso_ms(UtcTime t) {
  // The UTC instant is relabelled as local time without any shift, so to_civil() yields the UTC
  // calendar fields that the trailing Z promises.
  const CivilTime c = to_civil(LocalTime(t.time_since_epoch()));
  char text[40];
  // Microseconds are cut, not rounded: 999999 becomes .999, which never carries into the next
  // second.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.microsecond / 1000);
  return text;
}

// Reads a date from a request as a UTC instant. Both a non-text value and an unparsable one end as
// INVALID_INPUT_DATA, with the field name passed in so the caller can see which bound was wrong.
UtcTime parse_time(const json& value, const std::string& field) {
  if (!value.is_string()) invalid(field + " must be a date text");
  try {
    ParsedIso parsed = parse_iso(value.get<std::string>());
    // Subtracting the offset turns local time into UTC: 15:30 at +01:00 becomes 14:30. A date
    // without an offset is taken as UTC already.
    return UtcTime(parsed.local.time_since_epoch() -
                   parsed.offset.value_or(std::chrono::seconds(0)));
  } catch (const IsoParseError&) {
    invalid(field + " is not an ISO 8601 date");
  }
}

// Treats a JSON null like a missing member, so optional parameters need one test only. The pointer
// refers into the object passed in and is valid only while that object lives unchanged.
const json* field(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A list of texts, or nullopt when absent.
std::optional<std::set<std::string>> text_set(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) invalid(std::string(key) + " must be a list");
  std::set<std::string> out;
  for (const json& item : *value) {
    if (!item.is_string()) invalid(std::string(key) + " must hold texts");
    out.insert(item.get<std::string>());
  }
  return out;
}

// An absent filter lets everything through, while an empty set matches nothing.
bool allowed(const std::optional<std::set<std::string>>& set, const std::string& value) {
  return !set || set->count(value) != 0;
}

// Keeps three states apart: absent means no filtering, while true and false each select the
// markets whose property equals that value.
std::optional<bool> flag(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) invalid(std::string(key) + " must be true or false");
  return value->get<bool>();
}

// Passing nullopt as the fallback makes the member required. A number with a fraction part, such
// as 3.0, is refused because nlohmann stores it as a float.
int integer(const json& object, const char* key, std::optional<int> fallback) {
  const json* value = field(object, key);
  if (value == nullptr) {
    if (!fallback) invalid(std::string(key) + " is required");
    return *fallback;
  }
  if (!value->is_number_integer()) invalid(std::string(key) + " must be an integer");
  return value->get<int>();
}

std::string text(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr || !value->is_string()) invalid(std::string(key) + " is required text");
  return value->get<std::string>();
}

// Takes the first entries in the ladder's own order without sorting, so the best prices come out
// only if the ladder already starts with them. A shorter ladder is returned whole.
json price_sizes(const std::vector<exchange::PriceSize>& ladder, size_t depth) {
  json out = json::array();
  for (size_t i = 0; i < ladder.size() && i < depth; ++i) {
    out.push_back({{"price", ladder[i].price}, {"size", ladder[i].size}});
  }
  return out;
}

// Only id 4339 is told apart; every other id is named as horse racing.
const char* event_type_name(const std::string& id) {
  return id == "4339" ? "Greyhound Racing" : "Horse Racing";
}

// ---- listMarketCatalogue ----

json list_market_catalogue(ExchangeScenario& scenario, const json& params) {
  const json* filter = field(params, "filter");
  if (filter == nullptr || !filter->is_object()) invalid("filter is required");
  const int max_results = integer(params, "maxResults", std::nullopt);
  if (max_results < 1 || max_results > 1000) invalid("maxResults must be 1..1000");
  std::set<std::string> projection;
  if (auto p = text_set(params, "marketProjection")) projection = *p;
  const auto has = [&](const char* part) { return projection.count(part) != 0; };

  const auto event_types = text_set(*filter, "eventTypeIds");
  const auto event_ids = text_set(*filter, "eventIds");
  const auto market_ids = text_set(*filter, "marketIds");
  const auto venues = text_set(*filter, "venues");
  const auto countries = text_set(*filter, "marketCountries");
  const auto types = text_set(*filter, "marketTypeCodes");
  const auto betting_types = text_set(*filter, "marketBettingTypes");
  const auto bsp_only = flag(*filter, "bspOnly");
  const auto turn_in_play = flag(*filter, "turnInPlayEnabled");
  const auto in_play_only = flag(*filter, "inPlayOnly");
  std::optional<UtcTime> from, to;
  if (const json* range = field(*filter, "marketStartTime")) {
    if (!range->is_object()) invalid("marketStartTime must be an object");
    if (const json* v = field(*range, "from")) from = parse_time(*v, "marketStartTime.from");
    if (const json* v = field(*range, "to")) to = parse_time(*v, "marketStartTime.to");
  }

  // The chosen list below holds pointers into this vector, so it must stay alive and unmodified
  // until the answer is built.
  const std::vector<SimMarket> all = scenario.markets();
  // Built from all markets before any filter is applied, closed ones included. A meeting's
  // openDate therefore stays the same whichever of its markets the request selects, and does not
  // move forward once the first race has closed.
  std::map<std::string, UtcTime> event_open;  // the first start of each meeting
  for (const SimMarket& m : all) {
    auto [at, inserted] = event_open.emplace(m.event_id, m.start);
    if (!inserted) at->second = std::min(at->second, m.start);
  }
  std::vector<const SimMarket*> chosen;
  for (const SimMarket& m : all) {
    if (m.status == "CLOSED") continue;  // the catalogue lists live markets only
    // Every market here counts as an ODDS market, so a marketBettingTypes list without ODDS
    // empties the result.
    if (!allowed(event_types, m.event_type_id) || !allowed(event_ids, m.event_id) ||
        !allowed(market_ids, m.market_id) || !allowed(venues, m.venue) ||
        !allowed(countries, m.country_code) || !allowed(types, m.market_type) ||
        !allowed(betting_types, "ODDS")) {
      continue;
    }
    if ((bsp_only && *bsp_only != m.bsp_market) ||
        (turn_in_play && *turn_in_play != m.turn_in_play_enabled) ||
        (in_play_only && *in_play_only != m.in_play)) {
      continue;
    }
    // Both bounds are inclusive: a market starting exactly at from or to is kept.
    if ((from && m.start < *from) || (to && m.start > *to)) continue;
    chosen.push_back(&m);
  }
  // Any other sort value, or none, gives earliest start first instead of an error.
  const bool last_first = params.value("sort", json()) == "LAST_TO_START";
  std::stable_sort(chosen.begin(), chosen.end(), [&](const SimMarket* a, const SimMarket* b) {
    if (a->start != b->start) return last_first ? a->start > b->start : a->start < b->start;
    // The market id settles equal start times in both directions, which makes the order repeatable
    // and so fixes which markets survive the cut to maxResults.
    return a->market_id < b->market_id;
  });
  if (chosen.size() > static_cast<size_t>(max_results)) chosen.resize(max_results);

  // Each of the two heavy projections costs 1 per market returned. With both, 100 markets weigh
  // 200 and pass, while 101 weigh 202 and fail. The weight uses the list after the cut, so a
  // smaller maxResults brings a refused request under the limit.
  const int weight = (has("MARKET_DESCRIPTION") ? 1 : 0) + (has("RUNNER_METADATA") ? 1 : 0);
  if (weight * static_cast<int>(chosen.size()) > kMaxWeight) {
    throw ApiFault{"TOO_MUCH_DATA", "the request's weight exceeds " + std::to_string(kMaxWeight)};
  }

  json out = json::array();
  for (const SimMarket* m : chosen) {
    json entry = {{"marketId", m->market_id},
                  {"marketName", m->market_name},
                  {"totalMatched", m->total_matched}};
    if (has("MARKET_START_TIME")) entry["marketStartTime"] = iso_ms(m->start);
    if (has("MARKET_DESCRIPTION")) {
      entry["description"] = {{"persistenceEnabled", true},
                              {"bspMarket", m->bsp_market},
                              {"marketTime", iso_ms(m->start)},
                              {"suspendTime", iso_ms(m->start)},
                              {"bettingType", "ODDS"},
                              {"turnInPlayEnabled", m->turn_in_play_enabled},
                              {"marketType", m->market_type},
                              {"regulator", "GIBRALTAR REGULATOR"},
                              {"marketBaseRate", m->market_base_rate},
                              {"discountAllowed", true},
                              {"wallet", "UK wallet"},
                              {"rules", ""},
                              {"rulesHasDate", true}};
    }
    if (has("EVENT_TYPE")) {
      entry["eventType"] = {{"id", m->event_type_id}, {"name", event_type_name(m->event_type_id)}};
    }
    if (has("EVENT")) {
      entry["event"] = {{"id", m->event_id},       {"name", m->event_name},
                        {"venue", m->venue},       {"countryCode", m->country_code},
                        {"timezone", m->timezone}, {"openDate", iso_ms(event_open[m->event_id])}};
    }
    // Racing markets belong to no competition, so COMPETITION adds nothing.
    if (has("RUNNER_DESCRIPTION") || has("RUNNER_METADATA")) {
      json runners = json::array();
      for (const SimRunner& r : m->runners) {
        json runner = {{"selectionId", r.selection_id},
                       {"runnerName", r.name},
                       {"handicap", 0.0},
                       {"sortPriority", r.sort_priority}};
        if (has("RUNNER_METADATA")) {
          runner["metadata"] = {{"runnerId", std::to_string(r.selection_id)},
                                {"CLOTH_NUMBER", std::to_string(r.sort_priority)},
                                {"FORM", nullptr}};
        }
        runners.push_back(std::move(runner));
      }
      entry["runners"] = std::move(runners);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- listMarketBook, listRunnerBook ----

struct PriceRequest {
  // With the defaults, which apply when no priceProjection is sent, a book carries neither offers
  // nor starting prices and weighs 2, so 100 markets fit in one call.
  bool best_offers = false;
  bool starting_prices = false;
  size_t depth = 3;
  int weight = 2;  // per market
};

// Turns priceProjection into what book_json() should include and what each market costs. EX_TRADED
// and SP_TRADED affect the weight only; the struct carries nothing about them to book_json().
PriceRequest price_request(const json& params) {
  PriceRequest out;
  const json* projection = field(params, "priceProjection");
  if (projection == nullptr) return out;
  if (!projection->is_object()) invalid("priceProjection must be an object");
  std::set<std::string> data;
  if (auto d = text_set(*projection, "priceData")) data = *d;
  const auto has = [&](const char* part) { return data.count(part) != 0; };
  if (const json* overrides = field(*projection, "exBestOffersOverrides")) {
    if (!overrides->is_object()) invalid("exBestOffersOverrides must be an object");
    const int depth = integer(*overrides, "bestPricesDepth", 3);
    if (depth < 1) invalid("bestPricesDepth must be positive");
    out.depth = static_cast<size_t>(depth);
  }
  const bool all = has("EX_ALL_OFFERS");
  const bool best = has("EX_BEST_OFFERS");
  const bool traded = has("EX_TRADED");
  out.best_offers = all || best;
  out.starting_prices = has("SP_AVAILABLE");
  // Asking for all offers overrides any bestPricesDepth sent, so this must come after the override
  // is read.
  if (all) out.depth = 1000;
  // No price data means the default weight of 2, whatever depth was given.
  if (data.empty()) return out;
  int weight = 0;
  // The two pairings have prices of their own, below the sum of their parts: all offers with
  // traded volume cost 32, not 34, and best offers with traded volume cost 20, not 22. All offers
  // win when both kinds are asked for.
  if (all && traded) {
    weight = 32;
  } else if (best && traded) {
    weight = 20;
  } else {
    weight = (all ? 17 : best ? 5 : 0) + (traded ? 17 : 0);
  }
  // Depth beyond 3 scales the cost in proportion, rounded up: best offers at depth 4 give 5 * 4 /
  // 3 = 6.67, so 7. This runs before the starting-price costs are added, because those do not
  // depend on depth.
  if (best && !all && out.depth > 3) {
    weight = static_cast<int>(std::ceil(weight * static_cast<double>(out.depth) / 3.0));
  }
  weight += (has("SP_AVAILABLE") ? 3 : 0) + (has("SP_TRADED") ? 7 : 0);
  // The floor covers a list holding only names that carry no cost, which would otherwise make the
  // market free.
  out.weight = std::max(weight, 2);
  return out;
}

// Builds one market's book. With only_runner set, the runners list shrinks to that selection, or
// to nothing if it is unknown, but the market-level counts still describe the whole field.
json book_json(const SimMarket& m, const PriceRequest& prices,
               const std::map<int64_t, SpTaken>& taken, std::optional<int64_t> only_runner) {
  json runners = json::array();
  for (const SimRunner& r : m.runners) {
    if (only_runner && r.selection_id != *only_runner) continue;
    json runner = {{"selectionId", r.selection_id},
                   {"handicap", 0.0},
                   {"status", r.status},
                   {"totalMatched", r.total_matched}};
    // Optional values are left out when unset, not sent as null or zero, so a client can tell
    // "none yet" from a real number.
    if (r.adjustment_factor) runner["adjustmentFactor"] = *r.adjustment_factor;
    if (r.removal_date) runner["removalDate"] = iso_ms(*r.removal_date);
    if (r.last_price_traded) runner["lastPriceTraded"] = *r.last_price_traded;
    if (prices.starting_prices) {
      json sp = {{"backStakeTaken", json::array()}, {"layLiabilityTaken", json::array()}};
      if (r.sp_near) sp["nearPrice"] = *r.sp_near;
      if (r.sp_far) sp["farPrice"] = *r.sp_far;
      // A runner without an entry here keeps its two empty lists, so the sp object has the same
      // shape for every runner.
      if (auto t = taken.find(r.selection_id); t != taken.end()) {
        // Starting-price stakes have no price of their own, so back stakes are shown at 1.01 and
        // lay liability at 1000, the same prices list_current_orders() reports for such orders.
        if (t->second.back_stake > 0) {
          sp["backStakeTaken"].push_back({{"price", 1.01}, {"size", t->second.back_stake}});
        }
        if (t->second.lay_liability > 0) {
          sp["layLiabilityTaken"].push_back({{"price", 1000.0}, {"size", t->second.lay_liability}});
        }
      }
      // Until the market is reconciled actualSP is absent, which is different from the text given
      // to a runner without a starting price afterwards.
      if (m.bsp_reconciled) {
        // The exchange writes NaN for a runner that took no part.
        if (r.bsp) {
          sp["actualSP"] = *r.bsp;
        } else {
          // This has to be text: nlohmann writes a floating-point NaN as null.
          sp["actualSP"] = "NaN";
        }
      }
      runner["sp"] = std::move(sp);
    }
    if (prices.best_offers) {
      // tradedVolume is sent as an empty list even when EX_TRADED was asked for, which keeps the
      // ex object's shape constant.
      runner["ex"] = {{"availableToBack", price_sizes(r.back, prices.depth)},
                      {"availableToLay", price_sizes(r.lay, prices.depth)},
                      {"tradedVolume", json::array()}};
    }
    runners.push_back(std::move(runner));
  }
  return {{"marketId", m.market_id},
          {"isMarketDataDelayed", false},
          {"status", m.status},
          {"betDelay", m.bet_delay},
          {"bspReconciled", m.bsp_reconciled},
          {"complete", m.complete},
          {"inplay", m.in_play},
          {"numberOfWinners", m.number_of_winners},
          {"numberOfRunners", static_cast<int>(m.runners.size())},
          {"numberOfActiveRunners", m.number_of_active_runners},
          {"totalMatched", m.total_matched},
          {"crossMatching", false},
          {"runnersVoidable", false},
          {"version", m.version},
          {"runners", std::move(runners)}};
}

// Weight times markets must stay within the limit: at weight 17, 11 markets make 187 and pass, 12
// make 204 and are refused. It runs before the books are built, so a refused call does no such
// work.
void check_weight(int weight, size_t markets) {
  if (static_cast<long>(weight) * static_cast<long>(markets) > kMaxWeight) {
    throw ApiFault{"TOO_MUCH_DATA", "the request's weight exceeds " + std::to_string(kMaxWeight)};
  }
}

json list_market_book(ExchangeScenario& scenario, const json& params) {
  // This call also proves that each id is text, which the get<std::string>() calls below depend
  // on.
  const auto ids = text_set(params, "marketIds");
  if (!ids) invalid("marketIds is required");
  std::vector<std::string> ordered;
  // The request's array is read again because the set above has lost its order. Repeated ids are
  // dropped, so asking for a market twice neither costs double weight nor lists it twice in the
  // ids passed on.
  for (const json& id : params.at("marketIds")) {
    if (std::find(ordered.begin(), ordered.end(), id.get<std::string>()) == ordered.end()) {
      ordered.push_back(id.get<std::string>());
    }
  }
  const PriceRequest prices = price_request(params);
  check_weight(prices.weight, ordered.size());
  json out = json::array();
  for (const SimMarket& m : scenario.markets(ordered)) {
    out.push_back(book_json(m, prices, scenario.sp_taken(m.market_id), std::nullopt));
  }
  return out;
}

// Returns the book of one market narrowed to one selection, in a list. An unknown market gives an
// empty list, not a fault.
json list_runner_book(ExchangeScenario& scenario, const json& params) {
  const std::string market_id = text(params, "marketId");
  const json* selection = field(params, "selectionId");
  if (selection == nullptr || !selection->is_number_integer()) {
    invalid("selectionId is required");
  }
  const PriceRequest prices = price_request(params);
  // Only one market is weighed, but the check still matters: best offers at depth 200 weigh ceil(5
  // * 200 / 3) = 334 and are refused.
  check_weight(prices.weight, 1);
  json out = json::array();
  if (auto m = scenario.market(market_id)) {
    out.push_back(book_json(*m, prices, scenario.sp_taken(market_id), selection->get<int64_t>()));
  }
  return out;
}

// ---- orders ----

json place_orders(ExchangeScenario& scenario, const json& params) {
  const std::string market_id = text(params, "marketId");
  const json* instructions = field(params, "instructions");
  if (instructions == nullptr || !instructions->is_array() || instructions->empty()) {
    invalid("instructions are required");
  }
  if (instructions->size() > kMaxInstructions) {
    invalid("at most " + std::to_string(kMaxInstructions) + " instructions per call");
  }
  std::vector<OrderInstruction> orders;
  for (const json& in : *instructions) {
    if (!in.is_object()) invalid("an instruction must be an object");
    OrderInstruction order;
    // Type and side only have to be text at this point; their values are handed on to
    // scenario.place() unchecked.
    order.order_type = text(in, "orderType");
    order.side = text(in, "side");
    const json* selection = field(in, "selectionId");
    if (selection == nullptr || !selection->is_number_integer()) {
      invalid("selectionId is required");
    }
    order.selection_id = selection->get<int64_t>();
    if (const json* ref = field(in, "customerOrderRef")) {
      if (!ref->is_string()) invalid("customerOrderRef must be text");
      order.customer_order_ref = ref->get<std::string>();
    }
    // A missing marketOnCloseOrder or liability is not refused here. The instruction then goes on
    // with liability as OrderInstruction initialises it.
    if (const json* moc = field(in, "marketOnCloseOrder")) {
      if (!moc->is_object()) invalid("marketOnCloseOrder must be an object");
      if (const json* liability = field(*moc, "liability")) {
        if (!liability->is_number()) invalid("liability must be a number");
        order.liability = liability->get<double>();
      }
    }
    orders.push_back(std::move(order));
  }
  std::optional<std::string> customer_ref;
  if (const json* ref = field(params, "customerRef")) {
    if (!ref->is_string()) invalid("customerRef must be text");
    if (ref->get<std::string>().size() > kMaxRefLength) {
      invalid("customerRef must be at most " + std::to_string(kMaxRefLength) + " characters");
    }
    customer_ref = ref->get<std::string>();
  }
  // The only call in these operations that places bets. Anything that throws after it would report
  // a fault for orders that were already handed over.
  const PlacementOutcome outcome = scenario.place(market_id, orders, customer_ref);
  json reports = json::array();
  for (size_t i = 0; i < outcome.instructions.size(); ++i) {
    const InstructionOutcome& o = outcome.instructions[i];
    // The request's instruction is echoed by position, which relies on the outcomes being in
    // request order and no more numerous than the instructions.
    json report = {{"status", o.status}, {"instruction", (*instructions)[i]}};
    if (o.error) report["errorCode"] = *o.error;
    if (o.status == "SUCCESS") {
      report["betId"] = o.bet_id;
      if (o.placed) report["placedDate"] = iso_ms(*o.placed);
      // Nothing is reported as matched at placement. The matched price and size show up later
      // through list_current_orders().
      report["averagePriceMatched"] = 0.0;
      report["sizeMatched"] = 0.0;
    }
    reports.push_back(std::move(report));
  }
  json out = {{"status", outcome.status},
              {"marketId", market_id},
              {"instructionReports", std::move(reports)}};
  if (outcome.error) out["errorCode"] = *outcome.error;
  if (const json* ref = field(params, "customerRef")) out["customerRef"] = *ref;
  return out;
}

json list_current_orders(ExchangeScenario& scenario, const json& params) {
  const auto bet_ids = text_set(params, "betIds");
  const auto market_ids = text_set(params, "marketIds");
  const auto order_refs = text_set(params, "customerOrderRefs");
  std::string projection = "ALL";
  if (const json* value = field(params, "orderProjection")) {
    if (!value->is_string()) invalid("orderProjection must be text");
    projection = value->get<std::string>();
    if (projection != "ALL" && projection != "EXECUTABLE" && projection != "EXECUTION_COMPLETE") {
      invalid("orderProjection is not one of the order projections");
    }
  }
  const int from_record = integer(params, "fromRecord", 0);
  int record_count = integer(params, "recordCount", kMaxRecords);
  if (from_record < 0 || record_count < 0)
    invalid("fromRecord and recordCount must not be negative");
  // Zero means "as many as allowed", not "none", so it is replaced before the page is cut.
  if (record_count == 0 || record_count > kMaxRecords) record_count = kMaxRecords;

  std::vector<CurrentOrder> chosen;
  for (CurrentOrder& o : scenario.current_orders()) {
    // An order without a customerOrderRef is compared as empty text, so a list of real references
    // leaves it out.
    if (!allowed(bet_ids, o.bet_id) || !allowed(market_ids, o.market_id) ||
        !allowed(order_refs, o.customer_order_ref.value_or("")) ||
        (projection != "ALL" && projection != o.status)) {
      continue;
    }
    chosen.push_back(std::move(o));
  }
  json current = json::array();
  // Clamping the start keeps a fromRecord past the end from indexing outside the list; it gives an
  // empty page. With 1500 orders, fromRecord 0 returns 1000 and sets moreAvailable, and fromRecord
  // 1000 returns the last 500 and clears it.
  const size_t first = std::min(chosen.size(), static_cast<size_t>(from_record));
  const size_t last = std::min(chosen.size(), first + static_cast<size_t>(record_count));
  for (size_t i = first; i < last; ++i) {
    const CurrentOrder& o = chosen[i];
    // For a lay order the amount is a liability, not a stake, so it appears only as bspLiability
    // and size is 0. A back order shows the amount in both places.
    const bool lay = o.side == "LAY";
    json entry = {{"betId", o.bet_id},
                  {"marketId", o.market_id},
                  {"selectionId", o.selection_id},
                  {"handicap", 0.0},
                  {"priceSize", {{"price", lay ? 1000.0 : 1.01}, {"size", lay ? 0.0 : o.amount}}},
                  {"bspLiability", o.amount},
                  {"side", o.side},
                  {"status", o.status},
                  {"persistenceType", "LAPSE"},
                  {"orderType", "MARKET_ON_CLOSE"},
                  {"placedDate", iso_ms(o.placed)},
                  {"averagePriceMatched", o.price_matched.value_or(0.0)},
                  {"sizeMatched", o.size_matched},
                  {"sizeRemaining", 0.0},
                  {"sizeLapsed", 0.0},
                  {"sizeCancelled", 0.0},
                  {"sizeVoided", 0.0}};
    if (o.matched) entry["matchedDate"] = iso_ms(*o.matched);
    if (o.customer_order_ref) entry["customerOrderRef"] = *o.customer_order_ref;
    current.push_back(std::move(entry));
  }
  return {{"currentOrders", std::move(current)}, {"moreAvailable", last < chosen.size()}};
}

// Lists settled bets of one required betStatus, oldest settlement first, one page at a time.
// Filters and paging follow the same rules as list_current_orders().
json list_cleared_orders(ExchangeScenario& scenario, const json& params) {
  const std::string status = text(params, "betStatus");
  static const std::set<std::string> kStatuses = {"SETTLED", "VOIDED", "LAPSED", "CANCELLED"};
  if (kStatuses.count(status) == 0) invalid("betStatus is not one of the bet statuses");
  const auto bet_ids = text_set(params, "betIds");
  const auto market_ids = text_set(params, "marketIds");
  const auto event_ids = text_set(params, "eventIds");
  const auto event_types = text_set(params, "eventTypeIds");
  const auto order_refs = text_set(params, "customerOrderRefs");
  // Compared as raw JSON below, so a side that fits no order gives an empty list instead of a
  // fault.
  const json* side = field(params, "side");
  std::optional<UtcTime> from, to;
  if (const json* range = field(params, "settledDateRange")) {
    if (!range->is_object()) invalid("settledDateRange must be an object");
    if (const json* v = field(*range, "from")) from = parse_time(*v, "settledDateRange.from");
    if (const json* v = field(*range, "to")) to = parse_time(*v, "settledDateRange.to");
  }
  const int from_record = integer(params, "fromRecord", 0);
  int record_count = integer(params, "recordCount", kMaxRecords);
  if (from_record < 0 || record_count < 0)
    invalid("fromRecord and recordCount must not be negative");
  if (record_count == 0 || record_count > kMaxRecords) record_count = kMaxRecords;

  // The chosen pointers refer into this vector, so it must be sorted before they are taken and
  // left alone afterwards.
  std::vector<ClearedOrder> orders = scenario.cleared_orders();
  std::stable_sort(orders.begin(), orders.end(), [](const ClearedOrder& a, const ClearedOrder& b) {
    // The bet id breaks ties between bets settled at the same moment. Without a fixed order,
    // successive pages could repeat a bet or skip one.
    return a.settled != b.settled ? a.settled < b.settled : a.bet_id < b.bet_id;
  });
  std::vector<const ClearedOrder*> chosen;
  for (const ClearedOrder& o : orders) {
    if (o.bet_status != status || !allowed(bet_ids, o.bet_id) ||
        !allowed(market_ids, o.market_id) || !allowed(event_ids, o.event_id) ||
        !allowed(event_types, o.event_type_id) || (side && *side != o.side) ||
        !allowed(order_refs, o.customer_order_ref.value_or("")) || (from && o.settled < *from) ||
        (to && o.settled > *to)) {
      continue;
    }
    chosen.push_back(&o);
  }
  json cleared = json::array();
  const size_t first = std::min(chosen.size(), static_cast<size_t>(from_record));
  const size_t last = std::min(chosen.size(), first + static_cast<size_t>(record_count));
  for (size_t i = first; i < last; ++i) {
    const ClearedOrder& o = *chosen[i];
    json entry = {{"eventTypeId", o.event_type_id},
                  {"eventId", o.event_id},
                  {"marketId", o.market_id},
                  {"selectionId", o.selection_id},
                  {"handicap", 0.0},
                  {"betId", o.bet_id},
                  {"placedDate", iso_ms(o.placed)},
                  {"persistenceType", "LAPSE"},
                  {"orderType", "MARKET_ON_CLOSE"},
                  {"side", o.side},
                  {"priceRequested", o.price_requested},
                  {"settledDate", iso_ms(o.settled)},
                  {"betCount", 1},
                  {"priceReduced", false},
                  {"sizeSettled", o.size_settled},
                  {"profit", o.profit}};
    if (o.outcome) entry["betOutcome"] = *o.outcome;
    if (o.matched) entry["lastMatchedDate"] = iso_ms(*o.matched);
    if (o.price_matched) entry["priceMatched"] = *o.price_matched;
    if (o.customer_order_ref) entry["customerOrderRef"] = *o.customer_order_ref;
    cleared.push_back(std::move(entry));
  }
  return {{"clearedOrders", std::move(cleared)}, {"moreAvailable", last < chosen.size()}};
}

// ---- account ----

json account_funds(ExchangeScenario& scenario) {
  const AccountFunds funds = scenario.funds();
  return {{"availableToBetBalance", funds.available_to_bet},
          {"exposure", funds.exposure},
          {"retainedCommission", 0.0},
          {"exposureLimit", -10000.0},
          {"discountRate", 0.0},
          {"pointsBalance", 0},
          {"wallet", "UK"}};
}

}  // namespace

ExchangeService::ExchangeService(ExchangeScenario& scenario, Sessions& sessions,
                                 ExchangeServiceOptions options)
    : scenario_(scenario), sessions_(sessions), options_(options) {
  auto route = [this](bool betting) {
    return [this, betting](const httplib::Request& req, httplib::Response& res) {
      if (away_) {
        // Gone: the connection closes without an answer.
        res.set_content_provider(1, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      Answer out = respond(betting, req.get_header_value("X-Application"),
                           req.get_header_value("X-Authentication"), req.body);
      if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
      if (out.drop) {
        // The status line and headers go out, then the connection closes before the body: the
        // client is left with a broken answer, as when a connection fails mid-answer.
        std::cerr << "exchange: dropping the answer of an accepted placeOrders" << std::endl;
        res.set_content_provider(out.body.size(), "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.set_content(out.body, "application/json");
    };
  };
  server_.Post(kBettingPath, route(true));
  server_.Post(kAccountPath, route(false));
  server_.Post(kDropPlaceAnswersPath, [this](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const json* count = body.is_object() ? field(body, "count") : nullptr;
    if (count == nullptr || !count->is_number_integer() || count->get<int64_t>() < 0 ||
        count->get<int64_t>() > 1000) {
      res.status = 400;
      res.set_content(json{{"error", "count must be an integer from 0 to 1000"}}.dump(),
                      "application/json");
      return;
    }
    drop_place_answers(count->get<int>());
    res.set_content(json{{"drop_place_answers", count->get<int>()}}.dump(), "application/json");
  });
  add_fault_routes();
  server_.Get(kOrdersPath, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(all_orders().dump(), "application/json");
  });
}

json ExchangeService::all_orders() {
  json current = list_current_orders(scenario_, json::object())["currentOrders"];
  json cleared = json::array();
  for (const char* status : {"SETTLED", "VOIDED", "LAPSED", "CANCELLED"}) {
    json listed = list_cleared_orders(scenario_, json{{"betStatus", status}});
    for (json& order : listed["clearedOrders"]) {
      order["betStatus"] = status;
      cleared.push_back(std::move(order));
    }
  }
  return {{"currentOrders", std::move(current)}, {"clearedOrders", std::move(cleared)}};
}

void AnswerDelays::set(int count, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  count_ = count;
  delay_ = delay;
}

std::chrono::milliseconds AnswerDelays::take() {
  std::lock_guard lock(mutex_);
  if (count_ <= 0) return {};
  --count_;
  return delay_;
}

namespace {

void bad_request(httplib::Response& res, const std::string& reason) {
  res.status = 400;
  res.set_content(json{{"error", reason}}.dump(), "application/json");
}

// `seconds` of a fault route's body as a duration, when it is a number from 0 to `most`.
std::optional<std::chrono::milliseconds> seconds_field(const json& body, double most) {
  const json* seconds = body.is_object() ? field(body, "seconds") : nullptr;
  if (seconds == nullptr || !seconds->is_number()) return std::nullopt;
  const double value = seconds->get<double>();
  if (!(value >= 0 && value <= most)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(value * 1000)));
}

std::optional<int> count_field(const json& body) {
  const json* count = body.is_object() ? field(body, "count") : nullptr;
  if (count == nullptr || !count->is_number_integer() || count->get<int64_t>() < 0 ||
      count->get<int64_t>() > 1000) {
    return std::nullopt;
  }
  return count->get<int>();
}

}  // namespace

void ExchangeService::add_fault_routes() {
  auto delay_route = [](AnswerDelays& delays, const char* key) {
    return [&delays, key](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      const std::optional<int> count = count_field(body);
      const auto delay = seconds_field(body, 600);
      if (!count) return bad_request(res, "count must be an integer from 0 to 1000");
      if (!delay) return bad_request(res, "seconds must be a number from 0 to 600");
      delays.set(*count, *delay);
      res.set_content(json{{key, *count}}.dump(), "application/json");
    };
  };
  server_.Post("/sandbox/exchange/delay_place_answers",
               delay_route(place_delays_, "delay_place_answers"));
  server_.Post("/sandbox/exchange/slow_current_orders",
               delay_route(current_orders_delays_, "slow_current_orders"));
  server_.Post("/sandbox/exchange/expire_sessions",
               [this](const httplib::Request&, httplib::Response& res) {
                 const size_t expired = sessions_.expire_all();
                 std::cerr << "exchange: " << expired << " session(s) expired" << std::endl;
                 res.set_content(json{{"expired", expired}}.dump(), "application/json");
               });
  server_.Post("/sandbox/exchange/away", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const auto away = seconds_field(body, 3600);
    if (!away) return bad_request(res, "seconds must be a number from 0 to 3600");
    const json* forget = field(body, "forget_sessions");
    if (forget != nullptr && !forget->is_boolean()) {
      return bad_request(res, "forget_sessions must be true or false");
    }
    if (!go_away_) {
      res.status = 501;
      res.set_content(json{{"error", "this exchange cannot go away"}}.dump(), "application/json");
      return;
    }
    if (!go_away_(*away, forget != nullptr && forget->get<bool>())) {
      res.status = 409;
      res.set_content(json{{"error", "the exchange is away already"}}.dump(), "application/json");
      return;
    }
    res.set_content(json{{"away", body.at("seconds")}}.dump(), "application/json");
  });
}

// Replaces the pending number instead of adding to it, so 0 cancels drops that were not used yet.
void ExchangeService::drop_place_answers(int count) { drops_ = count; }

// Claims one pending drop, returning false when none is left. A failed exchange reloads pending,
// so the loop tries again with the current number. If two requests race for a count of 1, one gets
// it and the other sees 0, and the count never goes below zero.
bool ExchangeService::take_drop() {
  int pending = drops_.load();
  while (pending > 0 && !drops_.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}

// The handlers capture this, so the server must have stopped and joined before the members go
// away. After an explicit stop() this stops the server a second time.
ExchangeService::~ExchangeService() { stop(); }

// Gives the same answer as the HTTP route without going through it. The drop flag is ignored here,
// so the body comes back whole, though an accepted placeOrders still uses up a pending drop.
std::string ExchangeService::answer(bool betting, const std::string& app_key,
                                    const std::string& session, const std::string& body) {
  return respond(betting, app_key, session, body).body;
}

ExchangeService::Answer ExchangeService::respond(bool betting, const std::string& app_key,
                                                 const std::string& session,
                                                 const std::string& body) {
  json request = parse_json_limited_or_discarded(body);
  if (request.is_discarded()) return {rpc_error(nullptr, -32700, "DSC-0008").dump()};
  Answer out;
  if (request.is_array()) {
    if (request.empty()) return {rpc_error(nullptr, -32600, "DSC-0009").dump()};
    json answers = json::array();
    for (const json& call : request) {
      answers.push_back(answer_one(betting, app_key, session, call, out));
    }
    out.body = answers.dump();
    return out;
  }
  out.body = answer_one(betting, app_key, session, request, out).dump();
  return out;
}

json ExchangeService::answer_one(bool betting, const std::string& app_key,
                                 const std::string& session, const json& request, Answer& out) {
  if (!request.is_object()) return rpc_error(nullptr, -32600, "DSC-0009");
  const json id = request.contains("id") ? request["id"] : json();
  try {
    if (app_key.empty()) throw ApiFault{"NO_APP_KEY", "the X-Application header is missing"};
    if (!sessions_.valid_app_key(app_key)) {
      throw ApiFault{"INVALID_APP_KEY", "the application key is not known"};
    }
    if (session.empty()) throw ApiFault{"NO_SESSION", "the X-Authentication header is missing"};
    if (!sessions_.valid(session)) {
      throw ApiFault{"INVALID_SESSION_INFORMATION", "the session is not open"};
    }
    const json* method = field(request, "method");
    const std::string prefix = betting ? "SportsAPING/v1.0/" : "AccountAPING/v1.0/";
    if (method == nullptr || !method->is_string() ||
        method->get<std::string>().rfind(prefix, 0) != 0) {
      throw RpcFault{-32601, "DSC-0021"};
    }
    const std::string op = method->get<std::string>().substr(prefix.size());
    json params = request.contains("params") ? request["params"] : json::object();
    if (params.is_null()) params = json::object();
    if (!params.is_object()) throw RpcFault{-32602, "DSC-0018"};

    json result;
    if (betting && op == "listMarketCatalogue") {
      result = list_market_catalogue(scenario_, params);
    } else if (betting && op == "listMarketBook") {
      result = list_market_book(scenario_, params);
    } else if (betting && op == "listRunnerBook") {
      result = list_runner_book(scenario_, params);
    } else if (betting && op == "placeOrders") {
      result = place_orders(scenario_, params);
      if (result.value("status", "") == "SUCCESS") {
        if (take_drop()) out.drop = true;
        out.delay += place_delays_.take();
      }
    } else if (betting && op == "listCurrentOrders") {
      result = list_current_orders(scenario_, params);
      out.delay += current_orders_delays_.take();
    } else if (betting && op == "listClearedOrders") {
      result = list_cleared_orders(scenario_, params);
    } else if (!betting && op == "getAccountFunds") {
      result = account_funds(scenario_);
    } else if (!betting && op == "getVendorClientId") {
      result = scenario_.vendor_client_id();
    } else {
      throw RpcFault{-32601, "DSC-0021"};
    }
    return {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
  } catch (const ApiFault& fault) {
    return api_error(id, betting, fault);
  } catch (const RpcFault& fault) {
    return rpc_error(id, fault.code, fault.message);
  } catch (const json::exception&) {
    return api_error(id, betting, ApiFault{"INVALID_INPUT_DATA", "a parameter has the wrong type"});
  }
}

void ExchangeService::start() {
  // Started again after going away: the same port.
  server_.listen_in_background(server_.port() > 0 ? server_.port() : options_.port);
}

void ExchangeService::stop() { server_.stop_and_join(); }

std::string ExchangeService::origin() const { return server_.origin(); }

// Built on each call from the server's current origin, not stored at construction.
std::string ExchangeService::betting_url() const { return origin() + kBettingPath; }
std::string ExchangeService::account_url() const { return origin() + kAccountPath; }

}  // namespace orvanta::sandbox
