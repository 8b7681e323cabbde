// MessageDispatch: what the loopback server does with one authenticated extension message.
//
// The first extension instance seen after start-up owns the bridge: a message without
// `instance` (or with a blank one), or from another instance, is answered `{}` with status 403
// and changes nothing.
// Otherwise the message is recorded in `extension_version` (time, message, version), passed to
// its handler in `message_handlers`, and answered
//   {"message": <handler result, or {"msg": "no_response"}>, "version": <app version, only when
//    a handler ran>, "recording_permission": ..., "flight_recordings": ... (both only for
//    "check")}.
// An exception from a handler passes through to the caller (the server answers 500).
//
// Thread-safe: the table is fixed at construction and the shared state is touched through its
// guarded operations; handlers run concurrently on the callers' threads.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

#include "bridge/message_handler.h"
#include "core/shared_state.h"

namespace orvanta::bridge {

// The recording permission advertised in every `check` answer: the permission snapshot and the
// legacy policy derived from it.
struct RecordingPermission {
  nlohmann::json snapshot;       // "recording_permission"
  nlohmann::json legacy_policy;  // "flight_recordings"
};

// Takes a recording permission snapshot for a request on the accepted local transport.
using RecordingPermissionSource = std::function<RecordingPermission()>;

// Capture off: no consent, capture disabled, at `generation`, under this run's client epoch.
// Stands in until flight recordings provide the real snapshot.
RecordingPermission capture_off_permission(uint64_t generation = 0);

struct DispatchResult {
  int status = 200;
  nlohmann::json body;
};

class MessageDispatch {
 public:
  MessageDispatch(
      core::SharedState& state, MessageHandlers handlers,
      RecordingPermissionSource recording_permission = [] { return capture_off_permission(); });

  DispatchResult dispatch(const nlohmann::json& message, const UploadedFiles& files);

 private:
  // Pins the bridge to the first instance seen; false for a message from any other.
  bool accept_instance(const nlohmann::json& message);
  void record_message(const nlohmann::json& message);

  core::SharedState& state_;
  const MessageHandlers handlers_;
  const RecordingPermissionSource recording_permission_;
};

}  // namespace orvanta::bridge
