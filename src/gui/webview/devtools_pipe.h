// DevToolsPipe: the program's end of a browser's DevTools connection over
// `--remote-debugging-pipe`: JSON messages, each ended by a NUL byte, written to one descriptor
// (the browser's fd 3) and read from another (its fd 4), both held by a platform::FdStream.
//
// A command gets the next request id and waits for the answer with that id; an answer carrying
// `error` throws DevToolsError with the browser's message. Messages without an id are events,
// handed to the event handler on the reader thread (the handler must not wait for a command's
// answer: that answer is read by the same thread). Commands to a page travel in the protocol's
// flattened session mode: the `sessionId` from Target.attachToTarget goes on the message, and
// events from that page carry it back.
//
// When the browser goes away (end of input or a read error) every waiting and later command fails
// with DevToolsError and the closed handler runs once. Text that is not JSON, nested deeper than
// kMaxNesting is dropped and logged; a message longer than kMaxMessage ends the connection.
// Thread-safe: any thread may send; the destructor closes the stream and joins the reader thread
// (so it must not run on the reader thread, that is inside a handler).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fd_stream.h"
#include "util/clock.h"

namespace orvanta::gui {

class DevToolsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DevToolsPipe {
 public:
  using Json = nlohmann::json;
  // method, params, sessionId ("" for the browser itself)
  using EventHandler = std::function<void(const std::string& method, const Json& params,
                                          const std::string& session)>;

  static constexpr int kMaxNesting = 64;
  static constexpr size_t kMaxMessage = 64u << 20;

  // The handlers run on the reader thread, which starts here.
  DevToolsPipe(std::unique_ptr<platform::FdStream> stream, EventHandler on_event,
               std::function<void()> on_closed, Clock& clock);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command and waits for its result (the answer's `result`). With a timeout, measured on
  // the clock, the wait ends with DevToolsError after it. Throws DevToolsError on an error answer
  // or when the connection is or becomes closed.
  Json send(const std::string& method, const Json& params = Json::object(),
            const std::string& session = "",
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends a command whose answer nobody waits for (an error answer is logged). Throws
  // DevToolsError when the connection is closed.
  void post(const std::string& method, const Json& params = Json::object(),
            const std::string& session = "");

  // False once the browser's end has gone or close() was called.
  bool is_open() const { return open_; }

  // Ends the connection from this side: the browser sees end of input, every waiting command
  // fails and the closed handler runs (on the reader thread). Twice-safe.
  void close();

 private:
  struct Pending {
    bool done = false;
    bool failed = false;
    Json answer;
    std::string error;
  };

  // Registers `pending` (when given) under the command's new id and writes the command.
  std::int64_t write_command(const std::string& method, const Json& params,
                             const std::string& session, std::shared_ptr<Pending> pending);
  void read_loop();
  void dispatch(const std::string& text);
  void fail_all(const std::string& reason);

  Clock& clock_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::unique_ptr<platform::FdStream> stream_;
  std::atomic<bool> open_{true};

  std::mutex mutex_;
  std::condition_variable answered_;
  std::int64_t next_id_ = 1;                                  // guarded by mutex_
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mutex_
  std::string closed_reason_;                                 // guarded by mutex_
  std::thread reader_;
};

}  // namespace orvanta::gui
