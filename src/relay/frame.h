// Frames: the message framing of Chrome's native messaging, shared by the relay (pipe_proxy) and
// the main program's native-messaging socket server.
//
// A frame is a 4-byte length in the machine's native byte order followed by that many bytes of
// body, one JSON value in UTF-8 with no terminator. Between Chrome and the relay the frames flow
// over standard input and output as raw byte streams; on the socket each frame is written as
// separate messages, the length first, so a reader that takes exactly 4 bytes and then exactly
// `length` bytes understands it (and also understands a peer that sends both in one message).
//
// A length above kMaxFrameLength (Chrome's own limit towards a host) is reported as kTooLong
// instead of being allocated. The functions are stateless and thread-safe; the reader and writer
// callables belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::relay {

inline constexpr uint32_t kMaxFrameLength = uint32_t{64} << 20;

// Reads up to `n` bytes into `buffer`; returns how many arrived, 0 at end of input. Throws on a
// read error.
using ReadSome = std::function<size_t(char* buffer, size_t n)>;
// Writes all `n` bytes as one write operation (one message on the socket). Throws on an error.
using WriteAll = std::function<void(const char* data, size_t n)>;

enum class FrameStatus {
  kFrame,        // a whole frame: `body` holds all `length` bytes
  kEnd,          // end of input where a frame would start
  kShortLength,  // 1 to 3 length bytes, then end of input
  kTooLong,      // the length field is above kMaxFrameLength; nothing of the body was read
  kTruncated,    // the input ended inside the body; `body` holds what arrived, never to be answered
};

struct FrameRead {
  FrameStatus status = FrameStatus::kEnd;
  std::string body;
  size_t length_bytes = 0;  // how many of the 4 length bytes arrived
  uint32_t length = 0;      // the length field, when all 4 bytes arrived

  bool truncated() const { return status == FrameStatus::kTruncated; }
};

std::array<char, 4> encode_length(uint32_t length);
uint32_t decode_length(const char* bytes);

// Reads until `n` bytes have arrived or the input ends; returns how many arrived.
size_t read_exact(const ReadSome& read, char* buffer, size_t n);

// Reads one frame: exactly 4 length bytes, then exactly `length` bytes (kTruncated when the input
// ends before them).
FrameRead read_frame(const ReadSome& read);

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the length as one write, then the body. A body longer than `max_message` bytes is
// written as several writes of at most that size (a socket message has a size limit); an empty
// body is not written at all (an empty socket message reads like end of input). Throws
// FrameError when the body is longer than kMaxFrameLength.
void write_frame(const WriteAll& write, std::string_view body, size_t max_message = SIZE_MAX);

// The body the relay answers with when the main program cannot be reached:
// {"success":false,"error":"main_app_not_running"} (48 bytes).
std::string_view main_app_not_running_reply();

// A body that is not UTF-8 JSON. The message names only the byte offset, never the content, so
// that it may be logged whatever the body holds.
class MessageDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a body as UTF-8 JSON nested at most kMaxJsonDepth levels (util/json_limited.h); throws
// MessageDecodeError and nothing else for a body it cannot take (not JSON, too deep, a number out
// of a double's range).
nlohmann::json parse_message(std::string_view body);

// The message as compact JSON for a debug line, with the value of every "token" key (at any
// depth) left out, so the message token never reaches a log. Containers nested deeper than
// kMaxJsonDepth are left out too, so the walk's depth is bounded whatever the value.
std::string loggable_message(const nlohmann::json& message);
std::string loggable_message(const nlohmann::ordered_json& message);

}  // namespace orvanta::relay
