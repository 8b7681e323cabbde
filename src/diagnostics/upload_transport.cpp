#include "diagnostics/upload_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "util/ids.h"

namespace orvanta::diagnostics {
namespace {

constexpr const char* kProxyError =
    "Recording transport requires an HTTP proxy (HTTPS/SOCKS proxies unsupported)";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Url {
  std::string scheme;
  std::string userinfo;
  std::string host;  // without IPv6 brackets
  int port = 0;
  std::string target;  // path and query
  bool has_userinfo = false;
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; nullopt when malformed.
std::optional<Url> parse_url(const std::string& text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, scheme_end));
  std::string rest = text.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authority_end);
  std::string tail = authority_end == std::string::npos ? "" : rest.substr(authority_end);
  if (auto hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    url.has_userinfo = true;
    url.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    url.port = std::stoi(port_text);
    if (url.port <= 0 || url.port > 65535) return std::nullopt;
  }
  if (url.port == 0) url.port = url.scheme == "https" ? 443 : 80;
  url.target = tail.empty() || tail[0] != '/' ? "/" + tail : tail;
  return url;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> env_first(const platform::Environment& env,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env.get(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool bypassed(const platform::Environment& env, const std::string& host) {
  auto list = env_first(env, {"no_proxy", "NO_PROXY"});
  if (!list) return false;
  std::string h = lower(host);
  size_t start = 0;
  while (start <= list->size()) {
    size_t comma = list->find(',', start);
    std::string entry =
        lower(list->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry.resize(colon);  // "host:port" entries name the host
    }
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (entry[0] == '.') entry.erase(0, 1);
      if (h == entry || (h.size() > entry.size() &&
                         h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
                         h[h.size() - entry.size() - 1] == '.')) {
        return true;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

struct Proxy {
  std::string host;
  int port = 80;
  std::string authorization;  // "Basic ..." or empty
};

std::optional<Proxy> proxy_for(const platform::Environment& env, const Url& url) {
  // Only the bypass list decides: a loopback target goes through a configured proxy too.
  if (bypassed(env, url.host)) return std::nullopt;
  auto value = url.scheme == "https" ? env_first(env, {"https_proxy", "HTTPS_PROXY"})
                                     : env_first(env, {"http_proxy", "HTTP_PROXY"});
  if (!value) value = env_first(env, {"all_proxy", "ALL_PROXY"});
  if (!value) return std::nullopt;
  std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
  auto proxy_url = parse_url(text);
  if (!proxy_url || proxy_url->scheme != "http" || proxy_url->host.empty()) {
    throw TransportError(kProxyError);
  }
  Proxy proxy{proxy_url->host, proxy_url->port, ""};
  if (proxy_url->has_userinfo) {
    auto colon = proxy_url->userinfo.find(':');
    std::string user = percent_decode(proxy_url->userinfo.substr(0, colon));
    std::string password =
        colon == std::string::npos ? "" : percent_decode(proxy_url->userinfo.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
  }
  return proxy;
}

std::string host_header(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port =
      (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
  return default_port ? host : host + ":" + std::to_string(url.port);
}

std::string quote_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Holds SIGPIPE off the uploading thread while it lives. OpenSSL writes TLS records (alerts
// included) with a plain write(), which raises SIGPIPE on a connection the server or a cancel
// has closed; that must be an error of this upload, not the end of the program. A SIGPIPE the
// upload raised is taken back before the thread's mask is restored.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_mask_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// One connection of one upload: its socket, its TLS session, and every bounded wait.
class Connection {
 public:
  Connection(Transfer& transfer, Clock& clock, const TransportLimits& limits,
             MonotonicTime deadline)
      : transfer_(transfer), clock_(clock), limits_(limits), deadline_(deadline) {}
  ~Connection() { close(); }

  void close() {
    if (fd_ >= 0) transfer_.detach(fd_);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Cancellation and the whole-upload limit (which cancels the transfer).
  void check() {
    if (clock_.monotonic() >= deadline_) transfer_.cancel();
    transfer_.check();
  }

  void connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    check();
    if (rc != 0) throw TransportError("Cannot connect recording upload");
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
      try {
        connect_one(a);
        return;
      } catch (const TransportError&) {
        close();
      }
    }
    throw TransportError("Cannot connect recording upload");
  }

  void start_tls(const std::string& host, const platform::Environment& env) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw TransportError("Cannot start TLS");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    auto bundle = env_first(env, {"ORVANTA_CA_BUNDLE"});
    if (!bundle) bundle = env_first(env, {"CURL_CA_BUNDLE"});
    int loaded = 0;
    if (bundle) {
      std::error_code ec;
      loaded = std::filesystem::is_directory(*bundle, ec)
                   ? SSL_CTX_load_verify_locations(ctx_, nullptr, bundle->c_str())
                   : SSL_CTX_load_verify_locations(ctx_, bundle->c_str(), nullptr);
    } else {
      loaded = SSL_CTX_set_default_verify_paths(ctx_);
    }
    if (loaded != 1) {
      ERR_clear_error();
      throw TransportError("Cannot load recording upload CA certificates");
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) throw TransportError("Cannot start TLS");
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(ssl_, fd_);
    unsigned char ip[16];
    bool literal =
        inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    auto inactive_after = clock_.monotonic() + limits_.inactivity;
    while (true) {
      check();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return;
      int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ) {
        wait(POLLIN, inactive_after);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT, inactive_after);
      } else {
        long verify = SSL_get_verify_result(ssl_);
        ERR_clear_error();
        check();
        throw TransportError(verify != X509_V_OK
                                 ? std::string("Recording TLS verification failed: ") +
                                       X509_verify_cert_error_string(verify)
                                 : "Recording TLS handshake failed");
      }
    }
  }

  void send_all(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      check();
      size_t piece = std::min(limits_.chunk, data.size() - done);
      send_chunk(data.substr(done, piece));
      done += piece;
    }
  }

  // Some bytes into `out`; 0 at the end of the stream.
  size_t receive(char* out, size_t size) {
    auto inactive_after = clock_.monotonic() + limits_.inactivity;
    while (true) {
      check();
      if (ssl_) {
        int n = SSL_read(ssl_, out, static_cast<int>(size));
        if (n > 0) return static_cast<size_t>(n);
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_WANT_READ) {
          wait(POLLIN, inactive_after);
        } else if (error == SSL_ERROR_WANT_WRITE) {
          wait(POLLOUT, inactive_after);
        } else {
          ERR_clear_error();
          check();
          return 0;  // an unclean close ends the stream
        }
      } else {
        ssize_t n = ::recv(fd_, out, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          wait(POLLIN, inactive_after);
        } else {
          check();
          throw TransportError("Recording connection closed");
        }
      }
    }
  }

 private:
  void connect_one(const addrinfo* address) {
    check();
    fd_ = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   address->ai_protocol);
    if (fd_ < 0) throw TransportError("Recording connect failed");
    transfer_.attach(fd_);
    if (::connect(fd_, address->ai_addr, address->ai_addrlen) == 0) return;
    if (errno != EINPROGRESS) throw TransportError("Recording connect failed");
    auto give_up = clock_.monotonic() + limits_.connect;
    while (true) {
      check();
      pollfd p{fd_, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(limits_.poll_step.count()));
      check();
      if (rc > 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          throw TransportError("Recording connect failed");
        }
        return;
      }
      if (clock_.monotonic() >= give_up) throw TransportError("Recording connect timeout");
    }
  }

  void send_chunk(std::string_view chunk) {
    auto inactive_after = clock_.monotonic() + limits_.inactivity;
    size_t done = 0;
    while (done < chunk.size()) {
      check();
      if (ssl_) {
        size_t written = 0;
        int rc = SSL_write_ex(ssl_, chunk.data() + done, chunk.size() - done, &written);
        if (rc == 1) {
          if (written == 0) throw TransportError("Recording connection closed");
          done += written;
          inactive_after = clock_.monotonic() + limits_.inactivity;
          continue;
        }
        int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_WANT_WRITE) {
          wait(POLLOUT, inactive_after);
        } else if (error == SSL_ERROR_WANT_READ) {
          wait(POLLIN, inactive_after);
        } else {
          ERR_clear_error();
          check();
          throw TransportError("Recording connection closed");
        }
      } else {
        ssize_t n = ::send(fd_, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
          inactive_after = clock_.monotonic() + limits_.inactivity;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          wait(POLLOUT, inactive_after);
        } else {
          check();
          throw TransportError("Recording connection closed");
        }
      }
    }
  }

  // Polls in steps until the socket is ready, the transfer is cancelled or the inactivity limit
  // passes.
  void wait(short events, MonotonicTime inactive_after) {
    while (true) {
      check();
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(limits_.poll_step.count()));
      check();
      if (rc > 0) return;
      if (clock_.monotonic() >= inactive_after) {
        throw TransportError("Recording socket inactivity timeout");
      }
    }
  }

  Transfer& transfer_;
  Clock& clock_;
  const TransportLimits& limits_;
  MonotonicTime deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads an HTTP response head and body from a connection.
class ResponseReader {
 public:
  ResponseReader(Connection& connection, size_t max_body)
      : connection_(connection), max_body_(max_body) {}

  // The head up to and without the blank line; throws when the stream ends first.
  std::string head() {
    while (true) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        return text;
      }
      if (buffer_.size() > 65536) throw TransportError("Oversized recording upload headers");
      if (!fill()) throw TransportError("Recording connection closed");
    }
  }

  std::string body(const core::HttpHeaders& headers) {
    auto encoding = headers.get("Transfer-Encoding");
    if (encoding && lower(*encoding).find("chunked") != std::string::npos) return chunked();
    if (auto length = headers.get("Content-Length")) {
      unsigned long long expected = 0;
      try {
        expected = std::stoull(*length);
      } catch (const std::exception&) {
        throw TransportError("Invalid recording upload response");
      }
      if (expected > max_body_) throw TransportError("Oversized recording acknowledgement");
      while (buffer_.size() < expected) {
        if (!fill()) throw TransportError("Recording connection closed");
      }
      return buffer_.substr(0, expected);
    }
    while (fill()) {
      if (buffer_.size() > max_body_) throw TransportError("Oversized recording acknowledgement");
    }
    if (buffer_.size() > max_body_) throw TransportError("Oversized recording acknowledgement");
    return buffer_;
  }

 private:
  bool fill() {
    char block[16384];
    size_t n = connection_.receive(block, sizeof(block));
    buffer_.append(block, n);
    return n > 0;
  }

  std::string line() {
    while (true) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      if (buffer_.size() > 4096) throw TransportError("Invalid recording upload response");
      if (!fill()) throw TransportError("Recording connection closed");
    }
  }

  std::string chunked() {
    std::string out;
    while (true) {
      std::string size_line = line();
      size_t size = 0;
      try {
        size = std::stoul(size_line, nullptr, 16);
      } catch (const std::exception&) {
        throw TransportError("Invalid recording upload response");
      }
      if (size == 0) return out;
      if (out.size() + size > max_body_)
        throw TransportError("Oversized recording acknowledgement");
      while (buffer_.size() < size + 2) {
        if (!fill()) throw TransportError("Recording connection closed");
      }
      out += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
  }

  Connection& connection_;
  size_t max_body_;
  std::string buffer_;
};

// Status and headers of a head.
int parse_head(const std::string& head, core::HttpHeaders& headers) {
  auto first_end = head.find("\r\n");
  std::string status_line = head.substr(0, first_end);
  if (status_line.rfind("HTTP/", 0) != 0) throw TransportError("Invalid recording upload response");
  auto space = status_line.find(' ');
  int status = 0;
  try {
    status = std::stoi(status_line.substr(space + 1, 3));
  } catch (const std::exception&) {
    throw TransportError("Invalid recording upload response");
  }
  size_t pos = first_end == std::string::npos ? head.size() : first_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    std::string header = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? head.size() : end + 2;
    auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    headers.add(header.substr(0, colon), value);
  }
  return status;
}

}  // namespace

std::pair<std::string, std::string> multipart_body(const FormFields& fields,
                                                   const std::vector<FilePart>& files) {
  std::string boundary = "orvanta" + hex_id32();
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quote_name(name) +
            "\"\r\n\r\n" + value + "\r\n";
  }
  for (const auto& file : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
            quote_name(file.field) + "\"; filename=\"" + quote_name(file.filename) +
            "\"\r\nContent-Type: " + file.content_type + "\r\n\r\n";
    body += file.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

UploadTransport::UploadTransport(const platform::Environment& env, Clock& clock,
                                 TransportLimits limits)
    : env_(env), clock_(clock), limits_(limits) {}

UploadResponse UploadTransport::post(const std::string& url_text, const FormFields& fields,
                                     const std::vector<FilePart>& files,
                                     std::chrono::milliseconds time_limit, Transfer& transfer) {
  auto url = parse_url(url_text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      url->has_userinfo) {
    throw TransportError("Invalid recording upload URL");
  }
  auto [body, content_type] = multipart_body(fields, files);
  std::optional<Proxy> proxy = proxy_for(env_, *url);

  SigpipeHeld sigpipe_held;  // declared first: it outlives the connection's last write
  Connection connection(transfer, clock_, limits_, clock_.monotonic() + time_limit);
  connection.check();
  if (proxy) {
    connection.connect(proxy->host, proxy->port);
  } else {
    connection.connect(url->host, url->port);
  }
  bool https = url->scheme == "https";
  std::string target = url->target;
  std::string extra_headers;
  if (proxy && https) {
    std::string authority = host_header(*url);
    if (authority.find(':') == std::string::npos || authority.back() == ']') {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
      // GCC 12 at -O2 sees a possible overlap in the string concatenation's inlined memcpy that
      // cannot happen (a false -Wrestrict, GCC bug 105329). Clang has no such warning.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      authority += ":" + std::to_string(url->port);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy->authorization.empty()) {
      connect += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    }
    connection.send_all(connect + "\r\n");
    ResponseReader tunnel(connection, 0);
    core::HttpHeaders ignored;
    int status = parse_head(tunnel.head(), ignored);
    if (status != 200) {
      throw TransportError("Recording proxy tunnel refused: " + std::to_string(status));
    }
  } else if (proxy) {
    target = url_text.substr(0, url_text.find('#'));
    if (!proxy->authorization.empty()) {
      extra_headers = "Proxy-Authorization: " + proxy->authorization + "\r\n";
    }
  }
  if (https) connection.start_tls(url->host, env_);

  std::string head =
      "POST " + target + " HTTP/1.1\r\nHost: " + host_header(*url) +
      "\r\nAccept-Encoding: identity\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  connection.send_all(head);
  connection.send_all(body);

  ResponseReader reader(connection, limits_.max_response_body);
  UploadResponse response;
  do {
    response.headers.clear();
    response.status = parse_head(reader.head(), response.headers);
  } while (response.status >= 100 && response.status < 200);
  if (response.status >= 300 && response.status < 400) {
    throw TransportError("Unexpected recording upload redirect");
  }
  response.body = reader.body(response.headers);
  return response;
}

}  // namespace orvanta::diagnostics
