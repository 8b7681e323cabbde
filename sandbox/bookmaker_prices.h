// Bookmaker prices: what one brand of the sandbox's bookmaker site offers on one race, worked out
// from the exchange's WIN and place markets at one moment.
//
// A brand prices every active runner from the exchange's middle price less its margin, rounded
// down to the fractional odds bookmakers quote (5/2, 11/4, ...). Now and then a brand gets a
// runner wrong: on such a race one runner is priced above the exchange's lay price (by 25 to 45 %
// of the lay's winnings), which is what the program looks for. Which race and runner, and by how
// much, follows from the brand and the market id, so a day looks the same on every run.
// Each-way terms follow the places the exchange's place market pays: 1/4 of the odds for 2 or 4
// places, 1/5 for 3. Greyhound runners are shown with their trap ("1. Name"), and brands with
// cloth numbers show horses the same way; the exchange names them without.
//
// Free functions over fixed tables: thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_market.h"
#include "util/time.h"

namespace orvanta::sandbox {

struct BookmakerBrand {
  std::string name;             // as the vendor's account data names the bookmaker ("Sandbox Bet")
  std::string slug;             // its part of the site's paths ("sandbox-bet")
  std::string colour;           // the brand's colour on its pages (CSS)
  double margin = 0.08;         // taken off the exchange's middle price
  double mistake_chance = 0.5;  // chance that a race has one runner priced above the exchange
  bool cloth_numbers = false;   // horses shown as "3. Name"
  double max_stake = 100;       // largest stake per bet (each-way: per part), in pounds
};

// The brands of the sandbox site, the first being its main one.
const std::vector<BookmakerBrand>& sandbox_brands();
// The brand with this slug, or nullptr.
const BookmakerBrand* brand_by_slug(const std::string& slug);

// A price as bookmakers quote it: numerator/denominator ("EVS" for 1/1).
struct FractionalPrice {
  int numerator = 1;
  int denominator = 1;
  double decimal() const { return 1.0 + static_cast<double>(numerator) / denominator; }
  std::string text() const;
};

// The largest quoted price not above `decimal`; nullopt below the smallest (1/5).
std::optional<FractionalPrice> fractional_at_most(double decimal);

struct EachWayTerms {
  int places = 0;
  int fraction = 4;  // a place pays 1/fraction of the win odds
};

struct OfferedRunner {
  int64_t selection_id = 0;
  std::string exchange_name;  // the runner's name on the exchange
  std::string shown_name;     // as the page shows it, maybe with a trap or cloth number
  bool non_runner = false;
  std::optional<FractionalPrice> price;  // none: no price offered now
};

enum class RaceState { kOpen, kOff, kResult };

struct OfferedRace {
  std::string race_id;   // the exchange's WIN market id
  std::string event_id;  // the meeting
  std::string title;     // the exchange's market name ("R3 2m Hcap")
  std::string venue;     // "Kempton Park"
  UtcTime start{};
  bool greyhound = false;
  RaceState state = RaceState::kOpen;
  std::optional<EachWayTerms> each_way;  // none without a place market
  std::vector<OfferedRunner> runners;
  std::vector<std::string> winners;  // exchange names, once the result is in
};

// The brand's book on the race of `win` (and its place market, when given) as it stands.
OfferedRace offer(const BookmakerBrand& brand, const SimMarket& win, const SimMarket* place);

}  // namespace orvanta::sandbox
