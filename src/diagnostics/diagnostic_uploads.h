// DiagnosticUploads: the admission of the older diagnostic uploads (saved bookmaker pages and
// screenshots) and their sending over the cancellable transport.
//
// An upload is admitted only while admission is open (no withdrawal, no purge marker), the
// setting `extra_diagnostic_data` and the account's advanced-diagnostics flag are on, and the
// signed-in account's consent allows capture. It is registered as an active transfer, so closing
// admission cancels it; a change of the permission generation or of the signed-in account while
// it runs turns its result into Cancelled. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/flight_recordings.h"
#include "diagnostics/upload_transport.h"

namespace orvanta::diagnostics {

struct DiagnosticUploadDeps {
  FlightRecordings& recordings;
  UploadTransport& transport;
  std::function<bool()> extra_diagnostic_data;
  std::function<bool()> advanced_diagnostics;  // the account's flag
  std::function<std::string()> signed_in_client_id;
  std::function<bool(const std::string& client_id)> capture_allowed;
};

class DiagnosticUploads {
 public:
  explicit DiagnosticUploads(DiagnosticUploadDeps deps) : deps_(std::move(deps)) {}

  bool diagnostic_upload_allowed();
  // Sends the form with `client_id` set to the signed-in account (replacing any given). Throws
  // Cancelled when not admitted or cancelled, TransportError for another failure.
  UploadResponse post_diagnostic(const std::string& url, FormFields fields,
                                 const std::vector<FilePart>& files,
                                 std::chrono::milliseconds time_limit = std::chrono::seconds(60));

 private:
  DiagnosticUploadDeps deps_;
};

}  // namespace orvanta::diagnostics
