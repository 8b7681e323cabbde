#include "exchange/stream/market_snapshot.h"

namespace orvanta::exchange {

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json ladder_json(const std::vector<PriceSize>& ladder) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PriceSize& level : ladder) {
    out.push_back({{"price", level.price}, {"size", level.size}});
  }
  return out;
}

}  // namespace

const RunnerSnapshot* MarketSnapshot::runner(int64_t selection_id, double handicap) const {
  for (const RunnerSnapshot& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return &r;
  }
  return nullptr;
}

nlohmann::ordered_json to_json(const MarketSnapshot& snapshot) {
  nlohmann::ordered_json runners = nlohmann::ordered_json::array();
  for (const RunnerSnapshot& r : snapshot.runners) {
    nlohmann::ordered_json runner;
    runner["selectionId"] = r.selection_id;
    runner["status"] = or_null(r.status);
    runner["ex"] = {{"availableToBack", ladder_json(r.available_to_back)},
                    {"availableToLay", ladder_json(r.available_to_lay)}};
    runners.push_back(std::move(runner));
  }
  nlohmann::ordered_json out;
  out["marketId"] = snapshot.market_id;
  out["pt"] = or_null(snapshot.pt);
  out["status"] = or_null(snapshot.status);
  out["inplay"] = or_null(snapshot.inplay);
  out["numberOfActiveRunners"] = or_null(snapshot.number_of_active_runners);
  out["totalMatched"] = or_null(snapshot.total_matched);
  out["runners"] = std::move(runners);
  return out;
}

}  // namespace orvanta::exchange
