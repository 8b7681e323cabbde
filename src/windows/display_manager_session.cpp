/*
 * Runs one broker process and talks to it over a message socket, one command and one reply at a
 * time. The broker is launched on demand, and a broken connection drops it so that the next
 * request launches another. Shutdown is final: a closed session refuses to start again. The public
 * methods hold mutex_ throughout, and request() calls ensure_started() while holding it, so the
 * mutex has to be recursive.
 */
#include "windows/display_manager_session.h"

#include <system_error>

#include "core/logging.h"
#include "platform/display_manager_socket.h"
#include "util/ids.h"

namespace orvanta::windows {
namespace {

using namespace std::chrono_literals;

auto log() { return core::logger("display_manager"); }

// The reply as ASCII text; other bytes become U+FFFD.
std::string ascii_text(const std::string& bytes) {
  std::string text;
  // The unsigned type matters: as a signed char, a byte such as 0xE9 would be negative and pass
  // the test for ASCII.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}

}  // namespace

DisplayManagerSession::DisplayManagerSession(std::filesystem::path executable_path,
                                             std::filesystem::path runtime_dir,
                                             std::shared_ptr<Clock> clock)
    : executable_path_(std::move(executable_path)),
      runtime_dir_(std::move(runtime_dir)),
      clock_(std::move(clock)) {}

DisplayManagerSession::~DisplayManagerSession() {
  // Shutdown comes first because it can itself add a broker that is slow to exit to retired_.
  shutdown();
  std::lock_guard lock(mutex_);
  reap_retired();
  // A broker still cleaning up after a dropped connection finishes on its own.
  for (auto& process : retired_) process->release();
}

bool DisplayManagerSession::connected() {
  std::lock_guard lock(mutex_);
  return socket_.has_value();
}

void DisplayManagerSession::ensure_started() {
  std::lock_guard lock(mutex_);
  if (closed_) throw DisplayManagerError("Display-manager session has already closed");
  reap_retired();
  if (socket_) return;
  launch();
}

void DisplayManagerSession::launch() {
  std::error_code ec;
  if (!std::filesystem::exists(executable_path_, ec)) {
    throw DisplayManagerError("OrvantaDisplayManager.exe was not found in the installation folder");
  }
  // A new token per launch gives a new socket path, so a retired broker still running does not
  // share it with its successor.
  std::string token = hex_id32();
  std::filesystem::path socket_path = platform::display_manager_socket_path(runtime_dir_, token);
  try {
    process_ = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{executable_path_.string(), "--server", token},
        std::vector<platform::FdMapping>{});
  } catch (const platform::ProcessError& e) {
    throw DisplayManagerError(e.what());
  }
  socket_path_ = socket_path;
  try {
    MonotonicTime deadline = clock_->monotonic() + kPipeStartTimeout;
    while (clock_->monotonic() < deadline) {
      // Checked on every round so that a broker that dies at once is reported without waiting for
      // the timeout.
      if (process_->exit_code()) {
        throw DisplayManagerError("OrvantaDisplayManager exited during startup");
      }
      if (auto socket = platform::connect_message_socket(socket_path)) {
        socket_ = std::move(*socket);
        // A connection alone is not enough: the broker must answer "OK 0" before the session
        // counts as started.
        exchange("PING");
        log()->info("Elevated display-manager session started");
        return;
      }
      clock_->sleep(100ms);
    }
    throw DisplayManagerTimeout("Timed out waiting for OrvantaDisplayManager");
  } catch (...) {
    // The broker is ended (and reaped) here: it never served a session.
    socket_.reset();
    process_.reset();
    socket_path_.reset();
    throw;
  }
}

// Returns normally just for "OK 0". A reply of "ERR 5" to ENABLE becomes a
// DisplayManagerCommandError ending in "failed (5)", which request() treats differently from the
// other failures.
void DisplayManagerSession::exchange(const std::string& command) {
  if (!socket_) throw DisplayManagerError("Display-manager pipe is not connected");
  socket_->send(command);
  platform::ReceivedMessage reply = socket_->receive(kPipeResponseSize);
  if (reply.kind == platform::ReceivedMessage::Kind::kClosed) {
    throw std::system_error(EPIPE, std::generic_category(), "Display-manager pipe closed");
  }
  if (reply.kind == platform::ReceivedMessage::Kind::kTooLong) {
    throw std::system_error(EMSGSIZE, std::generic_category(), "Display-manager reply too long");
  }
  std::string text = ascii_text(reply.text);
  if (text == "OK 0") return;
  if (text.rfind("ERR ", 0) == 0) {
    throw DisplayManagerCommandError("OrvantaDisplayManager command " + command + " failed (" +
                                     text.substr(4) + ")");
  }
  throw DisplayManagerError("Unexpected OrvantaDisplayManager response: '" + text + "'");
}

void DisplayManagerSession::request(const std::string& command) {
  std::lock_guard lock(mutex_);
  ensure_started();
  try {
    exchange(command);
  } catch (const DisplayManagerCommandError&) {
    throw;
  } catch (...) {
    drop_connection();
    throw;
  }
}

void DisplayManagerSession::drop_connection() {
  socket_.reset();
  // The process is set aside rather than destroyed, since it may still be cleaning up.
  if (process_) retired_.push_back(std::move(process_));
  socket_path_.reset();
}

void DisplayManagerSession::reap_retired() {
  std::erase_if(retired_, [](auto& process) { return process->exit_code().has_value(); });
}

void DisplayManagerSession::shutdown() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Set before the broker is told, so this runs once even if the exchange fails. SHUTDOWN goes
  // through exchange() because request() would now throw.
  closed_ = true;
  log()->info("Display-manager shutdown started (connected={}, process={})",
              socket_ ? "True" : "False", process_ ? "True" : "False");
  if (socket_) {
    try {
      exchange("SHUTDOWN");
      log()->info("Display-manager confirmed SHUTDOWN");
    } catch (const std::exception& e) {
      log()->error("Unable to shut down the display-manager cleanly: {}", e.what());
    }
  }
  socket_.reset();
  if (process_) {
    // The broker gets up to 5 s to exit, polled every 50 ms. If it is still running it moves to
    // retired_, which leaves process_ empty and the reset below without effect.
    MonotonicTime deadline = clock_->monotonic() + 5000ms;
    while (!process_->exit_code() && clock_->monotonic() < deadline) clock_->sleep(50ms);
    if (!process_->exit_code()) {
      log()->warn("Display-manager did not exit within 5 seconds");
      retired_.push_back(std::move(process_));
    }
    process_.reset();
  }
  socket_path_.reset();
  log()->info("Display-manager shutdown finished");
}

}  // namespace orvanta::windows
