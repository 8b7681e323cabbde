// libFuzzer target: arbitrary bytes as an answer from the vendor's service (accounts, update check,
// tracker sync, diagnostics all read theirs through HttpResponse): the first line is a Retry-After
// value, the rest the body, parsed as JSON the way every caller does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vendor_client.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  orvanta::core::HttpResponse response;
  response.status = 200;
  response.method = "GET";
  response.url = "https://vendor.invalid/api";
  if (newline != std::string_view::npos) {
    response.headers.add("Retry-After", std::string(input.substr(0, newline)));
    response.body = std::string(input.substr(newline + 1));
  } else {
    response.body = std::string(input);
  }
  orvanta::FakeClock clock;
  if (auto wait = response.retry_after(clock); wait && wait->count() < 0) __builtin_trap();
  try {
    (void)response.json().dump();
  } catch (const orvanta::core::VendorHttpError& e) {
    if (e.kind() != orvanta::core::HttpErrorKind::bad_json) __builtin_trap();
  }
  return 0;
}
