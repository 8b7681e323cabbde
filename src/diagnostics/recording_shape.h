// The shape check of a flight recording: the gzip data the extension sent must decompress to a
// JSON object with a list `frames`, `version` 2 and the capture policy the program demands.
//
// The check reads the decompressed text as a stream and builds no tree: it keeps only the counts
// and the small `capturePolicy` value, so its memory stays a few megabytes whatever the archive
// expands to (at most 100 MiB of text is read). The same rules as a full parse otherwise: the
// text must be complete JSON, nested no deeper than kMaxJsonDepth, and of a key given twice the
// last one counts. One string, number or run of white space longer than 1 MiB is refused, since
// the parser would have to hold it whole. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace orvanta::diagnostics {

// The largest decompressed recording.
inline constexpr size_t kMaxUncompressedRecording = 104857600;

// What a recording that passed the check holds.
struct RecordingShape {
  size_t frame_count = 0;
  size_t background_log_count = 0;  // length of logs.background, 0 when absent
  size_t content_log_count = 0;     // length of logs.content, 0 when absent
};

class InvalidRecording : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shape of gzip `data`, or InvalidRecording with the reason: "Uncompressed recording exceeds
// 100 MB", "Invalid flight recording structure", "Missing or unsupported comprehensive form
// redaction policy", or the gzip or JSON error.
// `max_text` is the bound on the decompressed size (smaller in tests).
RecordingShape check_recording(std::string_view data, const nlohmann::json& capture_policy,
                               size_t max_text = kMaxUncompressedRecording);

}  // namespace orvanta::diagnostics
