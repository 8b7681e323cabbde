// Sessions: the sandbox exchange's application key and the session tokens its identity service
// has issued.
//
// The identity service opens a session at each successful login; the JSON-RPC service and the
// stream server check the application key and the token of every request against it; keepAlive
// extends and logout closes a token. With a time to live, a session not kept alive within it
// expires (as the exchange's sessions do): it is then refused like a closed one. expire_all()
// ends every session at once, as a restarted exchange forgets them. Tokens are random URL-safe
// texts; times come from the Clock. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"

namespace orvanta::sandbox {

class Sessions {
 public:
  // `ttl` unset: sessions never expire. `clock` (default: the real one) must outlive this.
  explicit Sessions(std::string app_key, std::optional<std::chrono::milliseconds> ttl = {},
                    Clock* clock = nullptr);

  const std::string& app_key() const { return app_key_; }
  bool valid_app_key(const std::string& key) const;

  // A new token, valid until closed or expired.
  std::string open();
  bool valid(const std::string& token) const;
  // Extends a valid session by the time to live; false when it is not valid.
  bool keep_alive(const std::string& token);
  // False when the token was not open.
  bool close(const std::string& token);
  // Ends every session; returns how many were open.
  size_t expire_all();

 private:
  bool valid_locked(const std::string& token) const;

  const std::string app_key_;
  const std::optional<std::chrono::milliseconds> ttl_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, MonotonicTime> kept_at_;  // guarded by mutex_: token -> last kept alive
};

}  // namespace orvanta::sandbox
