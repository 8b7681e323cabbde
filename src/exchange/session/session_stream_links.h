// Stream links watched by the exchange session: every link made by the wrapped factory tells the
// ExchangeSession when its subscription succeeds and when connecting, subscribing or reading
// fails (a stop is no failure), with the session token current when the link was made. A refused
// session on the stream so leads to a login again, and a stream that keeps failing holds new
// bets back until it subscribes again.
//
// Thread-safety as the wrapped links; the session must outlive the factory and its links.
#pragma once

#include <functional>
#include <string>

#include "exchange/session/exchange_session.h"
#include "exchange/streaming/stream_link.h"

namespace orvanta::exchange {

StreamLinkFactory session_stream_links(StreamLinkFactory links, ExchangeSession& session,
                                       std::function<std::string()> session_token);

}  // namespace orvanta::exchange
