/*
 * Wraps each link a factory makes in one that passes calls through and tells the session how they
 * went. connect(), subscribe() and run() go through watched(), which reports a failure and then
 * rethrows it, so the caller still sees the exception.
 */
#include "exchange/session/session_stream_links.h"

#include <memory>
#include <utility>

#include "exchange/stream/stream_error.h"

namespace orvanta::exchange {
namespace {

class SessionStreamLink : public StreamLink {
 public:
  SessionStreamLink(std::unique_ptr<StreamLink> link, ExchangeSession& session, std::string token)
      : link_(std::move(link)), session_(session), token_(std::move(token)) {}

  void connect() override {
    watched([&] { link_->connect(); });
  }
  int64_t subscribe(const MarketSubscription& subscription) override {
    int64_t id = 0;
    watched([&] { id = link_->subscribe(subscription); });
    // Reached only when subscribe() did not throw; a connect() that succeeds is not reported by
    // itself.
    session_.stream_connected();
    return id;
  }
  void run(StreamListener& listener) override {
    watched([&] { link_->run(listener); });
  }
  void stop() override { link_->stop(); }

 private:
  template <typename Step>
  void watched(Step&& step) {
    try {
      step();
    } catch (const StreamError& e) {
      // A stop is rethrown unreported.
      if (e.kind() != StreamErrorKind::stopped) session_.stream_failed(e, token_);
      throw;
    } catch (const std::exception& e) {
      session_.stream_failed(e, token_);
      throw;
    }
  }

  std::unique_ptr<StreamLink> link_;
  ExchangeSession& session_;
  const std::string token_;  // a secret: never logged
};

}  // namespace

StreamLinkFactory session_stream_links(StreamLinkFactory links, ExchangeSession& session,
                                       std::function<std::string()> session_token) {
  return [links = std::move(links), &session,
          session_token = std::move(session_token)]() -> std::unique_ptr<StreamLink> {
    // Asked at each call of the factory, not once when the factory is built, so two links may
    // carry different tokens.
    std::string token = session_token();
    return std::make_unique<SessionStreamLink>(links(), session, std::move(token));
  };
}

}  // namespace orvanta::exchange
