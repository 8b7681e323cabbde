// DisplayManagerSession: the main program's side of the display broker (OrvantaDisplayManager).
//
// One session per application session, created on first need. ensure_started() launches the
// broker as a child process with a fresh 32-hex-digit token as its socket suffix, gives it 30 s
// to open its socket (failing at once when the broker ends first), connects and checks it with
// "PING". request() sends one command and reads its one reply: "OK 0" is success, an "ERR ..."
// reply is a DisplayManagerCommandError and keeps the connection; any other failure drops the
// connection (the old broker notices and cleans up by itself) and the next request launches a
// new broker. shutdown() ends the session once and for good: "SHUTDOWN" (the broker switches
// every virtual monitor off before it answers), then up to 5 s for the broker to exit.
//
// Thread-safe: one re-entrant lock serialises every operation for its whole duration, so a launch
// blocks other callers until it ends. Time comes from the injected clock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/message_socket.h"
#include "platform/process.h"
#include "util/clock.h"

namespace orvanta::windows {

// A start-up or transport failure of the display broker.
class DisplayManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The broker understood the command but its device operation failed (an "ERR " reply).
class DisplayManagerCommandError : public DisplayManagerError {
 public:
  using DisplayManagerError::DisplayManagerError;
};

// The broker did not come up in time.
class DisplayManagerTimeout : public DisplayManagerError {
 public:
  using DisplayManagerError::DisplayManagerError;
};

inline constexpr auto kPipeStartTimeout = std::chrono::seconds(30);
inline constexpr size_t kPipeResponseSize = 256;

class DisplayManagerSession {
 public:
  // `executable_path`: the broker program; `runtime_dir`: where it makes its socket.
  DisplayManagerSession(std::filesystem::path executable_path, std::filesystem::path runtime_dir,
                        std::shared_ptr<Clock> clock);
  // Shuts the session down if that has not happened yet.
  ~DisplayManagerSession();
  DisplayManagerSession(const DisplayManagerSession&) = delete;
  DisplayManagerSession& operator=(const DisplayManagerSession&) = delete;

  // Throws DisplayManagerError ("Display-manager session has already closed", the launch
  // failures), DisplayManagerTimeout, or std::system_error.
  void ensure_started();
  // One command ("ENABLE", "DISABLE", ...), starting the broker first when needed. Throws as
  // ensure_started(), and DisplayManagerCommandError for an "ERR " reply.
  void request(const std::string& command);
  // The orderly end; later calls return at once. Never throws.
  void shutdown();

  bool connected();
  const std::filesystem::path& executable_path() const { return executable_path_; }

 private:
  void launch();
  void exchange(const std::string& command);
  // Closes the connection and lets the broker go (it cleans up by itself).
  void drop_connection();
  // Forgets retired brokers that have ended.
  void reap_retired();

  const std::filesystem::path executable_path_;
  const std::filesystem::path runtime_dir_;
  const std::shared_ptr<Clock> clock_;
  std::recursive_mutex mutex_;
  std::optional<platform::MessageSocket> socket_;                 // guarded by mutex_
  std::unique_ptr<platform::ChildProcess> process_;               // guarded by mutex_
  std::optional<std::filesystem::path> socket_path_;              // guarded by mutex_
  std::vector<std::unique_ptr<platform::ChildProcess>> retired_;  // guarded by mutex_
  bool closed_ = false;                                           // guarded by mutex_
};

}  // namespace orvanta::windows
