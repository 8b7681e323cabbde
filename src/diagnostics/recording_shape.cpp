/*
 * Checks a compressed recording and counts its frames and log entries without building the whole
 * JSON document in memory. Decompressed text flows from RecordingText through the JSON parser into
 * ShapeReader, which tracks the nesting depth and the current keys and copies just the capture
 * policy. The two are tied together: parser events tell RecordingText that progress was made, and
 * it refuses more text when they stay away too long. The verdict is given after the parse, and
 * failures reach the caller as InvalidRecording.
 */
#include "diagnostics/recording_shape.h"

#include <istream>
#include <string>
#include <vector>

#include "diagnostics/gzip.h"
#include "util/json_limited.h"

namespace orvanta::diagnostics {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxGap = 1024 * 1024;
// Counts the policy value itself and everything nested in it: {"formValueRedaction": "all",
// "revision": 1} makes 3.
constexpr size_t kMaxPolicyValues = 64;

// The decompressed text, refusing to hand out more than kMaxGap bytes since the reader last
// noted progress: between two values the parser holds the token it is reading.
class RecordingText : public GunzipStreamBuf {
 public:
  RecordingText(std::string_view data, size_t max_text)
      : GunzipStreamBuf(data, max_text, "Uncompressed recording exceeds 100 MB") {}

  void note_progress() { mark_ = consumed(); }

 protected:
  int_type underflow() override {
    // Checked only when a block is used up, so the limit is approximate. With 64 KiB blocks and
    // mark_ at 0, 16 blocks make exactly 1 MiB and still pass; the refill after the 17th throws.
    if (gptr() >= egptr() && consumed() - mark_ > kMaxGap) {
      throw InvalidRecording("Flight recording holds a value longer than 1 MiB");
    }
    return GunzipStreamBuf::underflow();
  }

 private:
  size_t mark_ = 0;
};

enum class TopKey { other, frames, version, capture_policy, logs };
enum class LogKey { other, background, content };

// Parser events in, counts and the capture policy out.
class ShapeReader {
 public:
  explicit ShapeReader(RecordingText& text) : text_(text) {}

  bool null() { return scalar(Json()); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(Json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(value); }
  bool string(Json::string_t& value) { return scalar(std::move(value)); }
  bool binary(Json::binary_t&) { return fail("Invalid flight recording structure"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    text_.note_progress();
    // depth_ is the number of open containers, so 1 means a key of the top-level object and 2 a
    // key one level below.
    if (depth_ == 1) {
      top_key_ = name == "frames"          ? TopKey::frames
                 : name == "version"       ? TopKey::version
                 : name == "capturePolicy" ? TopKey::capture_policy
                 : name == "logs"          ? TopKey::logs
                                           : TopKey::other;
    } else if (depth_ == 2 && top_key_ == TopKey::logs && logs_object_) {
      log_key_ = name == "background" ? LogKey::background
                 : name == "content"  ? LogKey::content
                                      : LogKey::other;
    }
    // Must follow the comparisons above, since it moves name away.
    if (!building_.empty()) policy_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    return fail(error.what());
  }

  // After a complete parse: the shape, or InvalidRecording.
  RecordingShape result(const Json& capture_policy) const {
    // A failed parse leaves partial counts, so the error is tested before any of them.
    if (!error_.empty()) throw InvalidRecording(error_);
    if (!top_object_ || !frames_list_) {
      throw InvalidRecording("Invalid flight recording structure");
    }
    // A recording without a capturePolicy leaves policy_ null, which does not equal a policy
    // object.
    if (!version_2_ || policy_too_large_ || policy_ != capture_policy) {
      throw InvalidRecording("Missing or unsupported comprehensive form redaction policy");
    }
    RecordingShape shape;
    shape.frame_count = frames_;
    if (logs_object_) {
      if (background_list_) shape.background_log_count = background_;
      if (content_list_) shape.content_log_count = content_;
    }
    return shape;
  }

 private:
  bool fail(std::string message) {
    // The first message is kept, and returning false makes the parser stop.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Counts the value that begins now at depth_, with `value` its scalar or its empty container.
  void count(const Json& value) {
    if (depth_ == 0) {
      top_object_ = value.is_object();
    } else if (depth_ == 1) {
      switch (top_key_) {
        case TopKey::frames:
          // A repeated key starts over, so the last one wins: {"frames": [1, 2], "frames": [3]}
          // counts 1.
          frames_list_ = value.is_array();
          frames_ = 0;
          break;
        case TopKey::version:
          // The comparison is numeric, so 2.0 passes as well, while the string "2" does not.
          version_2_ = value.is_number() && value == 2;
          break;
        case TopKey::logs:
          logs_object_ = value.is_object();
          // Clears what an earlier logs value left behind, so its lists cannot count towards this
          // one.
          background_list_ = content_list_ = false;
          background_ = content_ = 0;
          break;
        default:
          break;
      }
    } else if (depth_ == 2) {
      if (top_key_ == TopKey::frames && frames_list_) ++frames_;
      if (top_key_ == TopKey::logs && logs_object_) {
        if (log_key_ == LogKey::background) {
          background_list_ = value.is_array();
          background_ = 0;
        } else if (log_key_ == LogKey::content) {
          content_list_ = value.is_array();
          content_ = 0;
        }
      }
    } else if (depth_ == 3 && top_key_ == TopKey::logs && logs_object_) {
      if (log_key_ == LogKey::background && background_list_) ++background_;
      if (log_key_ == LogKey::content && content_list_) ++content_;
    }
  }

  // Adds the value to the capture policy being copied; the new value's place, or null when it
  // is not being copied.
  Json* copy(Json value) {
    if (depth_ == 1 && top_key_ == TopKey::capture_policy) {
      policy_ = std::move(value);
      policy_too_large_ = false;
      policy_values_ = 1;
      return &policy_;
    }
    if (building_.empty()) return nullptr;
    if (++policy_values_ > kMaxPolicyValues) {
      policy_too_large_ = true;
      // Ends the copying but not the parse. The oversized policy is refused in result(), unless a
      // later capturePolicy key replaces it.
      building_.clear();
      return nullptr;
    }
    // building_ holds the chain of open policy containers, innermost last. Adding to the innermost
    // may move its closed elements but none of the open ones, so the stored pointers stay valid.
    Json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[policy_key_];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(Json value) {
    text_.note_progress();
    // count() must see the value before copy() moves it away.
    count(value);
    copy(std::move(value));
    return true;
  }

  bool open(Json empty) {
    text_.note_progress();
    // Refused before anything is recorded, which bounds containers_ and the nesting of the copied
    // policy.
    if (depth_ >= kMaxJsonDepth) {
      return fail("JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    count(empty);
    Json* place = copy(std::move(empty));
    if (place) building_.push_back(place);
    // Pushed for copied and skipped containers alike, so that close() knows whether building_ has
    // an entry to drop.
    containers_.push_back(place != nullptr);
    ++depth_;
    return true;
  }

  bool close() {
    text_.note_progress();
    --depth_;
    // The second test is needed because copy() empties building_ when the policy grows too large,
    // while containers_ still marks the open ones as copied.
    if (containers_.back() && !building_.empty()) building_.pop_back();
    containers_.pop_back();
    return true;
  }

  RecordingText& text_;
  int depth_ = 0;
  std::vector<bool> containers_;  // per open container: whether it is being copied
  TopKey top_key_ = TopKey::other;
  LogKey log_key_ = LogKey::other;
  bool top_object_ = false;
  bool frames_list_ = false;
  bool version_2_ = false;
  bool logs_object_ = false;
  bool background_list_ = false;
  bool content_list_ = false;
  size_t frames_ = 0;
  size_t background_ = 0;
  size_t content_ = 0;
  Json policy_;
  std::vector<Json*> building_;
  std::string policy_key_;
  size_t policy_values_ = 0;
  bool policy_too_large_ = false;
  std::string error_;
};

}  // namespace

RecordingShape check_recording(std::string_view data, const Json& capture_policy, size_t max_text) {
  try {
    RecordingText text(data, max_text);
    std::istream stream(&text);
    ShapeReader reader(text);
    // The return value can be ignored: a refusal or syntax error is stored in the reader, and
    // result() throws it.
    Json::sax_parse(stream, &reader);
    return reader.result(capture_policy);
  } catch (const InvalidRecording&) {
    throw;
  } catch (const std::exception& e) {
    // Turns decompression errors such as GzipError into InvalidRecording with the same text, so
    // callers have one type to handle.
    throw InvalidRecording(e.what());
  }
}

}  // namespace orvanta::diagnostics
