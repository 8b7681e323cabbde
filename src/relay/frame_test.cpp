#include "relay/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orvanta::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string le32(uint32_t n) {
  auto bytes = encode_length(n);
  // The explicit size keeps zero bytes: le32(5) holds three of them, and a C-string constructor
  // would stop at the first.
  return std::string(bytes.data(), 4);
}

// Hands out `input` at most `piece` bytes per call, as a pipe may.
ReadSome reader(const std::string& input, size_t piece, size_t& at) {
  // The returned function holds `input` and `at` by reference, so both must outlive it; a
  // temporary string would dangle.
  return [&input, piece, &at](char* buffer, size_t n) {
    // `at` never passes the end, so the subtraction cannot wrap. At the end `take` is 0, which
    // read_frame takes as end of input.
    size_t take = std::min({n, piece, input.size() - at});
    std::memcpy(buffer, input.data() + at, take);
    at += take;
    return take;
  };
}

TEST(FrameTest, LengthIsFourBytesInNativeOrder) {
  uint32_t n = 0x01020304;
  auto bytes = encode_length(n);
  EXPECT_EQ(std::memcmp(bytes.data(), &n, 4), 0);
  EXPECT_EQ(decode_length(bytes.data()), n);
}

struct ReadCase {
  const char* name;
  std::string input;
  FrameStatus status;
  std::string body;
  // Prefix bytes that arrived before the input ended, 0 to 4.
  size_t length_bytes;
  bool truncated;
};

TEST(FrameTest, ReadsOneFrameWhateverTheInputHolds) {
  const std::vector<ReadCase> cases = {
      {"end of input", "", FrameStatus::kEnd, "", 0, false},
      {"one length byte", std::string("\x05", 1), FrameStatus::kShortLength, "", 1, false},
      {"three length bytes", std::string("\x05\0\0", 3), FrameStatus::kShortLength, "", 3, false},
      {"zero length", le32(0), FrameStatus::kFrame, "", 4, false},
      {"whole frame", le32(5) + "hello", FrameStatus::kFrame, "hello", 4, false},
      {"input ends in the body", le32(10) + "hel", FrameStatus::kTruncated, "hel", 4, true},
      {"bytes after the frame stay", le32(2) + "{}" + le32(1), FrameStatus::kFrame, "{}", 4, false},
      {"length above 64 MiB", le32(kMaxFrameLength + 1) + "x", FrameStatus::kTooLong, "", 4, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      size_t at = 0;
      FrameRead frame = read_frame(reader(c.input, piece, at));
      EXPECT_EQ(frame.status, c.status);
      EXPECT_EQ(frame.body, c.body);
      EXPECT_EQ(frame.length_bytes, c.length_bytes);
      EXPECT_EQ(frame.truncated(), c.truncated);
    }
  }
}

TEST(FrameTest, ReadsConsecutiveFramesThenEnd) {
  std::string input = le32(2) + "{}" + le32(4) + "null";
  size_t at = 0;
  // The three reads share one position: 6 after the first frame, 14 after the second. That is the
  // end of the input, so the third gets no bytes.
  auto read = reader(input, 2, at);
  EXPECT_EQ(read_frame(read).body, "{}");
  EXPECT_EQ(read_frame(read).body, "null");
  EXPECT_EQ(read_frame(read).status, FrameStatus::kEnd);
}

std::vector<std::string> written(std::string_view body, size_t max_message = SIZE_MAX) {
  std::vector<std::string> writes;
  write_frame([&](const char* data, size_t n) { writes.emplace_back(data, n); }, body, max_message);
  return writes;
}

TEST(FrameTest, WritesLengthAndBodySeparately) {
  EXPECT_THAT(written("{\"a\":1}"), ElementsAre(le32(7), "{\"a\":1}"));
  // The limit of 3 cuts the 7-byte body into 3, 3 and 1. The 4-byte prefix is still written whole,
  // though it is longer than the limit.
  EXPECT_THAT(written("abcdefg", 3), ElementsAre(le32(7), "abc", "def", "g"));
  // An empty message would read as end of input on the socket.
  EXPECT_THAT(written(""), ElementsAre(le32(0)));
}

TEST(FrameTest, RefusesToWriteABodyAboveTheLimit) {
  // One byte over the limit is the smallest body that must be refused.
  std::string body(kMaxFrameLength + 1, ' ');
  EXPECT_THROW(written(body), FrameError);
}

TEST(FrameTest, MainAppNotRunningReplyIsTheFixed48Bytes) {
  EXPECT_EQ(main_app_not_running_reply(), R"({"success":false,"error":"main_app_not_running"})");
  ASSERT_EQ(main_app_not_running_reply().size(), 48u);
  uint32_t probe = 1;
  // The first byte of 1 in memory is 1 only on a little-endian machine. There the length 48, 0x30,
  // starts with its low byte; elsewhere the literal below would not match.
  if (*reinterpret_cast<unsigned char*>(&probe) == 1) {
    EXPECT_EQ(written(main_app_not_running_reply())[0], std::string("\x30\0\0\0", 4));
  }
}

TEST(FrameTest, ParseAcceptsUtf8JsonOnly) {
  EXPECT_EQ(parse_message(R"({"method":"get_token"})")["method"], "get_token");
  EXPECT_EQ(parse_message("\"\xc3\xa9\""), "\xc3\xa9");
  for (std::string bad : {std::string(), std::string("{"), std::string("\"\xff\""),
                          std::string("{\"a\":1} x"), std::string("\xc3\xa9"), std::string("9e999"),
                          std::string("[1,-1e400]"), std::string("{\"a\":123456789e999999}")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_message(bad), MessageDecodeError);
  }
}

TEST(FrameTest, ParseRefusesDeepNestingWithoutBuildingIt) {
  // 256 levels is the deepest nesting accepted. The size is 1 because the outer array holds one
  // child.
  EXPECT_EQ(parse_message(std::string(256, '[') + std::string(256, ']')).size(), 1u);
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    parse_message(deep);
    FAIL() << "parsed";
  } catch (const MessageDecodeError& e) {
    // Byte 257 is the first bracket over the limit, so parsing stopped there and not after all
    // 200000 bytes.
    EXPECT_STREQ(e.what(), "Message nests deeper than 256 levels (at byte 257 of 200000)");
  }
}

TEST(FrameTest, DecodeErrorNeverQuotesTheBody) {
  try {
    // The stray word follows right after the token, so an error message quoting the text around it
    // would carry the value.
    parse_message(R"({"token":"SECRET-TOKEN-VALUE" oops})");
    FAIL() << "parsed";
  } catch (const MessageDecodeError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
  }
}

TEST(FrameTest, LoggableMessageHidesEveryTokenValue) {
  auto message = nlohmann::json::parse(
      R"({"method":"get_token","token":"SECRET1","nested":{"token":"SECRET2"},"list":[{"token":"SECRET3"}],"name":"\u00e9"})");
  std::string text = loggable_message(message);
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  EXPECT_THAT(text, HasSubstr(R"("method":"get_token")"));
  EXPECT_THAT(text, HasSubstr(R"("token":"<hidden>")"));
  EXPECT_THAT(text, HasSubstr(R"("name":"\u00e9")"));

  // ordered_json keeps the order of insertion and is a different type from json; loggable_message
  // must take both.
  nlohmann::ordered_json reply = {{"method", "get_token"}, {"token", "SECRET4"}};
  EXPECT_EQ(loggable_message(reply), R"({"method":"get_token","token":"<hidden>"})");
}

// A value built in the program rather than parsed may nest without limit: the walk stops at the
// limit instead of following it down the stack.
TEST(FrameTest, LoggableMessageCutsAValueNestedPastTheLimit) {
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* inner = &root;
  // The root is level 1, so the count starts at 1 and ends with 100000 arrays. Going down by
  // pointer builds them without recursion.
  for (int i = 1; i < 100000; ++i) inner = &inner->emplace_back(nlohmann::json::array());
  inner->push_back({{"token", "SECRET"}});
  // The marker replaces level 257 and all below it, the token included.
  EXPECT_EQ(loggable_message(root),
            std::string(256, '[') + R"("<nested too deep>")" + std::string(256, ']'));
}

}  // namespace
}  // namespace orvanta::relay
