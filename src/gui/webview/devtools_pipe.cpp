/*
 * Threads that send commands write NUL-ended JSON and sleep on one condition variable, while a
 * single reader thread cuts the input at each NUL and either completes the entry with that id in
 * pending_ or runs the event handler. The fields of a Pending are filled and tested under mutex_,
 * like the map itself. However the connection ends, the same steps run in the same order: open_ is
 * cleared, the stream is shut down, and fail_all wakes the waiting threads.
 */
#include "gui/webview/devtools_pipe.h"

#include <utility>

#include "core/logging.h"
#include "platform/thread_name.h"
#include "util/json_limited.h"

namespace orvanta::gui {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(20);

std::shared_ptr<spdlog::logger> log() { return core::logger("webview"); }

}  // namespace

DevToolsPipe::DevToolsPipe(std::unique_ptr<platform::FdStream> stream, EventHandler on_event,
                           std::function<void()> on_closed, Clock& clock)
    : clock_(clock),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)),
      stream_(std::move(stream)) {
  // Started in the body, when the members that read_loop() uses are already constructed.
  reader_ = std::thread([this] { read_loop(); });
}

DevToolsPipe::~DevToolsPipe() {
  close();
  if (reader_.joinable()) reader_.join();
}

void DevToolsPipe::close() {
  // Cleared before fail_all takes the mutex. A command registers only while it sees open_ true
  // under that mutex, so it is either in pending_ for the sweep or refused; in the opposite order
  // it could register after the sweep and wait forever.
  open_ = false;
  stream_->shutdown();
  fail_all("the DevTools connection was closed");
}

std::int64_t DevToolsPipe::write_command(const std::string& method, const Json& params,
                                         const std::string& session,
                                         std::shared_ptr<Pending> pending) {
  std::int64_t id;
  {
    // The entry goes in before the write, because the answer can arrive before write_all returns
    // and dispatch would then find nobody waiting.
    std::lock_guard lock(mutex_);
    if (!open_) throw DevToolsError(method + ": " + closed_reason_);
    id = next_id_++;
    if (pending) pending_[id] = pending;
  }
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  if (!stream_->write_all(text)) {
    // A failed write ends the whole connection. fail_all also removes this command's own entry,
    // which send() will not reach after the throw.
    open_ = false;
    stream_->shutdown();
    fail_all("the browser has gone");
    throw DevToolsError(method + ": the browser has gone");
  }
  return id;
}

DevToolsPipe::Json DevToolsPipe::send(const std::string& method, const Json& params,
                                      const std::string& session,
                                      std::optional<std::chrono::milliseconds> timeout) {
  auto pending = std::make_shared<Pending>();
  const MonotonicTime deadline = timeout ? clock_.monotonic() + *timeout : MonotonicTime::max();
  std::int64_t id = write_command(method, params, session, pending);

  std::unique_lock lock(mutex_);
  // The answer may already be in before the lock is taken, so done is tested before the first
  // wait. It is also tested before the deadline, so an answer that has arrived wins over a
  // timeout.
  while (!pending->done) {
    if (!timeout) {
      answered_.wait(lock);
      continue;
    }
    if (clock_.monotonic() >= deadline) {
      // With the entry gone, a late answer matches nothing in dispatch.
      pending_.erase(id);
      throw DevToolsError(method + ": no answer from the browser within " +
                          std::to_string(timeout->count()) + " ms");
    }
    // Real-time slices: a fake clock moved by another thread is noticed at the next slice.
    answered_.wait_for(lock, kWaitSlice);
  }
  if (pending->failed) throw DevToolsError(method + ": " + pending->error);
  return std::move(pending->answer);
}

void DevToolsPipe::post(const std::string& method, const Json& params, const std::string& session) {
  write_command(method, params, session, nullptr);
}

void DevToolsPipe::fail_all(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // The first reason is kept for later commands, as shutting the stream down makes the reader
    // call here too.
    if (closed_reason_.empty()) closed_reason_ = reason;
    for (auto& [id, pending] : pending_) {
      pending->done = true;
      pending->failed = true;
      pending->error = closed_reason_;
    }
    pending_.clear();
  }
  answered_.notify_all();
}

void DevToolsPipe::read_loop() {
  platform::set_current_thread_name("webview-pipe");
  std::string buffer;
  size_t scanned = 0;  // bytes of `buffer` known to hold no NUL
  while (stream_->read_some(buffer)) {
    size_t start = 0;
    // The kept tail is not searched again. With "ab" kept and "c\0de\0f" read, the search starts
    // at 2, "abc" and "de" are dispatched, start ends at 7, and "f" stays with scanned at 1.
    for (size_t end = buffer.find('\0', scanned); end != std::string::npos;
         end = buffer.find('\0', start)) {
      dispatch(buffer.substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // Only the unfinished tail is measured here, so a burst of complete messages does not count.
    if (buffer.size() > kMaxMessage) {
      log()->error("DevTools message longer than {} bytes; closing the connection", kMaxMessage);
      break;
    }
  }
  open_ = false;
  stream_->shutdown();
  fail_all("the browser has gone");
  // Runs last, so the handler finds is_open() false and no command left waiting from before.
  if (on_closed_) on_closed_();
}

void DevToolsPipe::dispatch(const std::string& text) {
  Json message = parse_json_limited_or_discarded(text, kMaxNesting);
  if (!message.is_object()) {
    log()->error("DevTools message dropped: not a JSON object nested at most {} levels",
                 kMaxNesting);
    return;
  }
  auto id = message.find("id");
  if (id != message.end()) {
    if (!id->is_number_integer()) return;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(id->get<std::int64_t>());
      if (found != pending_.end()) {
        pending = found->second;
        pending_.erase(found);
      }
      if (pending) {
        auto error = message.find("error");
        if (error != message.end()) {
          pending->failed = true;
          pending->error =
              error->is_object() ? error->value("message", error->dump()) : error->dump();
        } else {
          auto result = message.find("result");
          pending->answer = result != message.end() ? std::move(*result) : Json::object();
        }
        pending->done = true;
      }
    }
    if (pending) {
      // Waiters for different ids share answered_, so waking just one could wake the wrong thread.
      answered_.notify_all();
    } else if (message.contains("error")) {
      log()->warn("DevTools command {} failed: {}", id->dump(), message["error"].dump());
    }
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  auto params = message.find("params");
  auto session = message.find("sessionId");
  // An exception leaving the reader thread would terminate the program.
  try {
    on_event_(method->get<std::string>(), params != message.end() ? *params : Json::object(),
              session != message.end() && session->is_string() ? session->get<std::string>()
                                                               : std::string());
  } catch (const std::exception& e) {
    log()->error("DevTools event {} not handled: {}", method->get<std::string>(), e.what());
  }
}

}  // namespace orvanta::gui
