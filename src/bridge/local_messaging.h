// LocalMessaging: the loopback HTTP server that the browser extension posts its messages to and
// that serves captured background frames to the GUI.
//
// It listens on 127.0.0.1 only (port 4211 in production) and answers a request only when the
// peer is on the loopback address and the Host header names 127.0.0.1 and this port (so a page
// whose own host name resolves to 127.0.0.1 cannot reach it); anything else gets 403.
//  - POST /: form data, URL-encoded or multipart, whose field "json" holds the message; the file
//    parts of a multipart form are the uploaded files. The Message-token header must carry the
//    current message token (compared in constant time). Without it the answer is 403 `{}` and
//    `messaging_secured` turns false; with it `messaging_secured` turns true and the message goes
//    through MessageDispatch (instance pinning, handlers). No "json" field: 400; a "json" that is
//    not JSON, or a handler's exception: 500 (logged; the error text is not sent).
//  - OPTIONS /: the CORS preflight, answered only for the extension's origin.
//  - GET /background-frames/<file name>?token=<token>[&captured=...]: the frame file from the
//    frames directory when the token is the current one (else 403) and the name is among the
//    current background frames (else 404), with no-cache headers, always whole.
// Responses carry Access-Control-Allow-Origin only for the extension's own origin
// (chrome-extension://<id>), never for another. Replies are never compressed (the peer is on this
// machine, and the browser asks for every encoding it knows). A POST must state its Content-Length,
// at most max_body_bytes: else 411 or 413 before any of its body is read, and the connection is
// closed. After a body of more than a megabyte the memory it took is given back to the system.
//
// One I/O thread reads every connection's requests and writes the answers (Boost.Beast on Asio;
// a connection waiting for its next request costs nothing). A request that has shown the current
// token (the Message-token header, or token= for a frame) is handed to request threads, added as
// requests wait (up to a cap), so handlers that block (`check`, clicks, uploads) hold up neither
// the I/O thread nor each other. A connection that has not shown the token gets a deadline for its
// request head (on the shared state's clock) and a pool of its own: when more than
// max_tokenless_connections wait, the longest-waiting one is closed, so local processes without
// the token cannot take what the extension needs. Thread-safe: run() serves on its caller's
// thread until stop() is called from any other.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/message_dispatch.h"
#include "bridge/message_handler.h"
#include "core/shared_state.h"
#include "relay/native_host_manifest.h"
#include "util/clock.h"

namespace orvanta::bridge {

inline constexpr int kLocalMessagingPort = 4211;

// True when `peer_address` is an IP address in the loopback range (127.0.0.0/8 or ::1); false
// when it is another address or not an address at all.
bool loopback_request(std::string_view peer_address);

class LocalMessagingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LocalMessagingOptions {
  // 0: a free port chosen by the system (tests).
  int port = kLocalMessagingPort;
  // The extension's own origin, the only one CORS answers for.
  std::string extension_origin = std::string("chrome-extension://") + relay::kExtensionId;
  RecordingPermissionSource recording_permission = [] { return capture_off_permission(); };
  // The file names of the current background frames, collected under the frames lock. None until
  // frame capture provides them.
  std::function<std::vector<std::string>()> frame_filenames = [] {
    return std::vector<std::string>();
  };
  // Most request threads at once; further requests wait for a free one.
  size_t max_request_threads = 128;
  // Connections that have not shown the token, at most: a further one closes the one of them
  // that has waited longest. Each must send a whole request head within head_deadline.
  size_t max_tokenless_connections = 32;
  Microseconds head_deadline = std::chrono::seconds(10);
  // Largest request body accepted: the largest message the extension sends is a flight recording
  // of at most 25 MiB, in a multipart form with its message field.
  size_t max_body_bytes = 26u << 20;
};

class LocalMessaging {
 public:
  LocalMessaging(core::SharedState& state, MessageHandlers handlers,
                 LocalMessagingOptions options = {});
  // stop() must have returned control from run() before the object goes.
  ~LocalMessaging();
  LocalMessaging(const LocalMessaging&) = delete;
  LocalMessaging& operator=(const LocalMessaging&) = delete;

  // Binds 127.0.0.1 and the port. Throws LocalMessagingError("Cannot listen on 127.0.0.1:<port>")
  // when the port is taken. run() binds when this was not called.
  void bind();
  // The bound port; 0 before bind().
  int port() const;
  // Serves until stop(); names the calling thread "LocalMessaging". Throws LocalMessagingError
  // when it cannot bind.
  void run();
  // True while run() accepts connections.
  bool serving() const;
  // Makes run() return (also when run() has not yet started: it then returns at once).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::bridge
