// ConsentToggle: the user's Advanced Diagnostics switch, which grants or withdraws consent and
// opens or closes recording admission together with the stored setting.
//
// Turning it on asks the consent service for a grant first, then, holding the consent lock,
// checks that no withdrawal is unfinished and that the local clean-up of earlier recordings is
// complete before the setting is saved. Turning it off (and a failed save, which counts as off)
// stores a withdrawal, closes admission, purges local recordings and then releases the withdrawal
// for sending. The reason of a refusal is kept as the settings' last error for the GUI.
// Thread-safe: the consent lock serialises the switch.
#pragma once

#include <functional>
#include <string>

#include "core/settings.h"
#include "diagnostics/diagnostic_consent.h"
#include "diagnostics/flight_recordings.h"

namespace orvanta::diagnostics {

class ConsentToggle {
 public:
  ConsentToggle(DiagnosticConsent& consent, FlightRecordings& recordings, core::Settings& settings,
                std::function<std::string()> client_id)
      : consent_(consent),
        recordings_(recordings),
        settings_(settings),
        client_id_(std::move(client_id)) {}

  // toggle_extra_diagnostic_data: the stored `extra_diagnostic_data` afterwards.
  bool toggle(bool enable);

 private:
  DiagnosticConsent& consent_;
  FlightRecordings& recordings_;
  core::Settings& settings_;
  std::function<std::string()> client_id_;
};

}  // namespace orvanta::diagnostics
