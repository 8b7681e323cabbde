// LoopbackHttp: how the loopback server reads the parts of an HTTP request that it interprets
// itself (the request target and its query, a header's length) and how it sets up the parser of
// a request head. The HTTP framing (request line, header fields, Content-Length, chunks) is
// Boost.Beast's; these are the rules around it. Pure functions over text, safe on any thread.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace orvanta::bridge {

// Largest request head (request line and header fields) read: the extension's heads are well
// under a kilobyte.
inline constexpr size_t kMaxRequestHead = 16u << 10;

using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Bounds `parser` to kMaxRequestHead and leaves the body unbounded: the server checks the
// declared length itself, before any of the body is read.
void bound_request_head(RequestHeadParser& parser);

// %XX sequences decoded (a malformed one stays as it is); '+' becomes a space when
// `plus_is_space` (query strings and URL-encoded forms, not paths).
std::string percent_decode(std::string_view text, bool plus_is_space);

// A request target "<path>[?<query>]": the path percent-decoded, the query's name=value pairs
// decoded (the first value of a repeated name counts; a name without '=' has an empty value).
struct RequestTarget {
  std::string path;
  std::map<std::string, std::string> query;
};
RequestTarget parse_request_target(std::string_view target);

// The name=value pairs of a URL-encoded form into `fields`; a repeated name keeps its first value.
void parse_urlencoded(std::string_view text, std::map<std::string, std::string>& fields);

}  // namespace orvanta::bridge
