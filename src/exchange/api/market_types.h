// Market data of the exchange's betting API: the listMarketCatalogue, listMarketBook and
// listRunnerBook requests and their results.
//
// Field names are the exchange's own. Request fields left unset (empty optionals, empty lists)
// are not sent. Result fields the exchange may leave out are optional; identifiers (marketId,
// selectionId) are required. Enumerated values ("OPEN", "EX_BEST_OFFERS", ...) are kept as the
// exchange's texts. to_json() builds a request's params; the parse_* functions read a result and
// throw ExchangeError (kind bad_response) when a field has the wrong type. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exchange/price_size.h"
#include "util/time.h"

namespace orvanta::exchange {

struct TimeRange {
  std::optional<UtcTime> from;  // sent as "2024-05-01T00:00:00Z"
  std::optional<UtcTime> to;
};

struct MarketFilter {
  std::optional<std::string> textQuery;
  std::vector<std::string> eventTypeIds;
  std::vector<std::string> eventIds;
  std::vector<std::string> competitionIds;
  std::vector<std::string> marketIds;
  std::vector<std::string> venues;
  std::optional<bool> bspOnly;
  std::optional<bool> turnInPlayEnabled;
  std::optional<bool> inPlayOnly;
  std::vector<std::string> marketBettingTypes;
  std::vector<std::string> marketCountries;
  std::vector<std::string> marketTypeCodes;
  std::optional<TimeRange> marketStartTime;
  std::vector<std::string> withOrders;
  std::vector<std::string> raceTypes;
};

struct ListMarketCatalogueRequest {
  MarketFilter filter;
  std::vector<std::string> marketProjection;  // "EVENT", "RUNNER_METADATA", ...
  std::optional<std::string> sort;            // "FIRST_TO_START", ...
  int maxResults = 1000;                      // 1..1000
  std::optional<std::string> locale;
};

struct MarketDescription {
  std::optional<std::string> marketType;
  std::optional<bool> bspMarket;
  std::optional<bool> turnInPlayEnabled;
  std::optional<std::string> bettingType;
  std::optional<double> marketBaseRate;
};

struct Event {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> venue;
  std::optional<std::string> countryCode;
  std::optional<std::string> timezone;
  std::optional<UtcTime> openDate;
};

struct EventType {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

struct RunnerCatalog {
  std::int64_t selectionId = 0;
  std::optional<std::string> runnerName;
  std::optional<double> handicap;
  std::optional<int> sortPriority;
  // runnerId, CLOTH_NUMBER, STALL_DRAW, JOCKEY_NAME, ...; a value may be null.
  std::map<std::string, std::optional<std::string>> metadata;
};

// One market of listMarketCatalogue; the parts present are those projected.
struct MarketCatalogue {
  std::string marketId;
  std::optional<std::string> marketName;
  std::optional<UtcTime> marketStartTime;
  std::optional<MarketDescription> description;
  std::optional<Event> event;
  std::optional<EventType> eventType;
  std::vector<RunnerCatalog> runners;
};

struct ExBestOffersOverrides {
  std::optional<int> bestPricesDepth;
  std::optional<std::string> rollupModel;  // "STAKE", "PAYOUT", ...
  std::optional<int> rollupLimit;
};

struct PriceProjection {
  // Always sent when the projection is: an empty list asks for no prices.
  std::vector<std::string> priceData;  // "EX_BEST_OFFERS", "SP_AVAILABLE", ...
  std::optional<ExBestOffersOverrides> exBestOffersOverrides;
  std::optional<bool> virtualise;
  std::optional<bool> rolloverStakes;
};

// The projections shared by listMarketBook and listRunnerBook.
struct BookProjection {
  std::optional<PriceProjection> priceProjection;
  std::optional<std::string> orderProjection;  // "ALL", "EXECUTABLE", "EXECUTION_COMPLETE"
  std::optional<std::string> matchProjection;  // "NO_ROLLUP", ...
  std::optional<bool> includeOverallPosition;
  std::optional<bool> partitionMatchedByStrategyRef;
  std::vector<std::string> customerStrategyRefs;
  std::optional<std::string> currencyCode;
  std::optional<std::string> locale;
  std::optional<UtcTime> matchedSince;
  std::vector<std::string> betIds;
};

struct ListMarketBookRequest : BookProjection {
  std::vector<std::string> marketIds;
};

struct ListRunnerBookRequest : BookProjection {
  std::string marketId;
  std::int64_t selectionId = 0;
  std::optional<double> handicap;
};

struct StartingPrices {
  std::optional<double> nearPrice;
  std::optional<double> farPrice;
  std::vector<PriceSize> backStakeTaken;
  std::vector<PriceSize> layLiabilityTaken;
  std::optional<double> actualSP;  // NaN for a removed runner
};

struct ExchangePrices {
  std::vector<PriceSize> availableToBack;  // highest price first
  std::vector<PriceSize> availableToLay;   // lowest price first
  std::vector<PriceSize> tradedVolume;
};

struct Runner {
  std::int64_t selectionId = 0;
  std::optional<double> handicap;
  std::optional<std::string> status;  // "ACTIVE", "WINNER", "LOSER", "REMOVED", ...
  std::optional<double> adjustmentFactor;
  std::optional<UtcTime> removalDate;
  std::optional<double> lastPriceTraded;
  std::optional<double> totalMatched;
  std::optional<StartingPrices> sp;
  std::optional<ExchangePrices> ex;
};

struct MarketBook {
  std::string marketId;
  std::optional<std::string> status;  // "OPEN", "SUSPENDED", "CLOSED", ...
  std::optional<int> betDelay;
  std::optional<bool> bspReconciled;
  std::optional<bool> complete;
  std::optional<bool> inplay;
  std::optional<int> numberOfWinners;
  std::optional<int> numberOfRunners;
  std::optional<int> numberOfActiveRunners;
  std::optional<double> totalMatched;
  std::optional<std::int64_t> version;
  std::optional<bool> crossMatching;
  std::optional<bool> runnersVoidable;
  std::vector<Runner> runners;
};

nlohmann::json to_json(const TimeRange& range);
nlohmann::json to_json(const ListMarketCatalogueRequest& request);
nlohmann::json to_json(const ListMarketBookRequest& request);
nlohmann::json to_json(const ListRunnerBookRequest& request);

std::vector<MarketCatalogue> parse_market_catalogues(const nlohmann::json& result);
std::vector<MarketBook> parse_market_books(const nlohmann::json& result);

}  // namespace orvanta::exchange
