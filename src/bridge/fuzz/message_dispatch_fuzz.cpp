// libFuzzer target: one extension message request (POST /) as the loopback server receives it
// once the message token has been accepted. The first byte chooses the Content-Type (byte % 3:
// a URL-encoded form, a multipart form with the boundary kBoundary, or a body that is not a form);
// the rest is the body. The body is read as the server reads it (MessageForm), the field "json"
// is parsed, and the message goes through MessageDispatch with the full handler table (status
// handlers, odds intake, automation responses) over a small race catalogue, each input on a fresh
// shared state at the same fake time.
//
// The errors the server answers 400 or 500 for are expected: a body that is not a form or has no
// "json" field, text that is not JSON, and what the handlers raise for a malformed message
// (json type and range errors, std::invalid_argument). Anything else that escapes ends the run
// as a crash, and so does an answer that is not valid UTF-8 (the server would hide it by
// replacing the bad bytes) or a 403 that says more than `{}`.
//
// Blocking seams never block here: `check` takes a queued command without waiting, and the
// diagnostic upload answers from the uploaded page itself.
//
// Run with -close_fd_mask=1: unknown methods are written to standard output.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/automation_responses.h"
#include "bridge/message_dispatch.h"
#include "bridge/message_form.h"
#include "bridge/odds_intake.h"
#include "bridge/status_handlers.h"
#include "core/logging.h"
#include "core/shared_state.h"
#include "util/clock.h"
#include "util/json_limited.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvanta;
using namespace orvanta::bridge;

constexpr std::string_view kBoundary = "OrvantaFormBoundary";
constexpr const char* kKempton = "14:30 Kempton";
constexpr const char* kRomford = "14:05 Romford";
constexpr const char* kAscot = "13:50 Ascot";
constexpr const char* kBetId = "14:30 Kempton,Fast Horse,Betfred,2025-03-01T14:22:05.123456";
constexpr int64_t kSelection = 4242;
// Runs between two fresh application log files, so that the log does not fill the disk.
constexpr unsigned kRunsPerLogFile = 4096;

// 2025-03-01 14:22:05 UTC; the local zone is UTC.
const UtcTime kNow = UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) +
                     std::chrono::hours(14) + std::chrono::minutes(22) + std::chrono::seconds(5);

fs::path g_home;
std::shared_ptr<FakeClock> g_log_clock;
fs::path g_log_file;

// ---- The program around the dispatch ---------------------------------------------------------

StatusHandlerSeams status_seams() {
  StatusHandlerSeams seams;
  seams.wait_for_command = [](core::Queue& queue, Microseconds) { return queue.try_get(); };
  seams.window_request_pending = [](const std::string& ref_id) { return ref_id == "pending"; };
  seams.running_task_method = [](const std::string& bookmaker) {
    return bookmaker == "Coral" ? std::string("login") : std::string();
  };
  seams.diagnostic_upload_allowed = [] { return true; };
  // The vendor's answer comes from the saved page: empty cancels, "!" fails the transfer, a
  // leading "5" is a server error, anything else is the body of a 200.
  seams.post_diagnostic = [](const DiagnosticPost& post) -> DiagnosticReply {
    const std::string& page = post.file.content;
    if (page.empty()) throw UploadCancelled();
    if (page[0] == '!') throw std::runtime_error("Connection reset");
    return {page[0] == '5' ? 503 : 200, page};
  };
  return seams;
}

AutomationResponseSeams automation_seams() {
  AutomationResponseSeams seams;
  seams.deliver_window_reply = [](const std::string& ref_id, const json&) {
    return ref_id == "pending"    ? WindowReplyDelivery::delivered
           : ref_id == "answered" ? WindowReplyDelivery::duplicate
                                  : WindowReplyDelivery::unknown;
  };
  seams.play_bet_submitted_sound = [] {};
  return seams;
}

// Three races: one ahead with win and each-way markets and a bet, one in play whose odds count
// only from Coral's in-play page, and one completed.
void fill_catalogue(core::SharedState& state) {
  core::SportsbookMarket win;
  win.required_exchange_markets = {"WIN"};
  for (const char* name : {"2. Swift Lad", "Fast Horse", "3. Mr. Big", "1. Star", "Star"}) {
    win.runners[name] = core::SportsbookRunner{};
  }
  core::RaceRecord kempton;
  kempton.full_race_name = "14:30 Kempton Park";
  kempton.start_time = kNow + std::chrono::minutes(8);
  kempton.event_type = "Racing";
  kempton.race_type = "GB";
  kempton.status = "active";
  kempton.sportsbook["WIN"] = win;
  kempton.sportsbook["EACH_WAY"] = win;
  core::ExchangeMarket exchange_win;
  exchange_win.market_id = "1.234";
  exchange_win.runners[kSelection] =
      core::ExchangeRunner{"Fast Horse", 3.4, 3.5, state.utc_to_local(kNow)};
  kempton.exchange["WIN"] = exchange_win;
  core::BetRecord bet;
  bet.race_name = kKempton;
  bet.runner_name = "Fast Horse";
  bet.bookmaker = "Betfred";
  bet.bet_type = "WIN";
  bet.odds = 4.5;
  bet.market.selection_id = kSelection;
  kempton.bets[kBetId] = bet;

  core::RaceRecord romford;
  romford.start_time = kNow - std::chrono::minutes(17);
  romford.event_type = "Racing";
  romford.race_type = "DG";
  romford.status = "active";
  core::SportsbookMarket trap_win;
  for (const char* name : {"1. Trap One", "2. Fleet Foot"}) {
    trap_win.runners[name] = core::SportsbookRunner{};
  }
  romford.sportsbook["WIN"] = trap_win;
  romford.restart_on_inplay = true;
  romford.inplay_time = state.utc_to_local(kNow - std::chrono::minutes(1));
  romford.inplay_link_opened = {"Coral"};

  core::RaceRecord ascot;
  ascot.start_time = kNow - std::chrono::minutes(32);
  ascot.race_type = "GB";
  ascot.status = "completed";
  ascot.race_off_time = state.utc_to_local(kNow - std::chrono::minutes(31));
  ascot.sportsbook["WIN"] = win;

  state.current_races.with([&](auto& races) {
    races[kKempton] = kempton;
    races[kRomford] = romford;
    races[kAscot] = ascot;
  });
  state.diagnostic_data.with([](core::DiagnosticData& data) { data.race_odds[kKempton]; });
  state.bookmakers.selected_bookmakers.with([](auto& selected) {
    selected["Betfred"] = core::SelectedBookmaker{500, "2025-03-01T09:00:00", 500, 1};
  });
  state.bookmakers.training_bookmakers.with([](auto& training) {
    training["Coral"] = core::TrainingBookmaker{2, 0, {}};
  });
  state.client_session.with([](core::ClientSession& session) { session.client_id = "client-1"; });

  // Commands waiting for the next `check`: an expired window request, a live one, a race off.
  state.queues.automation_web_queue.put(
      {{"method", "create_bookmaker_window"}, {"bookmaker", "Betfred"}, {"ref_id", "expired"}});
  state.queues.automation_web_queue.put(
      {{"method", "create_bookmaker_window"}, {"bookmaker", "Betfred"}, {"ref_id", "pending"}});
  state.queues.automation_web_queue.put({{"method", "race_off"}, {"race_name", kRomford}});
}

struct Program {
  Program()
      : clock(std::make_shared<FakeClock>(kNow)),
        state(core::ServiceConfig{}, platform::Paths{g_home, g_home / "run", g_home}, clock),
        status(state, status_seams()),
        dispatch(state, handler_table(state, status)) {
    fill_catalogue(state);
  }

  static MessageHandlers handler_table(core::SharedState& state, StatusHandlers& status) {
    MessageHandlers handlers;
    add_status_handlers(handlers, status);
    add_odds_intake_handlers(handlers, state);
    add_automation_response_handlers(handlers, state, automation_seams());
    return handlers;
  }

  std::shared_ptr<FakeClock> clock;
  core::SharedState state;
  StatusHandlers status;
  MessageDispatch dispatch;
};

void remove_home() {
  std::error_code ec;
  fs::remove_all(g_home, ec);
}

// A fresh application log now and then.
void turn_log_over() {
  static unsigned runs = 0;
  if (++runs % kRunsPerLogFile != 0) return;
  core::close_logging();
  std::error_code ec;
  fs::remove(g_log_file, ec);
  g_log_file = core::init_logging(g_home / "logs", *g_log_clock);
}

// The answer must be what the server may send: text that is valid UTF-8 (the strict dump throws
// json::type_error 316 otherwise), and `{}` alone with a 403.
void check_answer(const DispatchResult& result) {
  (void)result.body.dump();
  if (result.status == 403 && result.body == json::object()) return;
  if (result.status == 200 && result.body.is_object() && result.body.contains("message")) return;
  std::fprintf(stderr, "Unexpected answer %d %s\n", result.status,
               result.body.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "orvanta_dispatch_fuzz_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_home = pattern;
  std::atexit(remove_home);
  g_log_clock = std::make_shared<FakeClock>(kNow);
  g_log_file = core::init_logging(g_home / "logs", *g_log_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  turn_log_over();
  static const std::string kContentTypes[] = {
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=" + std::string(kBoundary),
      "application/json",
  };
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  MessageForm form;
  if (!read_message_form(kContentTypes[data[0] % 3], body, form)) return 0;  // 400
  auto field = form.fields.find(kMessageField);
  if (field == form.fields.end()) return 0;  // 400

  Program program;
  try {
    json message = parse_json_limited(field->second);
    check_answer(program.dispatch.dispatch(message, form.files));
  } catch (const json::parse_error&) {
  } catch (const json::out_of_range&) {
  } catch (const json::type_error& e) {
    if (e.id == 316) throw;  // text that is not UTF-8: made by our own code
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
