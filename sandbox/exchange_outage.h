// ExchangeOutage: the sandbox exchange going away for a while and coming back.
//
// go_away() starts, on a thread of its own, an outage of the exchange's JSON-RPC service and
// stream: after a short pause (so the admin request's answer gets out) both are stopped, which
// closes their ports and drops every open connection; with `forget_sessions` every session ends
// as well. Once the time is up both start again on the same ports, with the scenario (markets,
// bets, orders) as it stands. One outage at a time.
//
// Thread-safe; the owner calls end() (the destructor does too) before it stops the services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "exchange_service.h"
#include "sessions.h"
#include "stream_server.h"

namespace orvanta::sandbox {

class ExchangeOutage {
 public:
  ExchangeOutage(ExchangeService& exchange, StreamServer& stream, Sessions& sessions);
  ~ExchangeOutage();
  ExchangeOutage(const ExchangeOutage&) = delete;
  ExchangeOutage& operator=(const ExchangeOutage&) = delete;

  // Starts an outage of `away`; false when one is running (or after end()).
  bool go_away(std::chrono::milliseconds away, bool forget_sessions);
  // Cuts a running outage short (the services start again) and joins it; no outage after it.
  void end();

 private:
  void outage(std::chrono::milliseconds away, bool forget_sessions);

  ExchangeService& exchange_;
  StreamServer& stream_;
  Sessions& sessions_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool away_ = false;      // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // guarded by mutex_
};

}  // namespace orvanta::sandbox
