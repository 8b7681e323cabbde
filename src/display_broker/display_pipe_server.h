// The broker's one session with the main program over its private message socket.
//
// The client writes one request message and reads one reply; the broker never sends anything
// unasked. Requests are compared byte for byte (no trimming, no case folding):
//   "PING"      -> "OK 0"
//   "ENABLE"    -> the tool with "enableidd 1": "OK 0", or "ERR <code>"
//   "DISABLE"   -> the tool with "enableidd 0": "OK 0", or "ERR <code>"
//   "SHUTDOWN"  -> the full cleanup: "OK 0", or "ERR <code>"; then the session ends
//   anything else, the empty message included -> "ERR 87"
// A request longer than 255 bytes, a client that goes away and a reply that cannot be written
// (except after SHUTDOWN) all count as a lost client: the full cleanup runs as a fallback. The
// broker serves one client and exits after it. Single-threaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "display_broker/broker_log.h"

namespace orvanta::display_broker {

// Longest request the broker reads.
inline constexpr size_t kMaxRequest = 255;

// What the session does with the desktop.
struct BrokerActions {
  std::function<uint32_t(bool on)> run_device_installer;
  std::function<uint32_t()> cleanup_virtual_displays;
};

struct RequestOutcome {
  std::string reply;
  bool end_session = false;  // after SHUTDOWN
};

// Acts on one request (logging what the protocol logs) and forms its reply.
RequestOutcome handle_request(std::string_view request, const BrokerActions& actions,
                              BrokerLog& log);

// Creates the socket at `socket_path`, serves the single session and returns the process's exit
// code: 0 once a session ran, whatever its cleanup's outcome; the system error code when the
// socket cannot be created (a socket of that name exists already, say) or the client cannot be
// accepted.
int serve_display_pipe(const std::filesystem::path& socket_path, const BrokerActions& actions,
                       BrokerLog& log);

}  // namespace orvanta::display_broker
