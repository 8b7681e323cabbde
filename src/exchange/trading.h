// Trading: the process's one exchange client. Every exchange call goes through it: the JSON-RPC
// betting, account and identity calls (api()) and the stream connections (connect_stream()), all
// carrying the application key and the session token the login gave it.
//
// Start-up creates one from the service configuration, without a session; the login sets the
// token. Thread-safe: calls may run on several threads at once, and the token may be replaced
// meanwhile (a call or a new connection uses the token current when it starts).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service_config.h"
#include "exchange/api/json_rpc_client.h"
#include "exchange/stream/stream_connection.h"

namespace orvanta::exchange {

class Trading {
 public:
  explicit Trading(const core::ServiceConfig& service);
  Trading(ExchangeApiConfig api, StreamConfig stream);
  Trading(const Trading&) = delete;
  Trading& operator=(const Trading&) = delete;

  ExchangeApiClient& api() { return api_; }

  void set_session_token(std::string token) { api_.set_session_token(std::move(token)); }
  bool has_session_token() const { return api_.has_session_token(); }

  // A stream connection with the current session token, not yet connected: the caller connects,
  // subscribes and reads, and may stop it from another thread.
  std::unique_ptr<StreamConnection> create_stream_connection() const;
  // Every market change line the connections created from now on read (see StreamConfig). Set
  // before the first stream connection is created.
  void set_market_change_line_sink(std::function<void(std::string_view)> sink) {
    stream_.on_market_change_line = std::move(sink);
  }

 private:
  ExchangeApiClient api_;
  StreamConfig stream_;
};

}  // namespace orvanta::exchange
