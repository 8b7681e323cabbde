/*
 * Turns the exchange's current markets into one brand's book, keeping no state between calls.
 * offer() copies the race facts, orders the runners, draws at most one mispriced runner, then
 * prices each active runner and rounds down through the quoted table. The draws come from a hash
 * of brand slug and market id instead of a random generator, so equal input gives equal output.
 */
#include "bookmaker_prices.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvanta::sandbox {
namespace {

// The fractional prices bookmakers quote, shortest first.
constexpr FractionalPrice kQuoted[] = {
    {1, 5},   {2, 9},   {1, 4},   {2, 7},   {3, 10}, {1, 3},  {4, 11}, {2, 5},   {4, 9},   {1, 2},
    {8, 15},  {4, 7},   {8, 13},  {4, 6},   {8, 11}, {4, 5},  {5, 6},  {10, 11}, {1, 1},   {11, 10},
    {6, 5},   {5, 4},   {11, 8},  {6, 4},   {13, 8}, {7, 4},  {15, 8}, {2, 1},   {85, 40}, {9, 4},
    {5, 2},   {11, 4},  {3, 1},   {10, 3},  {7, 2},  {4, 1},  {9, 2},  {5, 1},   {11, 2},  {6, 1},
    {13, 2},  {7, 1},   {15, 2},  {8, 1},   {17, 2}, {9, 1},  {10, 1}, {11, 1},  {12, 1},  {14, 1},
    {16, 1},  {18, 1},  {20, 1},  {25, 1},  {28, 1}, {33, 1}, {40, 1}, {50, 1},  {66, 1},  {80, 1},
    {100, 1}, {125, 1}, {150, 1}, {200, 1}, {250, 1}};

// FNV-1a: a stable hash of text, the same on every run and platform.
uint64_t stable_hash(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // Reading bytes as unsigned keeps the hash independent of whether plain char is signed.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Folds high bits into low ones, because callers use different parts of the value: unit_of the
  // top 53 bits, the runner draw those from bit 17 up.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// The shift leaves 53 bits, which a double holds exactly, so the result lies in [0, 1) and never
// reaches 1.
double unit_of(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// The exchange's middle price of a runner, or its projected starting price without a ladder.
std::optional<double> middle_price(const SimRunner& runner) {
  // Back 3.0 and lay 3.2 give 3.1. With one side empty the other side's front price stands in, and
  // the result may be empty when there is no projected price either.
  if (!runner.back.empty() && !runner.lay.empty()) {
    return (runner.back.front().price + runner.lay.front().price) / 2;
  }
  if (!runner.lay.empty()) return runner.lay.front().price;
  if (!runner.back.empty()) return runner.back.front().price;
  return runner.sp_near;
}

std::optional<double> lay_price(const SimRunner& runner) {
  if (!runner.lay.empty()) return runner.lay.front().price;
  return runner.sp_near;
}

EachWayTerms terms_for(int places) { return {places, places == 3 ? 5 : 4}; }

}  // namespace

const std::vector<BookmakerBrand>& sandbox_brands() {
  // Built once, on first use. brand_by_slug returns pointers into this vector, so it must not
  // change afterwards. The values are positional and follow the field order of BookmakerBrand.
  static const std::vector<BookmakerBrand> brands = {
      {"Sandbox Bet", "sandbox-bet", "#0b6e4f", 0.07, 0.9, false, 100},
      {"Sandbox Sports", "sandbox-sports", "#1d4ed8", 0.09, 0.5, true, 100},
      {"Paddock Bet", "paddock-bet", "#7c2d12", 0.06, 0.4, true, 25},
  };
  return brands;
}

const BookmakerBrand* brand_by_slug(const std::string& slug) {
  for (const BookmakerBrand& brand : sandbox_brands()) {
    if (brand.slug == slug) return &brand;
  }
  return nullptr;
}

std::string FractionalPrice::text() const {
  if (numerator == denominator) return "EVS";
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

std::optional<FractionalPrice> fractional_at_most(double decimal) {
  std::optional<FractionalPrice> best;
  // Stopping at the first quote above the limit relies on kQuoted being in ascending order. A
  // limit of 3.8 passes 11/4 (3.75) and stops at 3/1 (4.0), giving 11/4.
  for (const FractionalPrice& quoted : kQuoted) {
    // A cent's tolerance: 3.75 is 11/4 however it was computed.
    if (quoted.decimal() > decimal + 1e-9) break;
    best = quoted;
  }
  return best;
}

OfferedRace offer(const BookmakerBrand& brand, const SimMarket& win, const SimMarket* place) {
  OfferedRace race;
  race.race_id = win.market_id;
  race.event_id = win.event_id;
  race.title = win.market_name;
  race.venue = win.venue;
  race.start = win.start;
  race.greyhound = win.event_type_id == "4339";
  // CLOSED is tested first, so a closed market still marked in play shows its result.
  if (win.status == "CLOSED") {
    race.state = RaceState::kResult;
  } else if (win.status != "OPEN" || win.in_play) {
    race.state = RaceState::kOff;
  }
  if (place != nullptr && place->number_of_winners > 0) {
    race.each_way = terms_for(place->number_of_winners);
  }

  std::vector<const SimRunner*> runners;
  for (const SimRunner& runner : win.runners) runners.push_back(&runner);
  // Sorts pointers, leaving the market's own order untouched; runners of equal priority keep that
  // order.
  std::stable_sort(runners.begin(), runners.end(), [](const SimRunner* a, const SimRunner* b) {
    return a->sort_priority < b->sort_priority;
  });

  // The runner this brand has got wrong on this race, if any.
  const uint64_t key = stable_hash(brand.slug + "/" + win.market_id);
  std::optional<int64_t> mistaken;
  std::vector<const SimRunner*> active;
  for (const SimRunner* runner : runners) {
    if (runner->status == "ACTIVE") active.push_back(runner);
  }
  // The empty check also prevents a modulo by zero. The draw depends on the number of active
  // runners, so a withdrawal can move the mistake to another runner.
  if (!active.empty() && unit_of(key) < brand.mistake_chance) {
    mistaken = active[(key >> 17) % active.size()]->selection_id;
  }
  // Hashing the key again gives a separate draw for the size, from 1.25 up to just under 1.45.
  const double generosity = 1.25 + 0.2 * unit_of(stable_hash(std::to_string(key)));

  int number = 0;
  for (const SimRunner* runner : runners) {
    // Removed runners are counted too, so the others keep their numbers.
    ++number;
    OfferedRunner offered;
    offered.selection_id = runner->selection_id;
    offered.exchange_name = runner->name;
    offered.shown_name = race.greyhound || brand.cloth_numbers
                             ? std::to_string(number) + ". " + runner->name
                             : runner->name;
    offered.non_runner = runner->status == "REMOVED";
    if (race.state == RaceState::kResult && runner->status == "WINNER") {
      race.winners.push_back(runner->name);
    }
    if (race.state == RaceState::kOpen && runner->status == "ACTIVE") {
      std::optional<double> target;
      // An unset mistaken equals no id. Lay 5.0 with generosity 1.3 gives 6.2, quoted as 5/1;
      // middle 5.0 with margin 0.07 gives 4.72, quoted as 7/2.
      if (mistaken == runner->selection_id) {
        if (auto lay = lay_price(*runner)) target = 1 + (*lay - 1) * generosity;
      } else if (auto middle = middle_price(*runner)) {
        target = 1 + (*middle - 1) * (1 - brand.margin);
      }
      // A target below 1.2 has no quote, so even an active runner can stay without a price.
      if (target) offered.price = fractional_at_most(*target);
    }
    race.runners.push_back(std::move(offered));
  }
  return race;
}

}  // namespace orvanta::sandbox
