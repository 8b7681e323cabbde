/*
 * Simulates a betting exchange for a run of horse and greyhound races. The constructor draws the
 * whole plan from the seed: times, runners, withdrawals and results. Market views are then
 * computed from that plan and the clock, with no stored price state, so they take no lock. Orders,
 * balance, open liability, cleared bets and recent references do change; they are guarded by
 * mutex_, and each call that uses them first runs settle_due to bring them up to the present.
 */
#include "exchange_scenario.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "price_ladder.h"

namespace orvanta::sandbox {
namespace {

using std::chrono::seconds;

// How often prices move, in scenario time.
constexpr Microseconds kPriceInterval = seconds(3);
// A horse race turns in play this long after its scheduled start.
constexpr seconds kInPlayDelay{20};
// Counted from the scheduled start, because greyhound races have no in-play phase.
constexpr seconds kGreyhoundRun{30};
// Markets close (and settle) this long after the finish.
constexpr seconds kSettleDelay{60};
// Price levels shown on each side. The tick clamps below depend on it to keep the outer levels on
// the ladder.
constexpr int kLevels = 3;
// How long the exchange remembers a placement's customer reference.
constexpr seconds kDuplicateWindow{60};
// Applies to the reference of a single order, counted in bytes; the reference of the whole
// placement is not measured.
constexpr size_t kMaxRefLength = 32;
// Commission in percent of a market's net winnings.
constexpr double kBaseRate = 5.0;

constexpr const char* kHorseRacing = "7";
constexpr const char* kGreyhoundRacing = "4339";

// Each step can be undone, so different inputs give different outputs and no entropy is lost.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Nesting makes the position of an argument matter, so race, runner and move numbers can be
// swapped without giving the same value. Omitted arguments count as zero: hash(a, b) equals
// hash(a, b, 0, 0).
uint64_t hash(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0) {
  return mix(a ^ mix(b ^ mix(c ^ mix(d))));
}

// Keeps the top 53 bits, as many as a double holds exactly, which gives a value from 0 up to but
// not including 1.
double unit_of(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// A small deterministic generator (splitmix64): the same seed gives the same day on every
// platform, which the standard distributions do not promise.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state is a plain counter, so neighbouring seeds would give the same sequence shifted by
  // one draw. The constructor hashes the seed first for this reason.
  uint64_t next() { return mix(state_++ * 0x2545F4914F6CDD1Dull); }
  double unit() { return unit_of(next()); }
  // Needs n above zero, since it divides by n; the result is 0 to n - 1. between includes both
  // ends: between(5, 16) is 5 + below(12).
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  int between(int low, int high) { return low + below(high - low + 1); }

 private:
  uint64_t state_;
};

double round2(double v) { return std::round(v * 100.0) / 100.0; }

struct Venue {
  const char* name;
  const char* country;
};

constexpr Venue kHorseVenues[] = {{"Kempton Park", "GB"},
                                  {"Dundalk", "IE"},
                                  {"Wolverhampton", "GB"},
                                  {"Lingfield Park", "GB"},
                                  {"Leopardstown", "IE"}};
constexpr Venue kGreyhoundVenues[] = {
    {"Romford", "GB"}, {"Towcester", "GB"}, {"Monmore", "GB"}, {"Hove", "GB"}, {"Sheffield", "GB"}};
// Meetings take consecutive venues, wrapping round the table, so these counts must not exceed the
// table sizes or two meetings would share a venue. Horse meetings must also stay at 10 or fewer,
// because greyhound event ids start 10 higher.
constexpr int kHorseMeetings = 3;
constexpr int kGreyhoundMeetings = 2;

// The two lists give 24 * 24 = 576 names, far more than the 16 runners of the largest field, so
// the search for an unused name comes to an end.
constexpr const char* kFirstWords[] = {
    "Amber", "Bold",   "Silver", "Golden",  "Midnight", "Rapid",  "Quiet",   "Royal",
    "Wild",  "Lucky",  "Misty",  "Crimson", "Northern", "Bright", "Dancing", "Hidden",
    "Proud", "Stormy", "Velvet", "Copper",  "Gentle",   "Iron",   "Scarlet", "Winter"};
constexpr const char* kSecondWords[] = {
    "Arrow",   "Comet",   "Dancer", "Echo",    "Falcon",  "Harbour", "Legend", "Meadow",
    "Monarch", "Oak",     "Pilot",  "Quest",   "River",   "Rocket",  "Sable",  "Spirit",
    "Star",    "Thunder", "Valley", "Voyager", "Whisper", "Willow",  "Zephyr", "Lantern"};
constexpr const char* kDistances[] = {"5f", "6f", "7f", "1m", "1m2f", "1m4f", "2m", "2m4f", "3m"};
constexpr const char* kRaceKinds[] = {"Hcap",     "Mdn Stks", "Nov Hrd",
                                      "Hcap Chs", "Stks",     "Claim Stks"};
constexpr const char* kGrades[] = {"A1", "A2", "A3", "A4", "A5", "A6", "OR", "S3", "D2"};
constexpr const char* kTrackLengths[] = {"480m", "500m", "264m", "415m", "450m"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string ordinal(int day) {
  const char* suffix = "th";
  // The teens from 11 to 13 keep "th": 12 gives 12th, while 21 gives 21st.
  if (day % 100 < 11 || day % 100 > 13) {
    if (day % 10 == 1) suffix = "st";
    if (day % 10 == 2) suffix = "nd";
    if (day % 10 == 3) suffix = "rd";
  }
  return std::to_string(day) + suffix;
}

// Text without a space is returned whole, because find then yields npos and substr takes
// everything.
std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

// Places paid by field size.
int places_for(int runners) {
  if (runners <= 7) return 2;
  if (runners <= 15) return 3;
  return 4;
}

}  // namespace

struct PlannedRunner {
  int64_t selection_id = 0;
  std::string name;
  double adjustment = 0;  // the win chance in percent
  int win_tick = 0;       // where its prices move around
  int place_tick = 0;
  double rate = 0;  // money matched per price move
};

// The complete fate of one race, fixed before it starts. Code that shows it must compare the clock
// with these times, or it would reveal a withdrawal or a result too early.
struct PlannedRace {
  bool greyhound = false;
  std::string venue, country, event_id, event_name;
  UtcTime start{}, in_play{}, finish{}, close{};
  // The value -1 matches no runner index, so tests against it need no separate check; removal has
  // no meaning then.
  int removed = -1;  // the withdrawn runner, if any
  UtcTime removal{};
  std::string win_id, place_id, win_name, place_name;
  int places = 0;
  std::vector<PlannedRunner> runners;
  std::vector<int> finish_order;  // runner indices, removed runner left out
  bool dead_heat = false;

  // The first paid entries of finish_order win. A dead heat pays two runners in the win market and
  // changes nothing in the place market. The min keeps the loop inside finish_order should fewer
  // runners finish than there are places.
  bool winner(bool place, int runner) const {
    int paid =
        place ? std::min<int>(places, static_cast<int>(finish_order.size())) : (dead_heat ? 2 : 1);
    for (int i = 0; i < paid; ++i) {
      if (finish_order[static_cast<size_t>(i)] == runner) return true;
    }
    return false;
  }
  bool removed_at(int runner, UtcTime now) const { return runner == removed && now >= removal; }
};

// Not changed once the constructor has installed it. Its price functions depend on nothing but the
// plan and their arguments, so the starting price shown to a client is the one used later to
// settle the bet.
struct ScenarioPlan {
  std::vector<PlannedRace> races;
  std::map<std::string, std::pair<size_t, bool>> by_market;  // id -> (race, is place market)
  UtcTime start{};
  Microseconds step{};
  uint64_t seed = 0;

  // Counts whole price moves since the scenario began. With moves every 3 seconds, 7 seconds in is
  // move 2. Times before the start count as move 0.
  int64_t step_at(UtcTime t) const { return t < start ? 0 : (t - start) / step; }

  // The tick of the best back price of a runner before the off, at price move k.
  int pre_off_tick(size_t race, bool place, int runner, int64_t k) const {
    const PlannedRunner& r = races[race].runners[static_cast<size_t>(runner)];
    // The factor 64 gives each race its own block of keys, which works while a field has fewer
    // than 64 runners. The last argument separates the win market from the place market.
    const uint64_t key = hash(seed, race * 64 + static_cast<uint64_t>(runner), place ? 1 : 0);
    // Slow value noise for the drift plus a one-tick jitter per move.
    const int64_t cell = k / 8;
    const double frac = static_cast<double>(k % 8) / 8.0;
    const double a = unit_of(hash(key, static_cast<uint64_t>(cell))) * 2 - 1;
    const double b = unit_of(hash(key, static_cast<uint64_t>(cell + 1))) * 2 - 1;
    const double drift = 4 * (a + (b - a) * frac);
    const double jitter = unit_of(hash(key, static_cast<uint64_t>(k), 7)) * 2 - 1;
    const int base = place ? r.place_tick : r.win_tick;
    // Leaves room for the whole ladder. The lowest back tick is 2, so two levels below it reach
    // tick 0. The highest is tick_count() - 5, so a spread of 2 and two more lay levels reach the
    // last tick, tick_count() - 1.
    return std::clamp(base + static_cast<int>(std::lround(drift + jitter)), kLevels - 1,
                      tick_count() - 1 - kLevels - 1);
  }

  int spread(size_t race, bool place, int runner, int64_t k) const {
    // One hash value in five gives a gap of two ticks, the rest one. The numbers 2 and 3 keep this
    // draw apart from the drift, which uses 0 and 1.
    return hash(seed, race * 64 + static_cast<uint64_t>(runner), place ? 3 : 2,
                static_cast<uint64_t>(k)) %
                       5 ==
                   0
               ? 2
               : 1;
  }

  // The projected starting price at price move k.
  double near_price(size_t race, bool place, int runner, int64_t k) const {
    int back = pre_off_tick(race, place, runner, k);
    int lay = back + spread(race, place, runner, k);
    // The midpoint of the best back and lay prices: 3.0 and 3.2 give 3.1. It need not be a price
    // on the ladder.
    return round2((tick_price(back) + tick_price(lay)) / 2);
  }

  double bsp(size_t race, bool place, int runner) const {
    // One microsecond before the start selects the last move before the off, even when the start
    // falls exactly on a move. At 60 seconds with 3-second moves this is move 19, not 20, so the
    // starting price equals the last projected price.
    return near_price(race, place, runner, step_at(races[race].start - Microseconds(1)));
  }
};

// Race and runner are indexes into the plan; they stay valid because the plan does not change. The
// amount is already rounded to two decimals.
struct ScenarioOrder {
  std::string bet_id;
  std::string market_id;
  size_t race = 0;
  bool place = false;
  int runner = 0;
  std::string side;
  double amount = 0;  // liability of a lay, stake of a back
  UtcTime placed{};
  std::optional<std::string> customer_order_ref;
};

ExchangeScenario::ExchangeScenario(ScenarioOptions options, std::shared_ptr<Clock> clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(options_.speed > 0) || !std::isfinite(options_.speed)) {
    throw std::invalid_argument("scenario speed must be positive");
  }
  if (options_.horse_races < 0 || options_.greyhound_races < 0) {
    throw std::invalid_argument("race counts must not be negative");
  }
  if (!clock_) throw std::invalid_argument("scenario needs a clock");
  start_ = std::chrono::floor<seconds>(clock_->utc_now());
  balance_ = options_.balance;

  // Turns scenario time into clock time: at speed 2, a price interval of 3 seconds lasts 1.5.
  auto scaled = [this](Microseconds d) {
    return Microseconds(std::llround(static_cast<double>(d.count()) / options_.speed));
  };

  auto plan = std::make_unique<ScenarioPlan>();
  plan->start = start_;
  plan->seed = options_.seed;
  // At extreme speeds the interval could round to zero, and step_at divides by it.
  plan->step = std::max(scaled(kPriceInterval), Microseconds(1));

  // Everything below draws from this one generator in sequence. Adding, removing or moving a draw
  // changes all later races for the same seed.
  Rng rng(hash(options_.seed, 0x5eed));
  // Gives each seed its own block of ids, shared by seeds that are equal modulo 1000. Seed 1042
  // uses block 42: its first horse event is 30004200, its first market 1.200042000 and its first
  // selection 10420001. Market and selection ids stay inside their block for up to 500 races.
  const uint64_t space = options_.seed % 1000;
  // The date is that of the scenario start in UTC, and races that run past midnight keep it in
  // their event name.
  const CivilTime day = to_civil(LocalTime(start_.time_since_epoch()));
  const std::string date_text = ordinal(day.day) + " " + kMonths[day.month - 1];
  const int horse_first = static_cast<int>(options_.seed % std::size(kHorseVenues));
  const int dog_first = static_cast<int>(options_.seed % std::size(kGreyhoundVenues));

  const int total = options_.horse_races + options_.greyhound_races;
  int horses = 0, dogs = 0;
  std::map<std::string, int> race_numbers;  // per meeting
  for (int i = 0; i < total; ++i) {
    // Odd positions go to greyhounds while any are left, and whichever kind remains fills the
    // rest. Three horse races and one greyhound race give horse, greyhound, horse, horse.
    bool greyhound =
        (i % 2 == 1 && dogs < options_.greyhound_races) || horses >= options_.horse_races;
    PlannedRace race;
    race.greyhound = greyhound;
    int meeting = 0;
    if (greyhound) {
      meeting = dogs++ % kGreyhoundMeetings;
      const Venue& v = kGreyhoundVenues[(dog_first + meeting) % std::size(kGreyhoundVenues)];
      race.venue = v.name;
      race.country = v.country;
      race.event_id = std::to_string(30000000 + space * 100 + 10 + static_cast<uint64_t>(meeting));
    } else {
      meeting = horses++ % kHorseMeetings;
      const Venue& v = kHorseVenues[(horse_first + meeting) % std::size(kHorseVenues)];
      race.venue = v.name;
      race.country = v.country;
      race.event_id = std::to_string(30000000 + space * 100 + static_cast<uint64_t>(meeting));
    }
    race.event_name = first_word(race.venue) + " " + date_text;
    // Numbered per meeting from 1, which makes the R1, R2 of the horse market names.
    const int number = ++race_numbers[race.event_id];

    // Kept unscaled because the withdrawal time below is a share of it and is scaled on its own.
    const Microseconds from_start =
        options_.start_offset + static_cast<int64_t>(i) * options_.race_spacing;
    race.start = start_ + scaled(from_start);
    race.in_play = race.start + scaled(kInPlayDelay);
    // Horses run for 60 to 240 seconds. The draw is made for horse races alone, so the kind of
    // race affects the draws that follow.
    const seconds run = greyhound ? kGreyhoundRun : seconds(60 + rng.below(181));
    race.finish = greyhound ? race.start + scaled(run) : race.in_play + scaled(run);
    race.close = race.finish + scaled(kSettleDelay);

    const int field = greyhound ? 6 : rng.between(5, 16);
    // Set by the declared field; a later withdrawal does not reduce the number of places.
    race.places = greyhound ? 2 : places_for(field);
    // Each race takes two numbers, the even one for its win market and the next for its place
    // market.
    const uint64_t market_base = 200000000 + space * 1000 + static_cast<uint64_t>(i) * 2;
    race.win_id = "1." + std::to_string(market_base);
    race.place_id = "1." + std::to_string(market_base + 1);
    if (greyhound) {
      race.win_name = std::string(kGrades[rng.below(std::size(kGrades))]) + " " +
                      kTrackLengths[rng.below(std::size(kTrackLengths))];
      race.place_name = "2 TBP";
    } else {
      race.win_name = "R" + std::to_string(number) + " " +
                      kDistances[rng.below(std::size(kDistances))] + " " +
                      kRaceKinds[rng.below(std::size(kRaceKinds))];
      race.place_name =
          rng.unit() < 0.25 ? std::string("To Be Placed") : std::to_string(race.places) + " TBP";
    }

    std::set<std::string> names;
    std::vector<double> weights;
    double total_weight = 0;
    for (int r = 0; r < field; ++r) {
      PlannedRunner runner;
      runner.selection_id = static_cast<int64_t>(
          10000000 + space * 10000 + static_cast<uint64_t>(i) * 20 + static_cast<uint64_t>(r) + 1);
      do {
        runner.name = std::string(kFirstWords[rng.below(std::size(kFirstWords))]) + " " +
                      kSecondWords[rng.below(std::size(kSecondWords))];
      } while (!names.insert(runner.name).second);
      // The 0.08 keeps every weight above zero, so each runner has a chance and the division below
      // is defined. The power spreads the field: weights run from about 0.004 to about 1.18.
      double w = std::pow(rng.unit() + 0.08, 2.2);
      weights.push_back(w);
      total_weight += w;
      runner.rate = 2 + 40 * rng.unit();
      race.runners.push_back(std::move(runner));
    }
    // A second pass, because a chance is a share of the total weight, known only after the whole
    // field is drawn.
    for (int r = 0; r < field; ++r) {
      PlannedRunner& runner = race.runners[static_cast<size_t>(r)];
      double chance = weights[static_cast<size_t>(r)] / total_weight;
      // Worked through with a chance of 0.25 and 3 places: the win price is 0.97 / 0.25 = 3.88,
      // the place price 1 + 2.88 / 3.6 = 1.8, the adjustment 25, and the matching rate doubles.
      // Favourites thus attract more money.
      double win_price = std::clamp(0.97 / chance, 1.3, 200.0);
      double place_price = std::max(1.05, 1 + (win_price - 1) / (race.places + 0.6));
      runner.adjustment = round2(100 * chance);
      runner.win_tick = nearest_tick(win_price);
      runner.place_tick = nearest_tick(place_price);
      runner.rate *= 1 + 4 * chance;
    }

    if (rng.unit() < (greyhound ? 0.1 : 0.3)) {
      race.removed = rng.below(field);
      // The withdrawal comes 20 to 90 percent of the way from the scenario start to the off, cut
      // to a whole second. With a race 600 seconds away and a share of 0.5 it happens at 300
      // seconds at speed 1.
      const double share = 0.2 + 0.7 * rng.unit();
      race.removal = start_ + std::chrono::floor<seconds>(scaled(Microseconds(
                                  std::llround(static_cast<double>(from_start.count()) * share))));
    }
    race.dead_heat = rng.unit() < 0.12;
    // Finishing order: weighted draws among the runners still in the race.
    std::vector<int> left;
    for (int r = 0; r < field; ++r) {
      if (r != race.removed) left.push_back(r);
    }
    while (!left.empty()) {
      double sum = 0;
      for (int r : left) sum += weights[static_cast<size_t>(r)];
      // Walks through the weights until the pick is used up. With weights 1, 2, 1 and a pick of
      // 2.5, the first leaves 1.5 and the second goes below zero, so the second runner is chosen.
      // The sum is taken afresh each round, as the drawn runner is gone.
      double pick = rng.unit() * sum;
      // Falls back to the last runner in case rounding leaves the pick at zero or above after all
      // weights.
      size_t chosen = left.size() - 1;
      for (size_t j = 0; j < left.size(); ++j) {
        pick -= weights[static_cast<size_t>(left[j])];
        if (pick < 0) {
          chosen = j;
          break;
        }
      }
      race.finish_order.push_back(left[chosen]);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }

    // Must come before the push_back, while size() is still the index this race is about to get.
    plan->by_market[race.win_id] = {plan->races.size(), false};
    plan->by_market[race.place_id] = {plan->races.size(), true};
    plan->races.push_back(std::move(race));
  }
  plan_ = std::move(plan);
}

// Defined here, where ScenarioPlan and ScenarioOrder are complete types and can be destroyed.
ExchangeScenario::~ExchangeScenario() = default;

namespace {

SimMarket build_market(const ScenarioPlan& plan, size_t index, bool place, UtcTime now);

}  // namespace

std::vector<SimMarket> ExchangeScenario::markets() {
  // The clock is read once, so every market in the reply shows the same instant.
  const UtcTime now = clock_->utc_now();
  std::vector<SimMarket> out;
  out.reserve(plan_->races.size() * 2);
  for (size_t i = 0; i < plan_->races.size(); ++i) {
    out.push_back(build_market(*plan_, i, false, now));
    out.push_back(build_market(*plan_, i, true, now));
  }
  return out;
}

std::vector<SimMarket> ExchangeScenario::markets(const std::vector<std::string>& market_ids) {
  const UtcTime now = clock_->utc_now();
  std::vector<SimMarket> out;
  for (const std::string& id : market_ids) {
    auto found = plan_->by_market.find(id);
    // Unknown ids are left out, so the reply can be shorter than the request and must be matched
    // by id, not by position.
    if (found == plan_->by_market.end()) continue;
    out.push_back(build_market(*plan_, found->second.first, found->second.second, now));
  }
  return out;
}

std::optional<SimMarket> ExchangeScenario::market(const std::string& market_id) {
  auto found = markets(std::vector<std::string>{market_id});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

namespace {

SimMarket build_market(const ScenarioPlan& plan, size_t index, bool place, UtcTime now) {
  const PlannedRace& race = plan.races[index];
  SimMarket m;
  m.market_id = place ? race.place_id : race.win_id;
  m.market_name = place ? race.place_name : race.win_name;
  m.market_type = place ? "PLACE" : "WIN";
  m.event_id = race.event_id;
  m.event_name = race.event_name;
  m.event_type_id = race.greyhound ? kGreyhoundRacing : kHorseRacing;
  m.venue = race.venue;
  m.country_code = race.country;
  m.timezone = race.country == "IE" ? "Europe/Dublin" : "Europe/London";
  m.start = race.start;
  m.turn_in_play_enabled = !race.greyhound;
  m.number_of_winners = place ? race.places : 1;
  m.market_base_rate = kBaseRate;

  // Status and version: every change of status or of a runner is one version.
  int64_t version = 1;
  if (race.removed >= 0 && now >= race.removal) ++version;
  const bool off = now >= race.start;
  const bool closed = now >= race.close;
  if (off) ++version;
  if (race.greyhound) {
    m.status = closed ? "CLOSED" : off ? "SUSPENDED" : "OPEN";
  } else {
    const bool running = now >= race.in_play;
    const bool finished = now >= race.finish;
    version += (running ? 1 : 0) + (finished ? 1 : 0);
    m.in_play = running;
    m.bet_delay = running ? 1 : 0;
    // A horse market is open, suspended from the off until it turns in play, open again while
    // running, suspended after the finish and then closed.
    m.status = closed ? "CLOSED" : (running && !finished) ? "OPEN" : off ? "SUSPENDED" : "OPEN";
  }
  if (closed) {
    ++version;
    m.settled_time = race.close;
  }
  m.version = version;
  m.bsp_reconciled = off;

  // Stopping at the finish freezes prices and matched money while the market waits to close.
  const int64_t k = plan.step_at(std::min(now, race.finish));
  const int64_t k_off = plan.step_at(race.start - Microseconds(1));
  const bool priced = m.status == "OPEN";
  int active = 0;
  double market_matched = 0;
  for (size_t r = 0; r < race.runners.size(); ++r) {
    const PlannedRunner& plan_runner = race.runners[r];
    const int ri = static_cast<int>(r);
    SimRunner runner;
    runner.selection_id = plan_runner.selection_id;
    runner.name = plan_runner.name;
    runner.sort_priority = ri + 1;
    runner.adjustment_factor = plan_runner.adjustment;
    const bool removed = race.removed_at(ri, now);
    // A withdrawn runner keeps the money matched up to its removal, and that still counts in the
    // market total.
    const int64_t matched_steps = removed ? plan.step_at(race.removal) : k;
    // Growth speeds up with time: a rate of 10 after 30 moves gives 10 * 30 * 1.1 = 330. The
    // formula ignores the market type, so a runner shows the same figure for win and place.
    runner.total_matched = round2(plan_runner.rate * static_cast<double>(matched_steps) *
                                  (1 + static_cast<double>(matched_steps) / 300.0));
    market_matched += runner.total_matched;
    if (removed) {
      runner.status = "REMOVED";
      runner.removal_date = race.removal;
      m.runners.push_back(std::move(runner));
      continue;
    }
    if (closed) {
      runner.status = race.winner(place, ri) ? "WINNER" : "LOSER";
    } else {
      ++active;
    }
    // After the off this stays at the last move before it, the fixed point from which in-play
    // prices depart.
    int back = plan.pre_off_tick(index, place, ri, std::min(k, k_off));
    // Once the race is off the starting price is final, so both projections take its value; before
    // that the far price lies 3 to 13 percent above the near one.
    if (off) {
      runner.bsp = plan.bsp(index, place, ri);
      runner.sp_near = runner.bsp;
      runner.sp_far = runner.bsp;
    } else {
      runner.sp_near = plan.near_price(index, place, ri, k);
      runner.sp_far = round2(*runner.sp_near *
                             (1.03 + 0.1 * unit_of(hash(plan.seed, index * 64 + r, place ? 5 : 4,
                                                        static_cast<uint64_t>(k)))));
    }
    if (!race.greyhound && now >= race.in_play) {
      // In play the prices run towards the result.
      const double f = std::clamp(
          static_cast<double>((now - race.in_play).count()) /
              static_cast<double>(std::max<int64_t>(1, (race.finish - race.in_play).count())),
          0.0, 1.0);
      const int target =
          race.winner(place, ri) ? nearest_tick(1.05) : tick_count() - 1 - kLevels - 1;
      const int jitter =
          static_cast<int>(hash(plan.seed, index * 64 + r, 9, static_cast<uint64_t>(k)) % 3) - 1;
      // From tick 100 towards tick 20, a quarter of the way through gives 100 - 20 = 80, plus a
      // jitter of -1, 0 or 1. The clamp is repeated because the jitter could push the price past
      // the room kept for the ladder.
      back = std::clamp(static_cast<int>(std::lround(back + (target - back) * f)) + jitter,
                        kLevels - 1, tick_count() - 1 - kLevels - 1);
    }
    const int lay = back + plan.spread(index, place, ri, k);
    // Nothing has traded before the first price move, so the last price stays unset until then.
    if (k > 0 || off) {
      runner.last_price_traded = tick_price(
          hash(plan.seed, index * 64 + r, 11, static_cast<uint64_t>(k)) % 2 ? back : lay);
    }
    // Suspended and closed markets have no offers, though the other prices are still filled in.
    if (priced) {
      for (int level = 0; level < kLevels; ++level) {
        // Adding 32 separates place from win and is enough because no field exceeds 16. Sizes grow
        // with distance from the best price: up to 152 at the first back level and 452 at the
        // third.
        const uint64_t h = hash(plan.seed, index * 64 + r + (place ? 32 : 0),
                                static_cast<uint64_t>(k), static_cast<uint64_t>(level));
        runner.back.push_back(
            {tick_price(back - level), round2(2 + 150 * (level + 1) * unit_of(h))});
        runner.lay.push_back(
            {tick_price(lay + level), round2(2 + 120 * (level + 1) * unit_of(mix(h)))});
      }
    }
    m.runners.push_back(std::move(runner));
  }
  m.number_of_active_runners = closed ? 0 : active;
  m.total_matched = round2(market_matched);
  return m;
}

}  // namespace

PlacementOutcome ExchangeScenario::place(const std::string& market_id,
                                         const std::vector<OrderInstruction>& instructions,
                                         const std::optional<std::string>& customer_ref) {
  const UtcTime now = clock_->utc_now();
  std::lock_guard lock(mutex_);
  // Settling first frees the liability of finished races and updates the balance before the funds
  // check.
  settle_due(now);
  // The window is measured on the clock and is not scaled by the scenario speed. A reference
  // exactly 60 seconds old is already forgotten.
  std::erase_if(recent_refs_,
                [&](const auto& ref) { return now - ref.second >= kDuplicateWindow; });

  PlacementOutcome out;
  out.status = "FAILURE";
  auto fail_all = [&](const std::string& execution_error, const std::string& instruction_error) {
    out.error = execution_error;
    out.instructions.assign(instructions.size(),
                            InstructionOutcome{"FAILURE", instruction_error, {}, std::nullopt});
    return out;
  };

  const bool has_ref = customer_ref && !customer_ref->empty();
  if (has_ref && recent_refs_.count(*customer_ref) != 0) {
    return fail_all("DUPLICATE_TRANSACTION", "ERROR_IN_ORDER");
  }
  auto found = plan_->by_market.find(market_id);
  if (found == plan_->by_market.end()) return fail_all("INVALID_MARKET_ID", "ERROR_IN_ORDER");
  const auto [race_index, place] = found->second;
  const PlannedRace& race = plan_->races[race_index];
  // Starting-price orders are taken only while the market is open before the off.
  const bool open_for_bsp = now < race.start;

  // Check every instruction first: the placement is all or nothing.
  std::vector<std::optional<std::string>> errors(instructions.size());
  std::vector<int> runners(instructions.size(), -1);
  double liability = 0;
  bool any_error = false;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const OrderInstruction& in = instructions[i];
    // An unknown selection leaves the index at -1, which the checks below report as an invalid
    // runner.
    for (size_t r = 0; r < race.runners.size(); ++r) {
      if (race.runners[r].selection_id == in.selection_id) runners[i] = static_cast<int>(r);
    }
    // The first failing check decides the error, so a bad size on a withdrawn runner is reported
    // as RUNNER_REMOVED.
    if (in.order_type != "MARKET_ON_CLOSE") {
      errors[i] = "INVALID_ORDER_TYPE";
    } else if (!open_for_bsp) {
      errors[i] = "MARKET_NOT_OPEN_FOR_BSP_BETTING";
    } else if (runners[i] < 0) {
      errors[i] = "INVALID_RUNNER";
    } else if (race.removed_at(runners[i], now)) {
      errors[i] = "RUNNER_REMOVED";
    } else if (in.side != "BACK" && in.side != "LAY") {
      errors[i] = "INVALID_BACK_LAY_COMBINATION";
    } else if (!in.liability || !std::isfinite(*in.liability) || *in.liability <= 0) {
      errors[i] = "INVALID_BET_SIZE";
    } else if (in.customer_order_ref && in.customer_order_ref->size() > kMaxRefLength) {
      errors[i] = "INVALID_CUSTOMER_ORDER_REF";
    } else {
      // Rounded just as the stored amount will be, so the sum checked is the sum reserved.
      liability += round2(*in.liability);
    }
    any_error = any_error || errors[i].has_value();
  }
  if (any_error) {
    out.error = "BET_ACTION_ERROR";
    for (const auto& error : errors) {
      // Valid instructions fail along with the bad ones and get the general ERROR_IN_ORDER.
      out.instructions.push_back({"FAILURE", error ? *error : "ERROR_IN_ORDER", {}, std::nullopt});
    }
    return out;
  }
  if (instructions.empty()) return fail_all("INVALID_ORDER", "ERROR_IN_ORDER");
  // The margin absorbs binary rounding: 0.1 + 0.2 comes out slightly above 0.3 and would otherwise
  // be refused against a balance of 0.3. Bets on opposite sides do not offset each other.
  if (liability > balance_ - open_liability_ + 1e-9) {
    return fail_all("INSUFFICIENT_FUNDS", "ERROR_IN_ORDER");
  }

  out.status = "SUCCESS";
  for (size_t i = 0; i < instructions.size(); ++i) {
    ScenarioOrder order;
    order.bet_id = std::to_string(310000000000LL + next_bet_++);
    order.market_id = market_id;
    order.race = race_index;
    order.place = place;
    order.runner = runners[i];
    order.side = instructions[i].side;
    order.amount = round2(*instructions[i].liability);
    order.placed = now;
    order.customer_order_ref = instructions[i].customer_order_ref;
    // Placing reserves money without touching balance_, which changes at settlement.
    open_liability_ += order.amount;
    out.instructions.push_back({"SUCCESS", std::nullopt, order.bet_id, now});
    orders_.push_back(std::move(order));
  }
  // Recorded on success alone, so a failed placement can be sent again with the same reference.
  if (has_ref) recent_refs_[*customer_ref] = now;
  return out;
}

std::vector<CurrentOrder> ExchangeScenario::current_orders() {
  const UtcTime now = clock_->utc_now();
  std::lock_guard lock(mutex_);
  settle_due(now);
  std::vector<CurrentOrder> out;
  for (const ScenarioOrder& order : orders_) {
    const PlannedRace& race = plan_->races[order.race];
    CurrentOrder current;
    current.bet_id = order.bet_id;
    current.market_id = order.market_id;
    current.selection_id = race.runners[static_cast<size_t>(order.runner)].selection_id;
    current.side = order.side;
    current.amount = order.amount;
    current.placed = order.placed;
    current.customer_order_ref = order.customer_order_ref;
    current.status = now < race.start ? "EXECUTABLE" : "EXECUTION_COMPLETE";
    // Orders on a withdrawn runner are complete after the off but have nothing matched.
    if (now >= race.start && race.removed != order.runner) {
      const double price = plan_->bsp(order.race, order.place, order.runner);
      current.matched = race.start;
      current.price_matched = price;
      // A lay amount is a liability, so the stake follows from the price: 20 at 5.0 is 20 / 4 = 5.
      current.size_matched =
          round2(order.side == "LAY" ? order.amount / (price - 1) : order.amount);
    }
    out.push_back(std::move(current));
  }
  return out;
}

// The caller must hold mutex_. There is no timer: bets settle on the next call after the close,
// but carry the close as their settled time.
void ExchangeScenario::settle_due(UtcTime now) {
  // Orders settle market by market, so commission is charged on each market's net winnings.
  std::map<std::string, double> net_by_market;
  std::vector<ScenarioOrder> still_open;
  for (ScenarioOrder& order : orders_) {
    const PlannedRace& race = plan_->races[order.race];
    if (now < race.close) {
      still_open.push_back(std::move(order));
      continue;
    }
    open_liability_ -= order.amount;
    ClearedOrder cleared;
    cleared.bet_id = order.bet_id;
    cleared.market_id = order.market_id;
    cleared.event_id = race.event_id;
    cleared.event_type_id = race.greyhound ? kGreyhoundRacing : kHorseRacing;
    cleared.selection_id = race.runners[static_cast<size_t>(order.runner)].selection_id;
    cleared.side = order.side;
    cleared.placed = order.placed;
    cleared.settled = race.close;
    cleared.customer_order_ref = order.customer_order_ref;
    const bool lay = order.side == "LAY";
    cleared.price_requested = lay ? 1000.0 : 1.01;
    // A void bet gives back its liability and stays out of the market's net, so it affects neither
    // balance nor commission.
    if (race.removed == order.runner) {
      cleared.bet_status = "VOIDED";
    } else {
      cleared.bet_status = "SETTLED";
      cleared.matched = race.start;
      const double price = plan_->bsp(order.race, order.place, order.runner);
      cleared.price_matched = price;
      const double stake = lay ? order.amount / (price - 1) : order.amount;
      const bool won = race.winner(order.place, order.runner);
      // In a dead heat half the stake wins and half loses. A back of 10 at 5.0 gives 5 * 4 - 5 =
      // 15 instead of 40.
      const double k = (won && !order.place && race.dead_heat) ? 2.0 : 1.0;
      // The runner's side of the bet: a winner pays (price - 1) per unit of stake, a loser 1.
      const double runner_side = won ? (stake / k) * (price - 1) - stake * (k - 1) / k : -stake;
      // The layer gets the opposite result. A liability of 40 at 5.0 is a stake of 10, and a clear
      // win for the runner costs 10 * 4 = 40, exactly the amount reserved.
      cleared.profit = round2(lay ? -runner_side : runner_side);
      cleared.size_settled = round2(stake);
      // Follows the profit, not the finishing position: a dead-heat back of 10 at 1.5 makes 2.5 -
      // 5 = -2.5 and counts as lost.
      cleared.outcome = cleared.profit > 0 ? "WON" : "LOST";
      net_by_market[order.market_id] += cleared.profit;
    }
    cleared_.push_back(std::move(cleared));
  }
  orders_ = std::move(still_open);
  for (const auto& [market_id, net] : net_by_market) {
    // Losses are offset within a market before commission: +30 and -10 leave 20, which costs 1.00.
    // A market that ends level or down pays nothing.
    const double commission = net > 0 ? round2(net * kBaseRate / 100.0) : 0.0;
    balance_ = round2(balance_ + net - commission);
  }
  if (orders_.empty()) open_liability_ = 0;  // no rounding dust once nothing is open
}

std::vector<ClearedOrder> ExchangeScenario::cleared_orders() {
  const UtcTime now = clock_->utc_now();
  std::lock_guard lock(mutex_);
  settle_due(now);
  // The copy is made while the lock is held, so the caller can read it freely afterwards.
  return cleared_;
}

AccountFunds ExchangeScenario::funds() {
  const UtcTime now = clock_->utc_now();
  std::lock_guard lock(mutex_);
  settle_due(now);
  // The second figure is the exposure as a negative number: a balance of 1000 with 40 at risk
  // gives 960 and -40.
  return AccountFunds{round2(balance_ - open_liability_), round2(-open_liability_)};
}

std::map<int64_t, SpTaken> ExchangeScenario::sp_taken(const std::string& market_id) {
  const UtcTime now = clock_->utc_now();
  std::lock_guard lock(mutex_);
  settle_due(now);
  std::map<int64_t, SpTaken> out;
  for (const ScenarioOrder& order : orders_) {
    if (order.market_id != market_id) continue;
    const PlannedRace& race = plan_->races[order.race];
    if (now >= race.start) continue;  // reconciled: matched, no longer waiting
    // Creates an empty entry on first use, so selections without waiting orders are absent from
    // the result and an unknown market gives an empty map.
    SpTaken& taken = out[race.runners[static_cast<size_t>(order.runner)].selection_id];
    (order.side == "LAY" ? taken.lay_liability : taken.back_stake) += order.amount;
  }
  return out;
}

}  // namespace orvanta::sandbox
