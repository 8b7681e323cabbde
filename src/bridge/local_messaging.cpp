#include "bridge/local_messaging.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/message_form.h"
#include "core/logging.h"
#include "platform/memory.h"
#include "platform/thread_name.h"
#include "util/files.h"
#include "util/json_limited.h"

namespace orvanta::bridge {
namespace {

constexpr const char* kLoggerName = "messaging";
constexpr const char* kThreadName = "LocalMessaging";
constexpr const char* kHost = "127.0.0.1";

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Request threads that grow with demand: a connection waiting in the queue starts a new thread
// unless enough are idle or the cap is reached. Threads stay until shutdown().
class RequestThreads : public httplib::TaskQueue {
 public:
  explicit RequestThreads(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }

  void shutdown() override {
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
bool is_current_token(const std::string& current, const std::string& given) {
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

void set_json(Response& res, const nlohmann::json& body) {
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

// The request's Content-Length; nullopt when it has none or it is not a decimal number.
std::optional<uint64_t> content_length(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// Above this a body's buffers are given back to the system once the request is answered.
constexpr uint64_t kLargeBody = 1u << 20;

// The answer to a request refused before its body was read: the connection is closed after it,
// so nothing unread is taken for the next request.
void refuse(Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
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
  Impl(core::SharedState& state, MessageHandlers handlers, LocalMessagingOptions options)
      : state(state),
        options(std::move(options)),
        dispatch(state, std::move(handlers), this->options.recording_permission) {}

  void configure();
  HandlerResponse screen(const Request& req, Response& res);
  // After the handler: CORS, and the memory of a large body given back.
  void after(const Request& req, Response& res);
  void add_cors(const Request& req, Response& res);
  void preflight(const Request& req, Response& res);
  // `reader` is null for a request without a body.
  void message(const Request& req, Response& res, const httplib::ContentReader* reader);
  void frame(const Request& req, Response& res);
  void failed(Response& res, std::exception_ptr error);
  bool authenticated(const std::string& given) {
    return state.message_token.with(
        [&](const std::string& current) { return is_current_token(current, given); });
  }

  core::SharedState& state;
  const LocalMessagingOptions options;
  MessageDispatch dispatch;
  httplib::Server server;
  int port = 0;
  std::string expected_host;  // "127.0.0.1:<port>", set by bind() before serving
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> run_active{false};
};

void LocalMessaging::Impl::configure() {
  size_t max_threads = options.max_request_threads;
  server.new_task_queue = [max_threads] { return new RequestThreads(max_threads); };
  server.set_payload_max_length(options.max_body_bytes);
  // A reply goes out as two writes (head, then body): without TCP_NODELAY the body waits for the
  // client's delayed acknowledgement of the head, about 40 ms on every request. The extension
  // keeps its connections open, so they are not closed after the library's default 5 requests.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // Address reuse only: with the library's default port sharing a second server could bind the
  // same port and take part of the traffic.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return screen(req, res); });
  server.set_post_routing_handler([this](const Request& req, Response& res) { after(req, res); });
  server.set_exception_handler(
      [this](const Request&, Response& res, std::exception_ptr error) { failed(res, error); });
  server.Options("/", [this](const Request& req, Response& res) { preflight(req, res); });
  // The body is read here rather than by the library, which refuses URL-encoded forms over 8 KiB.
  server.Post("/", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
    message(req, res, &reader);
  });
  server.Post("/", [this](const Request& req, Response& res) { message(req, res, nullptr); });
  server.Get(R"(/background-frames/(.+))",
             [this](const Request& req, Response& res) { frame(req, res); });
}

HandlerResponse LocalMessaging::Impl::screen(const Request& req, Response& res) {
  if (!loopback_request(req.remote_addr) || req.get_header_value("Host") != expected_host) {
    refuse(res, 403);
    return HandlerResponse::Handled;
  }
  // The library compresses a reply in any encoding the request accepts (Brotli at its highest
  // quality costs far more than the answer itself): on loopback, replies go as they are.
  const_cast<Request&>(req).headers.erase("Accept-Encoding");
  if (req.method == "POST") {
    // Bodies are bounded by their declared length, checked before any of it is read; a chunked
    // body (which the extension never sends) would be bounded by nothing.
    std::optional<uint64_t> length = content_length(req);
    if (!length || req.has_header("Transfer-Encoding")) {
      refuse(res, 411);
      return HandlerResponse::Handled;
    }
    if (*length > options.max_body_bytes) {
      refuse(res, 413);
      return HandlerResponse::Handled;
    }
  }
  return HandlerResponse::Unhandled;
}

void LocalMessaging::Impl::after(const Request& req, Response& res) {
  add_cors(req, res);
  // The request's buffers are gone by now; what the allocator keeps of them would stay with the
  // process for good.
  if (req.method == "POST" && content_length(req).value_or(0) > kLargeBody) {
    platform::release_free_memory();
  }
}

void LocalMessaging::Impl::add_cors(const Request& req, Response& res) {
  if (req.get_header_value("Origin") == options.extension_origin) {
    res.set_header("Access-Control-Allow-Origin", options.extension_origin);
    res.set_header("Vary", "Origin");
  }
}

void LocalMessaging::Impl::preflight(const Request& req, Response& res) {
  if (req.get_header_value("Origin") != options.extension_origin) {
    res.status = 403;
    return;
  }
  res.status = 204;
  res.set_header("Access-Control-Allow-Methods", "POST");
  res.set_header("Access-Control-Allow-Headers", "Message-token, Content-Type");
  res.set_header("Access-Control-Max-Age", "600");
}

void LocalMessaging::Impl::message(const Request& req, Response& res,
                                   const httplib::ContentReader* reader) {
  bool secured = authenticated(req.get_header_value("Message-token"));
  state.diagnostic_data.with([&](core::DiagnosticData& data) { data.messaging_secured = secured; });
  if (!secured) {
    refuse(res, 403);
    set_json(res, nlohmann::json::object());
    return;
  }

  MessageForm form;
  if (reader != nullptr && !read_message_form(req, *reader, form)) {
    if (res.status == -1) res.status = 400;
    return;
  }
  auto field = form.fields.find(kMessageField);
  if (field == form.fields.end()) {
    res.status = 400;
    res.set_content("Missing form field: json", "text/plain");
    return;
  }
  // Text nested too deep is refused before any value is built: answered 400. Text that is not
  // JSON throws here: answered 500.
  nlohmann::json message;
  try {
    message = parse_json_limited(field->second);
  } catch (const JsonTooDeep& e) {
    core::logger(kLoggerName)->warn("Extension message refused: {}", e.what());
    res.status = 400;
    res.set_content(e.what(), "text/plain");
    return;
  }
  DispatchResult result = dispatch.dispatch(message, form.files);
  res.status = result.status;
  set_json(res, result.body);
}

void LocalMessaging::Impl::frame(const Request& req, Response& res) {
  if (!authenticated(req.has_param("token") ? req.get_param_value("token") : std::string())) {
    res.status = 403;
    return;
  }
  std::string name = req.matches[1];
  std::vector<std::string> names = options.frame_filenames();
  bool plain_name = name.find('/') == std::string::npos && name != "." && name != "..";
  if (!plain_name || std::find(names.begin(), names.end(), name) == names.end()) {
    res.status = 404;
    return;
  }
  std::string content;
  try {
    content = read_file(state.paths.frames_dir() / name);
  } catch (const FileError&) {
    res.status = 404;
    return;
  }
  // Always the whole file: the request object is the server's own, so dropping its byte ranges
  // here keeps the library from answering a part.
  const_cast<Request&>(req).ranges.clear();
  res.status = 200;
  res.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
  res.set_header("Pragma", "no-cache");
  res.set_header("Expires", "0");
  res.set_content(std::move(content), content_type_for(name));
}

void LocalMessaging::Impl::failed(Response& res, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::logger(kLoggerName)->error("Extension message failed: {}", what);
  res.status = 500;
  res.headers.erase("Content-Type");
  res.set_content("Internal Server Error", "text/plain");
}

LocalMessaging::LocalMessaging(core::SharedState& state, MessageHandlers handlers,
                               LocalMessagingOptions options)
    : impl_(std::make_unique<Impl>(state, std::move(handlers), std::move(options))) {
  impl_->configure();
}

LocalMessaging::~LocalMessaging() { stop(); }

void LocalMessaging::bind() {
  Impl& im = *impl_;
  if (im.port != 0) return;
  int port = im.options.port;
  bool bound = port == 0 ? (port = im.server.bind_to_any_port(kHost)) > 0
                         : im.server.bind_to_port(kHost, port);
  if (!bound) {
    throw LocalMessagingError("Cannot listen on " + std::string(kHost) + ":" +
                              std::to_string(im.options.port));
  }
  im.port = port;
  im.expected_host = std::string(kHost) + ":" + std::to_string(port);
}

int LocalMessaging::port() const { return impl_->port; }

bool LocalMessaging::serving() const { return impl_->server.is_running(); }

void LocalMessaging::run() {
  Impl& im = *impl_;
  platform::set_current_thread_name(kThreadName);
  bind();
  im.run_active = true;
  if (!im.stop_requested) im.server.listen_after_bind();
  im.run_active = false;
}

void LocalMessaging::stop() {
  Impl& im = *impl_;
  im.stop_requested = true;
  // A run() that has begun but is not yet accepting would miss the stop: wait until it accepts
  // (or has given up).
  while (im.run_active && !im.server.is_running()) std::this_thread::yield();
  im.server.stop();
}

}  // namespace orvanta::bridge
