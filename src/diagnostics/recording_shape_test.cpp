#include "diagnostics/recording_shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "diagnostics/flight_recordings.h"
#include "diagnostics/gzip.h"

namespace orvanta::diagnostics {
namespace {

using Json = nlohmann::json;

const char* const kHead = R"({"version": 2, "capturePolicy": {"formValueRedaction": "all", )"
                          R"("revision": 1}, )";

std::optional<RecordingShape> shape_of(const std::string& text, std::string* error) {
  try {
    return check_recording(gzip(text), capture_policy());
  } catch (const InvalidRecording& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::string many_ones(int count) {
  std::string text = "1";
  for (int i = 1; i < count; ++i) text += ", 1";
  return text;
}

TEST(RecordingShapeTest, CountsAndRefusals) {
  const std::string structure = "Invalid flight recording structure";
  const std::string policy = "Missing or unsupported comprehensive form redaction policy";
  struct Case {
    std::string name;
    std::string text;
    std::optional<RecordingShape> shape;  // nullopt: refused
    std::string error;                    // the start of the refusal's text
  };
  const Case cases[] = {
      {"frames and logs",
       std::string(kHead) +
           R"("frames": [{"kind": "step", "text": "a"}, [1, 2], "x"],
                                 "logs": {"background": ["l1"], "content": [{"a": [1]}, 2]}})",
       RecordingShape{3, 1, 2}, ""},
      {"no logs", std::string(kHead) + R"("frames": []})", RecordingShape{0, 0, 0}, ""},
      {"logs that are not lists count 0",
       std::string(kHead) + R"("frames": [1], "logs": {"background": {"a": 1}, "content": 3}})",
       RecordingShape{1, 0, 0}, ""},
      {"logs that are not an object count 0",
       std::string(kHead) + R"("frames": [1], "logs": [["background"], [1, 2]]})",
       RecordingShape{1, 0, 0}, ""},
      {"policy keys in another order, version 2.0",
       R"({"capturePolicy": {"revision": 1, "formValueRedaction": "all"}, "frames": [0],
           "version": 2.0})",
       RecordingShape{1, 0, 0}, ""},
      {"the last of a repeated key counts",
       std::string(kHead) + R"("frames": "no", "logs": {"content": [1]}, "frames": [1, 2],
                                "logs": {"background": [1]}, "version": 2})",
       RecordingShape{2, 1, 0}, ""},
      {"frames not a list", std::string(kHead) + R"("frames": {"0": 1}})", std::nullopt, structure},
      {"frames missing", std::string(kHead) + R"("logs": {}})", std::nullopt, structure},
      {"a list at the top", R"([{"version": 2, "frames": []}])", std::nullopt, structure},
      {"a repeated frames key that is no list",
       std::string(kHead) + R"("frames": [1], "frames": null})", std::nullopt, structure},
      {"version 1", R"({"version": 1, "capturePolicy": {"formValueRedaction": "all",
                       "revision": 1}, "frames": []})",
       std::nullopt, policy},
      {"version as text", R"({"version": "2", "capturePolicy": {"formValueRedaction": "all",
                             "revision": 1}, "frames": []})",
       std::nullopt, policy},
      {"no capture policy", R"({"version": 2, "frames": []})", std::nullopt, policy},
      {"a capture policy with more keys",
       R"({"version": 2, "capturePolicy": {"formValueRedaction": "all", "revision": 1, "x": 0},
           "frames": []})",
       std::nullopt, policy},
      {"a capture policy that is a large list",
       R"({"version": 2, "capturePolicy": [)" + many_ones(400) + R"(], "frames": []})",
       std::nullopt, policy},
      {"truncated JSON", std::string(kHead) + R"("frames": [1, 2)", std::nullopt,
       "[json.exception"},
      {"text after the object", std::string(kHead) + R"("frames": []} {})", std::nullopt,
       "[json.exception"},
      {"nested too deep inside a frame",
       std::string(kHead) + R"("frames": [)" + std::string(300, '[') + std::string(300, ']') + "]}",
       std::nullopt, "JSON nests deeper than 256"},
      {"a long text in a frame",
       std::string(kHead) + R"("frames": [")" + std::string(900 * 1024, 'a') + R"("]})",
       RecordingShape{1, 0, 0}, ""},
      {"a text longer than 1 MiB",
       std::string(kHead) + R"("frames": [")" + std::string(2 * 1024 * 1024, 'a') + R"("]})",
       std::nullopt, "Flight recording holds a value longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto shape = shape_of(c.text, &error);
    ASSERT_EQ(shape.has_value(), c.shape.has_value()) << error;
    if (shape) {
      EXPECT_EQ(shape->frame_count, c.shape->frame_count);
      EXPECT_EQ(shape->background_log_count, c.shape->background_log_count);
      EXPECT_EQ(shape->content_log_count, c.shape->content_log_count);
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
  }
}

TEST(RecordingShapeTest, GzipThatIsBrokenOrCut) {
  std::string whole = gzip(std::string(kHead) + R"("frames": []})");
  for (const std::string& data : {std::string("not gzip"), whole.substr(0, whole.size() - 6)}) {
    EXPECT_THROW(check_recording(data, capture_policy()), InvalidRecording);
  }
}

// A recording of `size` bytes: the head, then "0," frames up to the size.
std::string frames_recording(size_t size) {
  std::string text = std::string(kHead) + R"("frames": [)";
  size_t frames = (size - text.size() - 2) / 2;
  text.reserve(size);
  for (size_t i = 0; i < frames; ++i) text += "0,";
  text.back() = ']';
  text += '}';
  text.append(size - text.size(), ' ');
  return text;
}

// The bound on the decompressed text, shown at 256 KiB (the handler's is 100 MiB; the memory
// the check needs at that size is measured by bench/recording_check_benchmark).
TEST(RecordingShapeTest, TheDecompressedSizeIsBounded) {
  const size_t bound = 256 * 1024;
  std::string text = frames_recording(bound);
  auto shape = check_recording(gzip(text), capture_policy(), bound);
  EXPECT_EQ(shape.frame_count, (bound - std::string(kHead).size() - 13) / 2);
  text += ' ';
  try {
    check_recording(gzip(text), capture_policy(), bound);
    ADD_FAILURE() << "one byte over the bound was accepted";
  } catch (const InvalidRecording& e) {
    EXPECT_STREQ(e.what(), "Uncompressed recording exceeds 100 MB");
  }
}

}  // namespace
}  // namespace orvanta::diagnostics
