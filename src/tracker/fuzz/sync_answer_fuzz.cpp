// libFuzzer target: arbitrary bytes as the tracker service's sync/ answer, parsed as the vendor
// client parses it and applied to a bet tracker with two bets (r,a,b,1 and r,a,b,2) by
// apply_server_revisions, all or nothing. Before each input the revisions of the one before are
// forgotten, so every input starts from the same cursor.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/vendor_client.h"
#include "tracker/cloud_sync.h"
#include "tracker/tracker_store.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Json bet(const std::string& id) {
  return Json{{"datetime", "2025-03-01T14:00:00"},
              {"markets", R"({"market_id": "1.1", "selection_id": 11, "bsp": null})"},
              {"race_name", "r"},
              {"runner_name", "Fast Horse"},
              {"bookmaker_name", "Betfred"},
              {"event_type", "Racing"},
              {"race_type", "GB"},
              {"win_odds", "5.0"},
              {"stake", "10"},
              {"bet_type", "WIN"},
              {"bookmaker_status", "no_response"},
              {"client_id", "1234"},
              {"bet_identifier", id},
              {"results_needed", 1}};
}

struct Tracker {
  orvanta::FakeClock clock;
  std::unique_ptr<orvanta::tracker::TrackerStore> store;
  Tracker() {
    spdlog::set_level(spdlog::level::off);
    fs::path dir = fs::temp_directory_path() / ("sync_answer_fuzz." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = std::make_unique<orvanta::tracker::TrackerStore>(dir / "bet_tracker.db", clock);
    store->check_tracker();
    for (const char* id : {"r,a,b,1", "r,a,b,2"}) store->new_entry(bet(id));
    store->commit();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tracker tracker;
  orvanta::core::HttpResponse response;
  response.status = 200;
  response.method = "POST";
  response.url = "https://vendor.invalid/tracker/sync/";
  response.body.assign(reinterpret_cast<const char*>(data), size);
  Json answer;
  try {
    answer = response.json();
  } catch (const orvanta::core::VendorHttpError& e) {
    if (e.kind() != orvanta::core::HttpErrorKind::bad_json) __builtin_trap();
    return 0;  // send_tracker_updates logs it
  }
  if (!answer.is_object()) return 0;  // refused before it is applied
  tracker.store->db().write("DELETE FROM bet_revisions");
  tracker.store->set_last_revision_id(0);
  tracker.store->commit();
  (void)orvanta::tracker::apply_server_revisions(*tracker.store, answer, tracker.clock);
  return 0;
}
