// Sessions: the sandbox exchange's application key and the session tokens its identity service
// has issued.
//
// The identity service opens a session at each successful login; the JSON-RPC service and the
// stream server check the application key and the token of every request against it; keepAlive
// checks and logout closes a token. Tokens are random URL-safe texts. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace orvanta::sandbox {

class Sessions {
 public:
  explicit Sessions(std::string app_key) : app_key_(std::move(app_key)) {}

  const std::string& app_key() const { return app_key_; }
  bool valid_app_key(const std::string& key) const;

  // A new token, valid until closed.
  std::string open();
  bool valid(const std::string& token) const;
  // False when the token was not open.
  bool close(const std::string& token);

 private:
  const std::string app_key_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;  // guarded by mutex_
};

}  // namespace orvanta::sandbox
