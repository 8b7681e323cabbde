// StreamConnection: one authenticated connection to the exchange stream and its market
// subscription.
//
// connect() opens the socket (TLS unless configured off), reads the server's `connection`
// greeting (its connectionId is kept), authenticates with the application key and the session
// token and waits for the answer. subscribe() sends a market subscription and waits for its
// answer; it returns the id the subscription was sent with, which the server puts on every change
// of that subscription. Request ids are per-connection increasing integers, unless the caller
// gives the subscription's id (the streaming manager keeps one id across its connections). A
// subscription that carries the previous one's clocks resumes where that one stopped.
//
// run() hands every market change to the listener until stop() is called (it then returns) or
// the connection fails (it throws): a closed connection is reported as StreamError closed, an
// error status that closes the connection as StreamStatusError, a line that is not a stream
// message as StreamError protocol. An error status that leaves the connection open is logged and
// reading goes on; operations this client does not know are ignored. Changes that arrived while
// subscribe() waited for its answer are handed on first.
//
// Every failure throws StreamError (see stream_error.h); a refused request throws
// StreamStatusError with the server's errorCode (e.g. INVALID_CLOCK: subscribe again without
// clocks). The session token is never logged nor put in an error message.
//
// Thread-safety: connect(), subscribe() and run() are called by one thread, one after another;
// heartbeat() may be called from another thread while run() reads; stop() from any thread at
// any time, also before connect() (every later call then ends at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_config.h"
#include "exchange/stream/stream_error.h"
#include "exchange/stream/stream_listener.h"
#include "exchange/stream/stream_message.h"
#include "exchange/stream/stream_socket.h"

namespace orvanta::exchange {

struct StreamConfig {
  std::string host;
  int port = 443;
  bool tls = true;
  std::string ca_bundle;  // empty: the system's CA store
  std::string app_key;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Nothing at all received for this long fails the connection (the server sends a heartbeat
  // every heartbeatMs when idle, so this should be a few heartbeat intervals).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // When set, called on the reading thread with every market change line as received (the day
  // archive); it must not block.
  std::function<void(std::string_view)> on_market_change_line;
};

// The stream endpoint, TLS setting, CA bundle and application key of the service configuration.
StreamConfig stream_config(const core::ServiceConfig& service);

struct MarketSubscription {
  std::vector<std::string> market_ids;
  std::vector<std::string> fields{"EX_BEST_OFFERS", "EX_MARKET_DEF"};
  int ladder_levels = 3;
  int64_t conflate_ms = 0;
  int64_t heartbeat_ms = 5000;
  // Both empty for a fresh subscription; the previous subscription's clocks to resume it.
  std::string initial_clk;
  std::string clk;
  // The id to send the subscription with; absent: the connection's next request id.
  std::optional<int64_t> id;
};

// The subscription line exactly as sent (compact JSON, no line end).
std::string market_subscription_line(const MarketSubscription& subscription, int64_t id);

class StreamConnection {
 public:
  StreamConnection(StreamConfig config, std::string session_token);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Connects and authenticates. Throws StreamError; StreamStatusError when the server refuses.
  void connect();
  // The server's connectionId (empty before connect()).
  const std::string& connection_id() const { return connection_id_; }
  // connectionsAvailable from the authentication answer, when the server sent it.
  std::optional<int64_t> connections_available() const { return connections_available_; }

  // Subscribes and waits for the answer; returns the subscription's id. Throws StreamError;
  // StreamStatusError when the server refuses (see invalid_clock()).
  int64_t subscribe(const MarketSubscription& subscription);
  // The id of the last successful subscription.
  std::optional<int64_t> subscription_id() const { return subscription_id_; }

  // Reads until stop() (returns) or a failure (throws). The listener only takes changes of the
  // last subscription made here.
  void run(StreamListener& listener);

  // Sends a heartbeat request; its answer is read (and passed over) by run().
  void heartbeat();

  void stop();
  bool stopped() const;

 private:
  int64_t next_id();
  // Reads lines until the status answering request `id`; changes read meanwhile are kept for
  // run(). Returns the SUCCESS answer; throws for a FAILURE answer and on every failure.
  StatusMessage await_status(int64_t id, const char* request);
  bool read_message(StreamMessage& message);  // false when stopped
  void on_unsolicited_status(const StatusMessage& status);

  StreamConfig config_;
  std::string session_token_;
  StreamSocket socket_;
  StreamParser parser_;
  std::string line_;
  std::atomic<int64_t> next_id_{1};
  std::string connection_id_;
  std::optional<int64_t> connections_available_;
  std::optional<int64_t> subscription_id_;
  std::deque<MarketChangeMessage> pending_;  // changes read while waiting for an answer
};

}  // namespace orvanta::exchange
