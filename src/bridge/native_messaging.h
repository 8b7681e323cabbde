// NativeMessaging: the main program's native-messaging server, which hands the message token to
// the relay (pipe_proxy) that Chromium starts for the extension.
//
// The server listens on the SOCK_SEQPACKET socket <runtime dir>/OrvantaNative (owner-only; peers
// of another user are refused) and serves one connection at a time: it reads frames, answers
// each, and goes back to waiting when the relay closes its end. The only request is
// {"method": "get_token"}, answered {"method":"get_token","token":"<current token>"}; anything
// else gets {"success":false,"error":"unknown_method"}. Replies are compact JSON with ASCII
// escapes, length and body sent as separate messages.
//
// The token is 32 random bytes in URL-safe Base64 without padding. Construction issues a fresh
// one; the loop's end clears it. The token never reaches a log line.
//
// Thread-safety: run() on one thread (the "NativeMessaging" worker); interrupt() and
// rotate_message_token() from any thread. Waits check the stop predicate every
// `stop_poll_interval`; interrupt() ends them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "relay/seqpacket.h"
#include "util/guarded.h"

namespace orvanta::bridge {

// Token rotation's link to the flight-recording permission: every message token after the
// process's first starts a new permission epoch, raising the permission generation by one. One
// object per process, outliving each pipe server (a stop clears the token, a restart issues the
// next one). The generation is this object's own counter until the recordings subsystem passes
// its raise function, which takes the recording permission lock. Thread-safe; token_issued() is
// called under the message-token lock, so the token lock comes before the permission lock.
class RecordingEpochs {
 public:
  RecordingEpochs() = default;
  explicit RecordingEpochs(std::function<void()> raise_generation);

  void token_issued();
  // The own counter (stays 0 when a raise function was given).
  uint64_t generation() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> raise_generation_;
  bool issued_before_ = false;  // guarded by mutex_
  uint64_t generation_ = 0;     // guarded by mutex_
};

class NativeMessaging {
 public:
  // Issues a fresh token into `message_token`.
  NativeMessaging(core::StopPredicate stop, Guarded<std::string>& message_token,
                  RecordingEpochs& epochs, std::filesystem::path socket_path,
                  std::chrono::milliseconds stop_poll_interval = std::chrono::milliseconds(100));
  // The shared state's token and <runtime dir>/OrvantaNative.
  NativeMessaging(core::StopPredicate stop, core::SharedState& state, RecordingEpochs& epochs);
  NativeMessaging(const NativeMessaging&) = delete;
  NativeMessaging& operator=(const NativeMessaging&) = delete;

  // Serves connections until the stop predicate turns true or interrupt() is called, then
  // clears the token and removes the socket.
  void run();
  // Ends run()'s waits at once.
  void interrupt();

  // Under the message-token lock: a new token, starting a new recording epoch when it follows
  // an earlier one.
  void rotate_message_token();

  // The reply to one request. Throws std::invalid_argument for a message that is not an object.
  nlohmann::ordered_json handle_message(const nlohmann::json& message);

  // One frame parsed as JSON; nullopt when the peer has gone (fewer than 4 length bytes).
  // Throws relay::MessageDecodeError, relay::FrameError (length above the limit),
  // relay::SeqpacketError or relay::SeqpacketStopped.
  static std::optional<nlohmann::json> recv_json(relay::SeqpacketConnection& connection);
  static void send_json(relay::SeqpacketConnection& connection,
                        const nlohmann::ordered_json& reply);

 private:
  void serve(relay::SeqpacketConnection& connection, const relay::StopWatch& watch);

  core::StopPredicate stop_;
  Guarded<std::string>& message_token_;
  RecordingEpochs& epochs_;
  const std::filesystem::path socket_path_;
  const std::chrono::milliseconds stop_poll_interval_;
  relay::StopEvent stop_event_;
};

}  // namespace orvanta::bridge
