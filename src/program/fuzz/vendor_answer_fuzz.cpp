// libFuzzer target: arbitrary bytes as an answer from the vendor's services. The first line is a
// Retry-After value; the rest is the body, parsed as every vendor call parses it (HttpResponse)
// and then read by each endpoint's own reader: the accounts answer (with the race links and the
// recording policy it carries, applied to a fresh shared state), the update check, the tracker's
// dates, and the diagnostics service's log offset, consent and flight-recording answers. Only the
// exceptions each reader's caller handles may escape it.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/shared_state.h"
#include "core/update_check.h"
#include "core/vendor_client.h"
#include "diagnostics/service_answers.h"
#include "gui/account_data.h"
#include "tracker/cloud_sync.h"
#include "util/clock.h"

namespace {

using orvanta::core::HttpErrorKind;
using orvanta::core::HttpResponse;
using orvanta::core::VendorHttpError;

// Read as JSON: the readers of the accounts, update-check and tracker answers.
void read_json_answers(const nlohmann::json& json,
                       const std::shared_ptr<orvanta::FakeClock>& clock) {
  (void)orvanta::core::read_update_answer(json, "1.3.0");
  try {
    (void)orvanta::tracker::read_server_dates(json);
  } catch (const std::exception&) {
    // get_server_dates logs it and skips the sync
  }
  if (!json.is_object()) return;  // the account check refuses it before reading
  orvanta::core::SharedState state(orvanta::core::ServiceConfig{}, orvanta::platform::Paths{},
                                   clock);
  orvanta::gui::AccountAnswer answer = orvanta::gui::read_account_answer(json);
  orvanta::gui::set_races(state, answer.races);
  auto& permission = state.recording_permission;
  permission.with_lock([&] {
    permission.set_diagnostic_consent(json);
    permission.set_flight_recordings(json.value("flight_recordings", nlohmann::json::object()),
                                     true);
  });
}

// Read from the text: the diagnostics service's answers, each parsed by its reader.
void read_diagnostics_answers(std::string_view body) {
  namespace d = orvanta::diagnostics;
  try {
    (void)d::read_log_offset_answer(body);
  } catch (const std::exception&) {
    // the uploader reports it and waits
  }
  try {
    (void)d::read_consent_state(body, "1");
    (void)d::read_consent_grant(body, "1");
  } catch (const std::exception&) {
    // the grant is not acknowledged
  }
  (void)d::read_withdrawal_ack(body);
  (void)d::upload_acknowledged(d::read_upload_answer(body), "SUCCESS", "recording-1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto clock = [] {
    spdlog::set_level(spdlog::level::off);
    return std::make_shared<orvanta::FakeClock>();
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  HttpResponse response;
  response.status = 200;
  response.method = "GET";
  response.url = "https://vendor.invalid/api";
  if (newline != std::string_view::npos) {
    response.headers.add("Retry-After", std::string(input.substr(0, newline)));
    response.body = std::string(input.substr(newline + 1));
  } else {
    response.body = std::string(input);
  }
  if (auto wait = response.retry_after(*clock); wait && wait->count() < 0) __builtin_trap();
  try {
    read_json_answers(response.json(), clock);
  } catch (const VendorHttpError& e) {
    if (e.kind() != HttpErrorKind::bad_json) __builtin_trap();
  }
  read_diagnostics_answers(response.body);
  return 0;
}
