#include "exchange_outage.h"

#include <iostream>

namespace orvanta::sandbox {
namespace {

// Time for the admin request's answer to leave before the ports close.
constexpr std::chrono::milliseconds kAnswerGrace{200};

}  // namespace

ExchangeOutage::ExchangeOutage(ExchangeService& exchange, StreamServer& stream, Sessions& sessions)
    : exchange_(exchange), stream_(stream), sessions_(sessions) {}

ExchangeOutage::~ExchangeOutage() { end(); }

void ExchangeOutage::end() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread.swap(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

bool ExchangeOutage::go_away(std::chrono::milliseconds away, bool forget_sessions) {
  std::lock_guard lock(mutex_);
  if (away_ || stopping_) return false;
  away_ = true;
  if (thread_.joinable()) thread_.join();  // the last outage has ended: away_ was clear
  thread_ = std::thread([this, away, forget_sessions] { outage(away, forget_sessions); });
  return true;
}

void ExchangeOutage::outage(std::chrono::milliseconds away, bool forget_sessions) {
  {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kAnswerGrace, [this] { return stopping_; });
  }
  std::cerr << "exchange: going away for " << away.count() << " ms" << std::endl;
  // Connections still open are dropped at once, before the stops wait for them.
  exchange_.set_away(true);
  stream_.stop();
  exchange_.stop();
  if (forget_sessions) sessions_.expire_all();
  {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, away, [this] { return stopping_; });
  }
  exchange_.set_away(false);
  exchange_.start();
  stream_.start();
  std::cerr << "exchange: back" << std::endl;
  std::lock_guard lock(mutex_);
  away_ = false;
}

}  // namespace orvanta::sandbox
