// libFuzzer target: the bytes a local process sends the loopback server on one connection, read
// as the server reads them: request heads through the head parser with the server's bounds
// (bound_request_head: the request line, header fields, Content-Length, chunked framing), the
// request target and its query (parse_request_target), and for a POST whose declared length is
// within the server's limit its body and form (read_message_form). Pipelined requests are read one
// after another until the input ends or a request is refused (the server closes the connection).
// The input is handed over in uneven pieces, as it comes off the socket.
//
// Nothing may escape as an exception or touch memory it should not; a head or body that breaks
// the rules is a parse error, answered and closed by the server.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/loopback_http.h"
#include "bridge/message_form.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace orvanta::bridge;

// A small limit, so that bodies over it are met often: the server's is 26 MiB.
constexpr uint64_t kMaxBody = 4096;

// Feeds `parser` from `input` (advanced past what it took) until it is done, stops at an error,
// or the input ends. False on an error or when the input ends first.
template <class Parser>
bool feed(Parser& parser, std::string_view& input) {
  size_t piece = 1;
  while (!parser.is_done()) {
    if (input.empty()) return false;
    std::string_view offered = input.substr(0, piece + input.size() % 7);
    beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(offered.data(), offered.size()), ec);
    input.remove_prefix(used);
    if (ec == http::error::need_more) {
      if (offered.size() == input.size()) return false;  // the connection ends here
      // The parser keeps nothing: what it did not take is offered again, with more.
      piece = offered.size() + 1 + piece;
      continue;
    }
    if (ec) return false;
    piece = 1 + input.size() % 13;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int request = 0; request < 8 && !input.empty(); ++request) {
    RequestHeadParser head;
    bound_request_head(head);
    head.eager(false);
    if (!feed(head, input)) return 0;
    const auto& fields = head.get();
    RequestTarget target = parse_request_target({fields.target().data(), fields.target().size()});
    (void)target;
    (void)fields.find(http::field::host);
    if (fields.method() != http::verb::post) {
      if (head.chunked() || head.content_length().value_or(0) > 0) return 0;  // closed after
      continue;
    }
    boost::optional<uint64_t> length = head.content_length();
    if (!length || fields.find(http::field::transfer_encoding) != fields.end()) return 0;  // 411
    if (*length > kMaxBody) return 0;                                                      // 413
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(kMaxBody);
    if (!feed(body, input)) return 0;
    const auto& req = body.get();
    auto content_type = req.find(http::field::content_type);
    MessageForm form;
    read_message_form(content_type == req.end() ? std::string_view()
                                                : std::string_view(content_type->value().data(),
                                                                   content_type->value().size()),
                      req.body(), form);
  }
  return 0;
}
