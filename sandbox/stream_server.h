// StreamServer: the sandbox exchange's stream, plain TCP on 127.0.0.1.
//
// Speaks the exchange stream protocol in CRLF-terminated compact JSON lines, one thread per
// connection. A client is greeted with {"op":"connection","connectionId":...} at once and must
// authenticate (application key and an open session of Sessions) within the idle limit, else it
// gets TIMEOUT and is closed. Authentication failures (NO_APP_KEY, INVALID_APP_KEY, NO_SESSION,
// INVALID_SESSION_INFORMATION), any request before authentication (NO_SESSION), an unparsable
// line (INVALID_INPUT), an unknown operation (INVALID_REQUEST), a resubscription with a clock this
// server did not issue (INVALID_CLOCK) and one authenticated connection more than the limit
// (MAX_CONNECTION_LIMIT_EXCEEDED) are answered with a FAILURE status and the connection closed.
//
// A `marketSubscription` is answered with SUCCESS and a SUB_IMAGE of the markets it names (the
// market source gives their current states; an empty id list passes an empty list to the
// source), then every conflateMs (at least the floor in the options) a delta of what changed, or a
// HEARTBEAT when nothing was sent for heartbeatMs (default 5000, clamped to 500-30000). A new
// subscription replaces the old one. A resubscription carrying clocks this server issued gets a
// RESUB_DELTA in which every market is an image. A change message whose markets exceed the
// segment size is sent in SEG_START/SEG/SEG_END segments when the subscription enabled
// segmentation (the default). Clocks are opaque texts; this server recognises only its own.
// Times (pt, intervals, the idle limit) come from the Clock, so tests move them with FakeClock;
// connection threads look at the clock at least every `poll_interval` of real time.
//
// start() and stop() are called from one thread; stop() closes every connection and joins all
// threads before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sessions.h"
#include "sim_market.h"
#include "util/clock.h"

namespace orvanta::sandbox {

class StreamConnectionHandler;

// The current states of the markets asked for (by market id); unknown ids are left out. Called
// from connection threads, so it must be thread-safe. When it throws, the connection gets
// UNEXPECTED_ERROR and is closed.
using MarketSource = std::function<std::vector<SimMarket>(const std::vector<std::string>&)>;

struct StreamServerOptions {
  int port = 0;                                 // 0: an ephemeral port
  int max_connections = 10;                     // authenticated connections at once
  std::chrono::milliseconds idle_limit{15000};  // to authenticate after connecting
  std::chrono::milliseconds min_conflate{50};   // the delta interval when conflateMs is 0
  size_t segment_bytes = 64 * 1024;             // change messages larger than this are segmented
  std::chrono::milliseconds poll_interval{20};  // real time between looks at the clock
};

class StreamServer {
 public:
  StreamServer(StreamServerOptions options, Sessions& sessions, MarketSource source, Clock& clock);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Binds 127.0.0.1 and starts accepting; throws std::system_error when the port cannot be bound.
  // Started again after stop(), it binds the port it had.
  void start();
  // Closes the listening socket and every connection; joins every thread. Idempotent.
  void stop();

  // The bound port, valid after start().
  int port() const { return port_; }
  // Connections currently open (authenticated or not).
  int open_connections() const;

  struct Connection;  // one client's socket and thread (stream_server.cpp)

 private:
  friend class StreamConnectionHandler;

  void accept_loop();
  void reap_finished();
  // The next clock text, and whether `clock` is one this server issued.
  std::string next_clock();
  bool issued_clock(const std::string& clock) const;
  bool try_authenticate();
  void release_authenticated();

  StreamServerOptions options_;
  Sessions& sessions_;
  MarketSource source_;
  Clock& clock_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_read_ = -1;  // readable once stop() began: wakes every poll
  int wake_write_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  const uint32_t clock_prefix_;           // tells this server's clocks from others
  std::atomic<uint64_t> clock_count_{0};  // clocks issued so far
  std::atomic<uint64_t> connection_count_{0};

  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
  int authenticated_ = 0;                               // guarded by mutex_
};

}  // namespace orvanta::sandbox
