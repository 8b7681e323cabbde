/*
 * Checks how the runners and prices a brand offers follow from simulated exchange markets. One
 * test runs fractional_at_most over fixed decimals. The others use the Day fixture, where a fake
 * clock drives the scenario and races() hands its markets, in win and place pairs, to offer(). The
 * clock is moved before races() is called, and a test that moves it again reads the markets again
 * to see the new state.
 */
#include "bookmaker_prices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "exchange_scenario.h"

namespace orvanta::sandbox {
namespace {

using namespace std::chrono;

TEST(FractionalPrices, RoundDownToTheQuotedPrice) {
  struct Case {
    double decimal;
    const char* quoted;  // "" for none
  };
  // A decimal just under a step falls to the step below: 11/4 is 3.75, so 3.7499 gets 5/2, which
  // is 3.5. The value 1.19 lies below 1/5, decimal 1.2, and gets no price. One and two thirds must
  // come out as 4/6, not reduced to 2/3.
  const Case cases[] = {{3.75, "11/4"}, {3.7499, "5/2"}, {2.0, "EVS"},    {2.05, "EVS"},
                        {1.2, "1/5"},   {1.19, ""},      {1000, "250/1"}, {1.0 + 2.0 / 3.0, "4/6"}};
  for (const Case& c : cases) {
    auto price = fractional_at_most(c.decimal);
    if (*c.quoted == '\0') {
      EXPECT_FALSE(price.has_value()) << c.decimal;
      continue;
    }
    ASSERT_TRUE(price.has_value()) << c.decimal;
    EXPECT_EQ(price->text(), c.quoted) << c.decimal;
    // The small allowance covers floating-point rounding in fractions such as 4/6.
    EXPECT_LE(price->decimal(), c.decimal + 1e-9);
  }
}

// The sandbox day's markets, a minute after it starts.
struct Day : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ExchangeScenario scenario{ScenarioOptions{.horse_races = 6, .greyhound_races = 6}, clock};

  std::vector<std::pair<SimMarket, SimMarket>> races() {
    std::vector<SimMarket> markets = scenario.markets();
    std::vector<std::pair<SimMarket, SimMarket>> pairs;
    // Relies on each win market being followed directly by its own place market. The i + 1 bound
    // keeps the second index inside the list and drops an unpaired last market.
    for (size_t i = 0; i + 1 < markets.size(); i += 2)
      pairs.emplace_back(markets[i], markets[i + 1]);
    return pairs;
  }
};

TEST_F(Day, RunnersKeepTheirExchangeNamesAndShowTrapOrClothNumbersPerBrand) {
  clock->advance(minutes(1));
  const BookmakerBrand& plain = *brand_by_slug("sandbox-bet");
  const BookmakerBrand& cloth = *brand_by_slug("sandbox-sports");
  for (const auto& [win, place] : races()) {
    const bool greyhound = win.event_type_id == "4339";
    const OfferedRace a = offer(plain, win, &place);
    const OfferedRace b = offer(cloth, win, &place);
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(a.runners.size(), win.runners.size());
    for (size_t i = 0; i < a.runners.size(); ++i) {
      const std::string numbered = std::to_string(i + 1) + ". " + win.runners[i].name;
      EXPECT_EQ(a.runners[i].exchange_name, win.runners[i].name);
      EXPECT_EQ(a.runners[i].shown_name, greyhound ? numbered : win.runners[i].name);
      EXPECT_EQ(b.runners[i].shown_name, numbered);
    }
    // Each-way terms follow the place market's places: a quarter for 2 and 4, a fifth for 3.
    ASSERT_TRUE(a.each_way.has_value());
    EXPECT_EQ(a.each_way->places, place.number_of_winners);
    EXPECT_EQ(a.each_way->fraction, place.number_of_winners == 3 ? 5 : 4);
  }
}

TEST_F(Day, PricesSitBelowTheExchangeExceptTheBrandsMistakes) {
  clock->advance(minutes(1));
  int mistakes = 0;
  int races_seen = 0;
  for (const auto& [win, place] : races()) {
    ++races_seen;
    const OfferedRace race = offer(*brand_by_slug("sandbox-bet"), win, &place);
    EXPECT_EQ(race.state, RaceState::kOpen);
    int above_lay = 0;
    for (size_t i = 0; i < race.runners.size(); ++i) {
      const SimRunner& runner = win.runners[i];
      const OfferedRunner& offered = race.runners[i];
      if (runner.status != "ACTIVE") {
        EXPECT_TRUE(offered.non_runner || !offered.price) << runner.name;
        continue;
      }
      ASSERT_TRUE(offered.price.has_value()) << runner.name;
      ASSERT_FALSE(runner.lay.empty());
      // After the exchange's 5 % commission a lay at L costs (L - 1) / 0.95 per unit won.
      if (offered.price->decimal() - 1 > (runner.lay.front().price - 1) * 1.05) ++above_lay;
      // A loose cap that holds for the mistaken prices too: with a front lay of 4.0 the offer may
      // reach 7.0.
      EXPECT_LE(offered.price->decimal(), runner.lay.front().price * 1.5 + 1) << runner.name;
    }
    EXPECT_LE(above_lay, 1) << win.market_id;
    mistakes += above_lay;
  }
  // The main brand gets most races wrong somewhere: the demo finds value bets quickly.
  EXPECT_GE(mistakes, races_seen / 2);
}

TEST_F(Day, NoPricesOnceTheRaceIsOffAndTheWinnersAfterTheResult) {
  const auto [win_before, place_before] = races().front();
  // One second past the start is enough to close betting; the markets are then read afresh.
  clock->set_utc(win_before.start + seconds(1));
  const auto [off_win, off_place] = races().front();
  const OfferedRace off = offer(sandbox_brands().front(), off_win, &off_place);
  EXPECT_EQ(off.state, RaceState::kOff);
  for (const OfferedRunner& runner : off.runners) EXPECT_FALSE(runner.price.has_value());

  clock->set_utc(win_before.start + hours(1));
  const auto [done_win, done_place] = races().front();
  const OfferedRace done = offer(sandbox_brands().front(), done_win, &done_place);
  EXPECT_EQ(done.state, RaceState::kResult);
  EXPECT_FALSE(done.winners.empty());
}

}  // namespace
}  // namespace orvanta::sandbox
