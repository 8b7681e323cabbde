/*
 * Turns market requests into JSON-RPC params and the results of those calls into structs. On the
 * way out, each to_json builds an object through the write helpers, which leave unset options out
 * and write a few keys unconditionally. On the way in, a parse function starts at the path
 * "result", and the read overloads descend through lists and nested objects, extending the path so
 * that an error names the exact field. Keys that no reader asks for are ignored. The functions
 * share no state.
 */
#include "exchange/api/market_types.h"

#include "exchange/api/json_fields.h"

// Readers of the structs live in this namespace (internal linkage) so that the list and optional
// readers of json_fields.h find them.
namespace orvanta::exchange {

using nlohmann::json;
using namespace fields;

namespace {

json write(const MarketFilter& f) {
  json out = json::object();
  put(out, "textQuery", f.textQuery);
  put(out, "eventTypeIds", f.eventTypeIds);
  put(out, "eventIds", f.eventIds);
  put(out, "competitionIds", f.competitionIds);
  put(out, "marketIds", f.marketIds);
  put(out, "venues", f.venues);
  put(out, "bspOnly", f.bspOnly);
  put(out, "turnInPlayEnabled", f.turnInPlayEnabled);
  put(out, "inPlayOnly", f.inPlayOnly);
  put(out, "marketBettingTypes", f.marketBettingTypes);
  put(out, "marketCountries", f.marketCountries);
  put(out, "marketTypeCodes", f.marketTypeCodes);
  // A range is an object of its own, so it goes through its to_json, and just when it is set. With
  // no field set the whole filter is {}.
  if (f.marketStartTime) out["marketStartTime"] = to_json(*f.marketStartTime);
  put(out, "withOrders", f.withOrders);
  put(out, "raceTypes", f.raceTypes);
  return out;
}

json write(const PriceProjection& p) {
  json out = json::object();
  // Written even when the list is empty, unlike the fields below: an empty projection goes out as
  // {"priceData":[]}.
  out["priceData"] = write_value(p.priceData);
  // The nested object is added when the overrides are set, so an absent key means they were not
  // given.
  if (p.exBestOffersOverrides) {
    json overrides = json::object();
    put(overrides, "bestPricesDepth", p.exBestOffersOverrides->bestPricesDepth);
    put(overrides, "rollupModel", p.exBestOffersOverrides->rollupModel);
    put(overrides, "rollupLimit", p.exBestOffersOverrides->rollupLimit);
    out["exBestOffersOverrides"] = std::move(overrides);
  }
  put(out, "virtualise", p.virtualise);
  put(out, "rolloverStakes", p.rolloverStakes);
  return out;
}

// Adds to an object the caller has already started, rather than returning a new one. Both book
// requests are passed here as their BookProjection part, so an option added here reaches both.
void write(json& out, const BookProjection& b) {
  if (b.priceProjection) out["priceProjection"] = write(*b.priceProjection);
  put(out, "orderProjection", b.orderProjection);
  put(out, "matchProjection", b.matchProjection);
  put(out, "includeOverallPosition", b.includeOverallPosition);
  put(out, "partitionMatchedByStrategyRef", b.partitionMatchedByStrategyRef);
  put(out, "customerStrategyRefs", b.customerStrategyRefs);
  put(out, "currencyCode", b.currencyCode);
  put(out, "locale", b.locale);
  put(out, "matchedSince", b.matchedSince);
  put(out, "betIds", b.betIds);
}

}  // namespace

static void read(const json& v, const std::string& path, MarketDescription& out) {
  optional(v, path, "marketType", out.marketType);
  optional(v, path, "bspMarket", out.bspMarket);
  optional(v, path, "turnInPlayEnabled", out.turnInPlayEnabled);
  optional(v, path, "bettingType", out.bettingType);
  optional(v, path, "marketBaseRate", out.marketBaseRate);
}

static void read(const json& v, const std::string& path, Event& out) {
  optional(v, path, "id", out.id);
  optional(v, path, "name", out.name);
  optional(v, path, "venue", out.venue);
  optional(v, path, "countryCode", out.countryCode);
  optional(v, path, "timezone", out.timezone);
  optional(v, path, "openDate", out.openDate);
}

static void read(const json& v, const std::string& path, EventType& out) {
  optional(v, path, "id", out.id);
  optional(v, path, "name", out.name);
}

static void read(const json& v, const std::string& path, RunnerCatalog& out) {
  // Required, because a runner without its id could not be matched to anything. If it is missing,
  // the error names a path such as result[0].runners[0].selectionId.
  required(v, path, "selectionId", out.selectionId);
  optional(v, path, "runnerName", out.runnerName);
  optional(v, path, "handicap", out.handicap);
  optional(v, path, "sortPriority", out.sortPriority);
  // Emptied first, so an object that is read into again does not keep entries from before when the
  // answer has no metadata.
  out.metadata.clear();
  if (const json* metadata = member(v, path, "metadata")) {
    // Handled apart from the other fields because its keys are not fixed. A null value, such as
    // "FORM":null, keeps its key with an empty optional.
    read(*metadata, child(path, "metadata"), out.metadata);
  }
}

static void read(const json& v, const std::string& path, MarketCatalogue& out) {
  required(v, path, "marketId", out.marketId);
  optional(v, path, "marketName", out.marketName);
  optional(v, path, "marketStartTime", out.marketStartTime);
  // For nested structs the optional reader calls the matching read overload above, with the path
  // extended by the key.
  optional(v, path, "description", out.description);
  optional(v, path, "event", out.event);
  optional(v, path, "eventType", out.eventType);
  list(v, path, "runners", out.runners);
}

static void read(const json& v, const std::string& path, PriceSize& out) {
  // Both halves are required: a price without a size, or the reverse, fails the parse instead of
  // passing as a zero.
  required(v, path, "price", out.price);
  required(v, path, "size", out.size);
}

static void read(const json& v, const std::string& path, StartingPrices& out) {
  optional(v, path, "nearPrice", out.nearPrice);
  optional(v, path, "farPrice", out.farPrice);
  list(v, path, "backStakeTaken", out.backStakeTaken);
  list(v, path, "layLiabilityTaken", out.layLiabilityTaken);
  // May hold NaN or an infinity, so test it with std::isfinite before calculating with it.
  optional(v, path, "actualSP", out.actualSP);
}

static void read(const json& v, const std::string& path, ExchangePrices& out) {
  list(v, path, "availableToBack", out.availableToBack);
  list(v, path, "availableToLay", out.availableToLay);
  list(v, path, "tradedVolume", out.tradedVolume);
}

static void read(const json& v, const std::string& path, Runner& out) {
  required(v, path, "selectionId", out.selectionId);
  optional(v, path, "handicap", out.handicap);
  optional(v, path, "status", out.status);
  optional(v, path, "adjustmentFactor", out.adjustmentFactor);
  optional(v, path, "removalDate", out.removalDate);
  optional(v, path, "lastPriceTraded", out.lastPriceTraded);
  optional(v, path, "totalMatched", out.totalMatched);
  // Both are left empty when the answer lacks them, as for a removed runner; check them before
  // use.
  optional(v, path, "sp", out.sp);
  optional(v, path, "ex", out.ex);
}

static void read(const json& v, const std::string& path, MarketBook& out) {
  required(v, path, "marketId", out.marketId);
  optional(v, path, "status", out.status);
  optional(v, path, "betDelay", out.betDelay);
  optional(v, path, "bspReconciled", out.bspReconciled);
  optional(v, path, "complete", out.complete);
  optional(v, path, "inplay", out.inplay);
  optional(v, path, "numberOfWinners", out.numberOfWinners);
  optional(v, path, "numberOfRunners", out.numberOfRunners);
  optional(v, path, "numberOfActiveRunners", out.numberOfActiveRunners);
  optional(v, path, "totalMatched", out.totalMatched);
  // Can exceed 32 bits, for example 4400001234, so the field needs a 64-bit type.
  optional(v, path, "version", out.version);
  optional(v, path, "crossMatching", out.crossMatching);
  optional(v, path, "runnersVoidable", out.runnersVoidable);
  list(v, path, "runners", out.runners);
}

json to_json(const TimeRange& range) {
  json out = json::object();
  put(out, "from", range.from);
  put(out, "to", range.to);
  return out;
}

json to_json(const ListMarketCatalogueRequest& request) {
  json out = json::object();
  // Written even when no filter field is set, as an empty object. maxResults below is likewise
  // written whatever its value.
  out["filter"] = write(request.filter);
  put(out, "marketProjection", request.marketProjection);
  put(out, "sort", request.sort);
  out["maxResults"] = request.maxResults;
  put(out, "locale", request.locale);
  return out;
}

json to_json(const ListMarketBookRequest& request) {
  json out = json::object();
  // Not skipped when empty: a request without ids sends [].
  out["marketIds"] = write_value(request.marketIds);
  write(out, request);
  return out;
}

json to_json(const ListRunnerBookRequest& request) {
  json out = json::object();
  out["marketId"] = request.marketId;
  out["selectionId"] = request.selectionId;
  // Left out when unset, so the params then identify the runner by market and selection alone.
  put(out, "handicap", request.handicap);
  write(out, request);
  return out;
}

std::vector<MarketCatalogue> parse_market_catalogues(const json& result) {
  std::vector<MarketCatalogue> out;
  // The first path element is fixed here; a marketId sent as the number 12 is then reported as
  // "result[0].marketId: expected a text".
  read(result, "result", out);
  return out;
}

std::vector<MarketBook> parse_market_books(const json& result) {
  std::vector<MarketBook> out;
  // A result that is not a list is an error ("result: expected a list"), while an empty list gives
  // an empty vector. One bad field fails the whole answer, so callers do not get a partial list.
  read(result, "result", out);
  return out;
}

}  // namespace orvanta::exchange
