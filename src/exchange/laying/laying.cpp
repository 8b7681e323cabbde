#include "exchange/laying/laying.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/logging.h"
#include "exchange/api/api_error.h"
#include "exchange/laying/lay_messages.h"
#include "exchange/laying/lay_strategy.h"
#include "util/ids.h"
#include "util/json_text.h"

namespace orvanta::exchange {
namespace {

constexpr int kMaxAttempts = 3;
constexpr size_t kFailuresThatStop = 3;
constexpr const char* kFailureSource = "Betfair Exchange";
// The exchange's answer to a placement call whose reference it saw within the last 60 seconds.
constexpr const char* kDuplicateTransaction = "DUPLICATE_TRANSACTION";

// A number as the log writes it (5.2, 4.0); empty when absent.
std::string number_text(const std::optional<double>& value) {
  return value ? json_text::compact_ascii(nlohmann::json(*value)) : std::string();
}

std::string text_field(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// What a request needs of its race, read in one short lock.
struct Laying::RaceView {
  bool exists = false;
  bool off = false;
  UtcTime start_time{};
  std::optional<core::BetRecord> bet;
};

Laying::Laying(core::SharedState& state, LayExchange& exchange, std::function<double()> commission,
               LayingOptions options)
    : state_(state),
      exchange_(exchange),
      commission_(std::move(commission)),
      options_(options),
      log_(core::logger("laying")) {}

void Laying::run(const core::StopPredicate& stop) {
  while (pass(stop())) state_.clock().sleep(options_.pass_interval);
}

bool Laying::pass(bool stopping) {
  if (stopping) {
    if (requests_.empty()) return false;
  } else if (state_.recent_lay_failures.with([](auto& f) { return f.size(); }) >=
             kFailuresThatStop) {
    if (requests_.empty()) {
      auto failures =
          state_.recent_lay_failures.with([](auto& list) { return std::exchange(list, {}); });
      state_.queues.gui_queue.put(stop_app_message(failures));
    }
  } else {
    take_new_item();
  }
  process_pending();
  return true;
}

void Laying::take_new_item() {
  try {
    auto item = state_.queues.lay_request_queue.get(options_.take_wait);
    if (item) new_lay_requests(*item);
  } catch (const std::exception& error) {
    log_->error("Failed to take new lay request: {}", error.what());
  }
}

void Laying::process_pending() {
  // A finished request leaves the list at once; the one that moves into its place waits for the
  // next pass.
  for (size_t i = 0; i < requests_.size(); ++i) {
    bool done = false;
    try {
      done = handle(requests_[i]);
    } catch (const std::exception& error) {
      log_->error("Failed to handle lay request {}: {}", requests_[i].bet_identifier, error.what());
    }
    if (done) requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  publish_pending();
}

void Laying::publish_pending() {
  std::vector<PendingLeg> legs;
  legs.reserve(requests_.size());
  for (const auto& request : requests_) {
    legs.push_back({request.race_name, request.bet_identifier, request.bet_type, request.bet_info});
  }
  std::lock_guard lock(pending_mutex_);
  pending_legs_ = std::move(legs);
  pending_count_ = pending_legs_.size();
}

std::vector<Laying::PendingLeg> Laying::pending_legs() const {
  std::lock_guard lock(pending_mutex_);
  return pending_legs_;
}

void Laying::new_lay_requests(const nlohmann::json& item) {
  const std::string race_name = text_field(item, "race_name");
  const std::string identifier = text_field(item, "bet_identifier");

  std::optional<std::string> race_type;
  std::optional<core::BetRecord> bet;
  state_.current_races.with([&](auto& races) {
    auto race = races.find(race_name);
    if (race == races.end()) return;
    race_type = race->second.race_type;
    auto found = race->second.bets.find(identifier);
    if (found != race->second.bets.end()) bet = found->second;
  });
  if (!race_type || !bet) {
    log_->error("Failed to process new lay request: {}", identifier);
    return;
  }

  // The win market of an each-way bet is the record's main market.
  const std::string market_id = bet->market.market_id;
  const std::int64_t selection_id = bet->market.selection_id;
  if (*race_type == "US") return;
  for (const auto& pending : requests_) {
    if (pending.selection_id == selection_id && pending.bet_info.bookmaker == bet->bookmaker)
      return;
  }

  const auto settings = state_.bookmakers.lay_settings.get();
  LayRequest request;
  request.request_time = state_.clock().local_now();
  request.bet_type = "win";
  request.commission = commission_ ? commission_() : 0;
  request.market_id = market_id;
  request.selection_id = selection_id;
  request.bet_info = *bet;
  request.bet_identifier = identifier;
  request.race_name = race_name;
  request.customer_order_ref = hex_id32();
  request.customer_ref = hex_id32();
  requests_.push_back(request);
  publish_pending();
  log_->info("Added win lay to queue: {}", json_text::spaced_ascii(to_json(request, settings)));

  if (bet->each_way() && !bet->place_market.market_id.empty()) {
    request.bet_type = "place";
    request.market_id = bet->place_market.market_id;
    request.customer_order_ref = hex_id32();
    request.customer_ref = hex_id32();
    requests_.push_back(request);
    publish_pending();
    log_->info("Added place lay to queue: {}", json_text::spaced_ascii(to_json(request, settings)));
  }
}

Laying::RaceView Laying::look_up(const LayRequest& request) {
  RaceView view;
  state_.current_races.with([&](auto& races) {
    auto race = races.find(request.race_name);
    if (race == races.end()) return;
    view.exists = true;
    view.off = race->second.race_off_time.has_value();
    view.start_time = race->second.start_time;
    auto bet = race->second.bets.find(request.bet_identifier);
    if (bet != race->second.bets.end()) view.bet = bet->second;
  });
  return view;
}

void Laying::send_status(const LayRequest& request) {
  state_.queues.bet_tracker_queue.put(bet_update_message(request));
}

bool Laying::handle(LayRequest& request) {
  // The exchange's trouble is no attempt: the request waits for it as it stands.
  if (!exchange_.usable()) return false;
  RaceView race = look_up(request);
  // The bet record as it stands now (its stake is set while the back bet is placed).
  if (race.bet) request.bet_info = *race.bet;

  const bool exhausted = request.attempts >= kMaxAttempts;
  // A placement whose answer was lost may have laid the bet: the exchange is asked before the lay
  // is given up or placed again.
  if (request.placement_unknown) {
    switch (check_lost_placement(request, race.off || !race.exists)) {
      case LostPlacement::laid:
        return true;
      case LostPlacement::absent:
        break;
      case LostPlacement::waiting:
        return false;
      case LostPlacement::unknown:
        if (!exhausted && race.exists) {
          ++request.attempts;
          return false;
        }
        log_->warn("Giving up a lay whose placement is unknown: {} (customer order ref {})",
                   request.bet_identifier, request.customer_order_ref);
        break;
    }
  }

  // Give up: three failed attempts, a race that is off, or a race that is gone.
  if (exhausted) {
    core::FailureEntry failure{request.race_name, kFailureSource, request.status.lay_status};
    state_.recent_lay_failures.with([&](auto& list) { list.push_back(std::move(failure)); });
  }
  if (race.exists && race.off) {
    request.status.lay_status = lay_status::kFailedRaceOff;
  } else if (!race.exists) {
    request.status.lay_status = lay_status::kFailedNoRace;
  }
  if (exhausted || race.off || !race.exists) {
    send_status(request);
    return true;
  }

  StrategyResult result;
  try {
    LayContext context{request.market_id, request.selection_id, request.bet_info.stake,
                       race.start_time, state_.get_utc_now()};
    result = run_lay_strategy(state_.bookmakers.lay_settings.get(), context, exchange_);
  } catch (const std::exception& error) {
    log_->error("Lay strategy failed for {}: {}", request.bet_identifier, error.what());
    request.status.lay_status = lay_status::kFailedStrategy;
    ++request.attempts;
    return false;
  }

  LayStatus next = merged(request.status, result.status);
  if (next != request.status) {
    request.status = std::move(next);
    send_status(request);
  }
  if (request.status.lay_status == lay_status::kBelowMinLiability ||
      request.status.lay_status == lay_status::kNotLayed) {
    return true;
  }
  if (!result.liability) return false;
  return place(request, *result.liability);
}

Laying::LostPlacement Laying::check_lost_placement(LayRequest& request, bool include_cleared) {
  std::optional<FoundLay> found;
  try {
    found = exchange_.find_lay(request.market_id, request.customer_order_ref, include_cleared);
  } catch (const std::exception& error) {
    log_->warn("Lay check failed for {}: {}", request.bet_identifier, error.what());
    return is_session_error(error) || is_unreachable_error(error) ? LostPlacement::waiting
                                                                  : LostPlacement::unknown;
  }
  request.placement_unknown = false;
  if (!found) {
    log_->info("No lay on the exchange for {} (customer order ref {})", request.bet_identifier,
               request.customer_order_ref);
    return LostPlacement::absent;
  }
  log_->info("Lay found on the exchange for {} (customer order ref {})", request.bet_identifier,
             request.customer_order_ref);
  succeed(request, LayBet{found->bet_id, found->average_price_matched, found->size_matched});
  return LostPlacement::laid;
}

void Laying::succeed(LayRequest& request, LayBet bet) {
  log_->info("Status: SUCCESS, BetId: {}, Average Price Matched: {}, Size Matched: {}",
             bet.bet_id.value_or(""), number_text(bet.average_price_matched),
             number_text(bet.size_matched));
  request.status.lay_status = lay_status::kSuccess;
  request.status.lay_bet = std::move(bet);
  state_.recent_lay_failures.with([](auto& list) { list.clear(); });
  send_status(request);
}

bool Laying::place(LayRequest& request, double liability) {
  PlaceExecutionReport report;
  try {
    report = exchange_.place_market_on_close_lay(
        request.market_id, request.selection_id, liability,
        LayOrderRefs{request.customer_ref, request.customer_order_ref});
  } catch (const std::exception& error) {
    if (is_session_error(error)) {
      // Refused before anything was placed: tried again with the new session.
      log_->warn("Lay not placed, the exchange refused the session: {}", request.bet_identifier);
      return false;
    }
    log_->warn("LAY FAILED");
    log_->warn("API Error: {}", error.what());
    request.status.lay_status = lay_status::kFailedApiPlaceError;
    request.placement_unknown = true;
    // No answer: the exchange's trouble, not an attempt (it is asked about the lay once back).
    if (!is_unreachable_error(error)) ++request.attempts;
    return false;
  }

  const PlaceInstructionReport* first =
      report.instructionReports.empty() ? nullptr : &report.instructionReports.front();
  if (first && first->status == "SUCCESS") {
    succeed(request, LayBet{first->betId, first->averagePriceMatched, first->sizeMatched});
    return true;
  }

  const std::string error_code = report.errorCode.value_or("");
  if (error_code == kDuplicateTransaction) {
    // An earlier call with this reference placed the lay: it counts as placed, never again.
    log_->warn("PlaceOrders error_code : {} (the lay was placed by an earlier call)", error_code);
    std::optional<FoundLay> found;
    try {
      found = exchange_.find_lay(request.market_id, request.customer_order_ref, false);
    } catch (const std::exception& error) {
      log_->warn("Lay check failed for {}: {}", request.bet_identifier, error.what());
    }
    if (!found) {
      log_->warn("The placed lay was not found: {} (customer order ref {})", request.bet_identifier,
                 request.customer_order_ref);
    }
    succeed(request, found
                         ? LayBet{found->bet_id, found->average_price_matched, found->size_matched}
                         : LayBet{});
    return true;
  }

  log_->warn("LAY FAILED");
  log_->warn("PlaceOrders error_code : {}", error_code);
  log_->warn("PlaceOrderInstructionReports error_code : {}",
             first ? first->errorCode.value_or("") : std::string());
  log_->warn("{}", json_text::spaced_ascii(core::bet_record_json(request.bet_info)));
  ++request.attempts;
  if (report.status == "TIMEOUT" || (first && first->status == "TIMEOUT")) {
    // The exchange itself could not say whether the lay was placed.
    request.status.lay_status = lay_status::kFailedApiPlaceError;
    request.placement_unknown = true;
    return false;
  }
  request.status.lay_status = error_code == "INSUFFICIENT_FUNDS"
                                  ? lay_status::kFailedInsufficientFunds
                                  : lay_status::kFailedApiReportError;
  // The exchange refused the call and placed nothing: the next call is a new transaction.
  request.customer_ref = hex_id32();
  return false;
}

}  // namespace orvanta::exchange
