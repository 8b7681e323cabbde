#include "bridge/local_messaging.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "bridge/loopback_http.h"
#include "bridge/message_form.h"
#include "core/logging.h"
#include "platform/memory.h"
#include "platform/thread_name.h"
#include "util/files.h"
#include "util/json_limited.h"

namespace orvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr const char* kLoggerName = "messaging";
constexpr const char* kThreadName = "LocalMessaging";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kTokenHeader = "Message-token";
constexpr std::string_view kFramesPrefix = "/background-frames/";

// Above this a body's buffers are given back to the system once the request is answered.
constexpr uint64_t kLargeBody = 1u << 20;
// How often the head deadlines are checked while a connection without the token waits.
constexpr auto kDeadlineSweep = std::chrono::milliseconds(250);
// A refused connection's unread input is drained for at most this long and this much before it
// is closed, so that the peer reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 256u << 10;

// Request threads that grow with demand: a job waiting in the queue starts a new thread unless
// enough are idle or the cap is reached. Threads stay until shutdown().
class RequestThreads {
 public:
  explicit RequestThreads(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}
  ~RequestThreads() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }

  // Runs what is queued, then joins every thread.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void work() {
    platform::set_current_thread_name(kThreadName);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // shut down with nothing left to serve
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::vector<std::thread> threads_;        // guarded by mutex_
  size_t idle_ = 0;                         // guarded by mutex_
  bool shutdown_ = false;                   // guarded by mutex_
};

// The current token equals `given`, compared in constant time; never when no token exists.
bool is_current_token(const std::string& current, std::string_view given) {
  return !current.empty() && current.size() == given.size() &&
         CRYPTO_memcmp(current.data(), given.data(), current.size()) == 0;
}

std::optional<unsigned> parse_decimal(std::string_view text, unsigned max_value) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;  // no leading zeros
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<uint8_t>(*octet);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return octets;
}

// Groups of 1-4 hexadecimal digits separated by ':'; the last may be a dotted IPv4 address.
std::optional<std::vector<uint16_t>> parse_ipv6_groups(std::string_view text) {
  std::vector<uint16_t> groups;
  if (text.empty()) return groups;
  for (;;) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text = text.substr(colon + 1);
  }
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view text) {
  size_t gap = text.find("::");
  std::optional<std::vector<uint16_t>> head, tail;
  if (gap == std::string_view::npos) {
    head = parse_ipv6_groups(text);
    tail = std::vector<uint16_t>();
    if (head && head->size() != 8) return std::nullopt;
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    head = parse_ipv6_groups(text.substr(0, gap));
    tail = parse_ipv6_groups(text.substr(gap + 2));
    if (head && tail && head->size() + tail->size() > 7) return std::nullopt;
  }
  if (!head || !tail) return std::nullopt;
  std::array<uint16_t, 8> address{};
  std::copy(head->begin(), head->end(), address.begin());
  std::copy(tail->begin(), tail->end(), address.end() - static_cast<long>(tail->size()));
  return address;
}

std::string content_type_for(const std::string& file_name) {
  static const std::map<std::string, std::string> types = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},  {".webp", "image/webp"}, {".bmp", "image/bmp"}};
  size_t dot = file_name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = file_name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string_view header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return {};
  return {it->value().data(), it->value().size()};
}

void set_json(Response& res, const nlohmann::json& body) {
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_text(Response& res, std::string text) {
  res.set(http::field::content_type, "text/plain");
  res.body() = std::move(text);
}

// An answer, and whether the connection is closed after it (a request refused before its body
// was read: nothing unread may be taken for the next request).
struct Answer {
  Response response;
  bool close = false;
};

Answer answer(int status, bool close = false) {
  Answer a;
  a.response.result(static_cast<unsigned>(status));
  a.close = close;
  return a;
}

}  // namespace

bool loopback_request(std::string_view peer_address) {
  if (peer_address.find(':') == std::string_view::npos) {
    auto v4 = parse_ipv4(peer_address);
    return v4 && (*v4)[0] == 127;
  }
  auto v6 = parse_ipv6(peer_address);
  if (!v6) return false;
  return std::all_of(v6->begin(), v6->end() - 1, [](uint16_t g) { return g == 0; }) &&
         (*v6)[7] == 1;
}

struct LocalMessaging::Impl {
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;
  using Waiting = std::list<std::weak_ptr<Connection>>;

  Impl(core::SharedState& state, MessageHandlers handlers, LocalMessagingOptions options)
      : state(state),
        options(std::move(options)),
        dispatch(state, std::move(handlers), this->options.recording_permission),
        acceptor(io),
        accept_retry(io),
        sweep_timer(io),
        threads(this->options.max_request_threads) {}

  // The connection road, all on the I/O thread.
  void accept();
  void read_head(const ConnectionPtr& c);
  void on_head(const ConnectionPtr& c, beast::error_code ec);
  void read_body(const ConnectionPtr& c);
  // Runs `work` on a request thread and sends its answer.
  void hand_over(const ConnectionPtr& c, std::function<Answer()> work);
  // An answer ready to be written: the response and its serializer.
  struct Outgoing {
    Response response;
    std::optional<http::response_serializer<http::string_body>> serializer;
    bool keep = false;  // the connection stays open after it
  };
  std::shared_ptr<Outgoing> prepare(const Connection& c, Answer answer) const;
  void send(const ConnectionPtr& c, Answer answer);
  // On a request thread.
  void send_from_request_thread(const ConnectionPtr& c, Answer answer);
  void write_rest(const ConnectionPtr& c, const std::shared_ptr<Outgoing>& out);
  void written(const ConnectionPtr& c, beast::error_code ec, bool keep);
  void drain_and_close(const ConnectionPtr& c);
  void drain(const ConnectionPtr& c);
  void close(const ConnectionPtr& c);
  // The pool of connections that have not shown the token, longest waiting first.
  void wait_without_token(const ConnectionPtr& c);
  void leave_pool(Connection& c);
  void arm_sweep();
  void expire_heads();

  // Answers.
  std::optional<Answer> screen(const Connection& c, const http::request_header<>& head) const;
  Answer preflight(const std::string& origin) const;
  Answer message(const Request& req);
  Answer frame(const std::string& name);
  Answer failed(std::exception_ptr error);
  void set_secured(bool secured) {
    state.diagnostic_data.with(
        [&](core::DiagnosticData& data) { data.messaging_secured = secured; });
  }
  bool authenticated(std::string_view given) {
    return state.message_token.with(
        [&](const std::string& current) { return is_current_token(current, given); });
  }

  core::SharedState& state;
  const LocalMessagingOptions options;
  MessageDispatch dispatch;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer sweep_timer;
  bool sweeping = false;  // sweep_timer is armed; I/O thread only
  Waiting waiting;        // connections without the token; I/O thread only
  int port = 0;
  std::string expected_host;  // "127.0.0.1:<port>", set by bind() before serving
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> accepting{false};
  // Last, so that its threads are joined before anything they use goes.
  RequestThreads threads;
};

struct LocalMessaging::Impl::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), drain_timer(socket.get_executor()) {}

  tcp::socket socket;
  asio::steady_timer drain_timer;
  beast::flat_buffer buffer;
  std::optional<RequestHeadParser> head;
  std::optional<http::request_parser<http::string_body>> body;
  bool loopback_peer = false;
  bool shown_token = false;                // a request on it carried the current token
  std::optional<Waiting::iterator> place;  // in `waiting` while without the token
  MonotonicTime head_since{};
  // The request being answered.
  unsigned version = 11;
  bool keep_alive = false;
  std::string origin;
  std::unique_ptr<std::array<char, 16384>> drain_space;
  size_t drained = 0;
};

void LocalMessaging::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of at once.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    beast::error_code ignored;
    // A reply goes out in one write, but the peer's own writes should not wait for acks either.
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    tcp::endpoint peer = c->socket.remote_endpoint(ignored);
    c->loopback_peer = !ignored && loopback_request(peer.address().to_string());
    read_head(c);
    accept();
  });
}

void LocalMessaging::Impl::read_head(const ConnectionPtr& c) {
  c->head.emplace();
  bound_request_head(*c->head);
  if (!c->shown_token) wait_without_token(c);
  http::async_read_header(c->socket, c->buffer, *c->head,
                          [this, c](beast::error_code ec, size_t) { on_head(c, ec); });
}

void LocalMessaging::Impl::on_head(const ConnectionPtr& c, beast::error_code ec) {
  c->version = 11;
  c->keep_alive = false;
  c->origin.clear();
  if (ec == http::error::bad_content_length) {
    send(c, answer(411, true));  // a length that is not a number
    return;
  }
  if (ec == http::error::header_limit) {
    send(c, answer(431, true));
    return;
  }
  if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    send(c, answer(400, true));
    return;
  }
  if (ec) {
    close(c);
    return;
  }
  const http::request_header<>& head = c->head->get();
  c->version = head.version();
  c->keep_alive = c->head->keep_alive();
  c->origin = std::string(header(head, "Origin"));
  // A body this road does not read would be taken for the next request.
  const bool unread_body = c->head->chunked() || c->head->content_length().value_or(0) > 0;
  if (std::optional<Answer> refused = screen(*c, head)) {
    send(c, std::move(*refused));
    return;
  }
  const RequestTarget target = parse_request_target({head.target().data(), head.target().size()});
  const http::verb method = head.method();
  if (target.path == "/" && method == http::verb::options) {
    Answer a = preflight(c->origin);
    a.close = unread_body;
    send(c, std::move(a));
  } else if (target.path == "/" && method == http::verb::post) {
    if (!authenticated(header(head, kTokenHeader))) {
      set_secured(false);
      Answer a = answer(403, true);
      set_json(a.response, nlohmann::json::object());
      send(c, std::move(a));
      return;
    }
    set_secured(true);
    read_body(c);
  } else if (method == http::verb::get && target.path.size() > kFramesPrefix.size() &&
             target.path.compare(0, kFramesPrefix.size(), kFramesPrefix) == 0) {
    auto token = target.query.find("token");
    if (!authenticated(token == target.query.end() ? std::string_view() : token->second)) {
      send(c, answer(403, unread_body));
      return;
    }
    c->shown_token = true;
    leave_pool(*c);
    std::string name = target.path.substr(kFramesPrefix.size());
    hand_over(c, [this, name, unread_body] {
      Answer a = frame(name);
      a.close = unread_body;
      return a;
    });
  } else {
    send(c, answer(404, unread_body));
  }
}

void LocalMessaging::Impl::read_body(const ConnectionPtr& c) {
  c->shown_token = true;
  leave_pool(*c);
  c->body.emplace(std::move(*c->head));
  c->head.reset();
  c->body->body_limit(options.max_body_bytes);
  http::async_read(c->socket, c->buffer, *c->body, [this, c](beast::error_code ec, size_t) {
    if (ec) {
      close(c);
      return;
    }
    auto req = std::make_shared<Request>(c->body->release());
    c->body.reset();
    hand_over(c, [this, req]() mutable {
      Answer a = message(*req);
      // What the allocator keeps of a large body's buffers would stay with the process for good.
      const bool large = req->body().size() > kLargeBody;
      req.reset();
      if (large) platform::release_free_memory();
      return a;
    });
  });
}

void LocalMessaging::Impl::hand_over(const ConnectionPtr& c, std::function<Answer()> work) {
  threads.enqueue([this, c, work = std::move(work)] {
    Answer a;
    try {
      a = work();
    } catch (...) {
      a = failed(std::current_exception());
    }
    send_from_request_thread(c, std::move(a));
  });
}

std::shared_ptr<LocalMessaging::Impl::Outgoing> LocalMessaging::Impl::prepare(const Connection& c,
                                                                              Answer a) const {
  auto out = std::make_shared<Outgoing>();
  out->response = std::move(a.response);
  out->keep = c.keep_alive && !a.close;
  out->response.version(c.version);
  out->response.keep_alive(out->keep);
  if (c.origin == options.extension_origin) {
    out->response.set(http::field::access_control_allow_origin, options.extension_origin);
    out->response.set(http::field::vary, "Origin");
  }
  out->response.prepare_payload();
  out->serializer.emplace(out->response);
  return out;
}

void LocalMessaging::Impl::send(const ConnectionPtr& c, Answer a) {
  write_rest(c, prepare(*c, std::move(a)));
}

void LocalMessaging::Impl::send_from_request_thread(const ConnectionPtr& c, Answer a) {
  // The answer goes out from here as far as the socket takes it at once, rather than after a
  // hand-back to the I/O thread: while its request is handled the I/O thread does nothing with
  // the connection. What the socket does not take (a large frame, a peer that does not read) is
  // left to the I/O thread.
  std::shared_ptr<Outgoing> out = prepare(*c, std::move(a));
  beast::error_code ec;
  c->socket.non_blocking(true, ec);
  while (!ec && !out->serializer->is_done()) http::write_some(c->socket, *out->serializer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    asio::post(io, [this, c, out] { write_rest(c, out); });
  } else {
    asio::post(io, [this, c, ec, keep = out->keep] { written(c, ec, keep); });
  }
}

void LocalMessaging::Impl::write_rest(const ConnectionPtr& c,
                                      const std::shared_ptr<Outgoing>& out) {
  http::async_write(c->socket, *out->serializer,
                    [this, c, out](beast::error_code ec, size_t) { written(c, ec, out->keep); });
}

void LocalMessaging::Impl::written(const ConnectionPtr& c, beast::error_code ec, bool keep) {
  if (ec) {
    close(c);
  } else if (!keep) {
    drain_and_close(c);
  } else {
    read_head(c);
  }
}

void LocalMessaging::Impl::drain_and_close(const ConnectionPtr& c) {
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->drain_timer.expires_after(kDrainTime);
  c->drain_timer.async_wait([this, c](beast::error_code ec) {
    if (!ec) close(c);
  });
  c->drain_space = std::make_unique<std::array<char, 16384>>();
  drain(c);
}

void LocalMessaging::Impl::drain(const ConnectionPtr& c) {
  c->socket.async_read_some(asio::buffer(*c->drain_space),
                            [this, c](beast::error_code ec, size_t n) {
                              c->drained += n;
                              if (ec || c->drained > kDrainBytes) {
                                c->drain_timer.cancel();
                                close(c);
                              } else {
                                drain(c);
                              }
                            });
}

void LocalMessaging::Impl::close(const ConnectionPtr& c) {
  leave_pool(*c);
  beast::error_code ignored;
  c->socket.close(ignored);
}

void LocalMessaging::Impl::wait_without_token(const ConnectionPtr& c) {
  c->head_since = state.clock().monotonic();
  if (c->place) {
    waiting.splice(waiting.end(), waiting, *c->place);
  } else {
    c->place = waiting.insert(waiting.end(), c);
  }
  while (waiting.size() > std::max<size_t>(1, options.max_tokenless_connections)) {
    if (ConnectionPtr oldest = waiting.front().lock()) {
      close(oldest);
    } else {
      waiting.pop_front();
    }
  }
  arm_sweep();
}

void LocalMessaging::Impl::leave_pool(Connection& c) {
  if (!c.place) return;
  waiting.erase(*c.place);
  c.place.reset();
}

void LocalMessaging::Impl::arm_sweep() {
  if (sweeping || waiting.empty()) return;
  sweeping = true;
  sweep_timer.expires_after(kDeadlineSweep);
  sweep_timer.async_wait([this](beast::error_code ec) {
    sweeping = false;
    if (ec) return;
    expire_heads();
    arm_sweep();
  });
}

void LocalMessaging::Impl::expire_heads() {
  const MonotonicTime now = state.clock().monotonic();
  while (!waiting.empty()) {
    ConnectionPtr c = waiting.front().lock();
    if (!c) {
      waiting.pop_front();
    } else if (now - c->head_since >= options.head_deadline) {
      close(c);
    } else {
      break;
    }
  }
}

std::optional<Answer> LocalMessaging::Impl::screen(const Connection& c,
                                                   const http::request_header<>& head) const {
  if (!c.loopback_peer || header(head, "Host") != expected_host) return answer(403, true);
  if (head.method() == http::verb::post) {
    // Bodies are bounded by their declared length, checked before any of it is read; a chunked
    // body (which the extension never sends) would be bounded by nothing.
    if (!c.head->content_length() || head.find(http::field::transfer_encoding) != head.end()) {
      return answer(411, true);
    }
    if (*c.head->content_length() > options.max_body_bytes) return answer(413, true);
  }
  return std::nullopt;
}

Answer LocalMessaging::Impl::preflight(const std::string& origin) const {
  if (origin != options.extension_origin) return answer(403);
  Answer a = answer(204);
  a.response.set(http::field::access_control_allow_methods, "POST");
  a.response.set(http::field::access_control_allow_headers, "Message-token, Content-Type");
  a.response.set(http::field::access_control_max_age, "600");
  return a;
}

Answer LocalMessaging::Impl::message(const Request& req) {
  MessageForm form;
  if (!read_message_form(header(req, "Content-Type"), req.body(), form)) return answer(400);
  auto field = form.fields.find(kMessageField);
  if (field == form.fields.end()) {
    Answer a = answer(400);
    set_text(a.response, "Missing form field: json");
    return a;
  }
  // Text nested too deep is refused before any value is built: answered 400. Text that is not
  // JSON throws here: answered 500.
  nlohmann::json parsed;
  try {
    parsed = parse_json_limited(field->second);
  } catch (const JsonTooDeep& e) {
    core::logger(kLoggerName)->warn("Extension message refused: {}", e.what());
    Answer a = answer(400);
    set_text(a.response, e.what());
    return a;
  }
  DispatchResult result = dispatch.dispatch(parsed, form.files);
  Answer a = answer(result.status);
  set_json(a.response, result.body);
  return a;
}

Answer LocalMessaging::Impl::frame(const std::string& name) {
  std::vector<std::string> names = options.frame_filenames();
  bool plain_name = name.find('/') == std::string::npos && name != "." && name != "..";
  if (!plain_name || std::find(names.begin(), names.end(), name) == names.end()) {
    return answer(404);
  }
  Answer a = answer(200);
  try {
    a.response.body() = read_file(state.paths.frames_dir() / name);
  } catch (const FileError&) {
    return answer(404);
  }
  // Always the whole file, whatever range was asked for.
  a.response.set(http::field::content_type, content_type_for(name));
  a.response.set(http::field::cache_control, "no-store, no-cache, must-revalidate");
  a.response.set(http::field::pragma, "no-cache");
  a.response.set(http::field::expires, "0");
  return a;
}

Answer LocalMessaging::Impl::failed(std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::logger(kLoggerName)->error("Extension message failed: {}", what);
  Answer a = answer(500);
  set_text(a.response, "Internal Server Error");
  return a;
}

LocalMessaging::LocalMessaging(core::SharedState& state, MessageHandlers handlers,
                               LocalMessagingOptions options)
    : impl_(std::make_unique<Impl>(state, std::move(handlers), std::move(options))) {}

LocalMessaging::~LocalMessaging() { stop(); }

void LocalMessaging::bind() {
  Impl& im = *impl_;
  if (im.port != 0) return;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(kHost),
                               static_cast<uint16_t>(im.options.port));
  beast::error_code ec;
  im.acceptor.open(endpoint.protocol(), ec);
  // Address reuse only (a restart need not wait for old connections); Linux still refuses a
  // second listener on the same port.
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  // A long listen queue: many connections arriving at once wait to be taken in, not refused.
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    throw LocalMessagingError("Cannot listen on " + std::string(kHost) + ":" +
                              std::to_string(im.options.port));
  }
  im.port = im.acceptor.local_endpoint().port();
  im.expected_host = std::string(kHost) + ":" + std::to_string(im.port);
}

int LocalMessaging::port() const { return impl_->port; }

bool LocalMessaging::serving() const { return impl_->accepting; }

void LocalMessaging::run() {
  Impl& im = *impl_;
  platform::set_current_thread_name(kThreadName);
  bind();
  if (im.stop_requested) return;
  im.accept();
  im.accepting = true;
  // A stop() from here on stops the context, and a stopped context's run() returns at once.
  im.io.run();
  im.accepting = false;
}

void LocalMessaging::stop() {
  Impl& im = *impl_;
  im.stop_requested = true;
  im.io.stop();
}

}  // namespace orvanta::bridge
