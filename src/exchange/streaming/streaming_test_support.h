// Test-only helpers for the streaming tests: scripted stream links, a clock that reports its
// sleeps, and a capture of the "streaming" log.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "exchange/stream/stream_error.h"
#include "exchange/streaming/stream_link.h"
#include "util/blocking_queue.h"
#include "util/clock.h"

namespace orvanta::exchange::streaming_test {

constexpr std::chrono::seconds kHandOver{5};  // real-time bound on waiting for another thread

// Links that record what they are asked and act as scripted. Hooks get the 1-based number of the
// call across all links and may throw; run() then hands `feed` to the listener and reads until
// stopped. Every step is also posted on `events` so a test can wait for it.
class ScriptedLinks {
 public:
  struct Subscription {
    MarketSubscription request;
    MonotonicTime at;  // the clock's time when it was sent
  };

  explicit ScriptedLinks(Clock& clock) : clock_(clock) {}

  std::function<void(int)> on_connect = [](int) {};
  std::function<void(int)> on_subscribe = [](int) {};
  std::function<void(int)> on_run = [](int) {};
  // The id subscribe() returns; 0 returns the id it was given.
  std::atomic<int64_t> returned_id{0};
  std::vector<MarketChangeMessage> feed;  // set before the receiver starts

  BlockingQueue<std::string> events;  // "connect", "subscribe", "run", "run ended"

  StreamLinkFactory factory() {
    return [this]() -> std::unique_ptr<StreamLink> {
      auto stopped = std::make_shared<Stopped>();
      {
        std::lock_guard lock(mutex_);
        links_.push_back(stopped);
      }
      return std::make_unique<Link>(*this, stopped);
    };
  }

  int links_made() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(links_.size());
  }
  bool link_stopped(int index) {
    std::lock_guard lock(mutex_);
    std::lock_guard stopped_lock(links_.at(index)->mutex);
    return links_.at(index)->stopped;
  }
  // True when every link that started reading has been stopped.
  bool every_reader_stopped() {
    std::lock_guard lock(mutex_);
    for (const auto& link : links_) {
      std::lock_guard stopped_lock(link->mutex);
      if (link->reading && !link->stopped) return false;
    }
    return true;
  }
  int connects() { return connects_.load(); }
  std::vector<Subscription> subscriptions() {
    std::lock_guard lock(mutex_);
    return subscriptions_;
  }

  // Waits for the event, skipping others; false when it did not come.
  bool await(const std::string& event) {
    while (std::optional<std::string> next = events.get(kHandOver)) {
      if (*next == event) return true;
    }
    return false;
  }

 private:
  struct Stopped {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;  // guarded by mutex
    bool reading = false;  // guarded by mutex
  };

  class Link : public StreamLink {
   public:
    Link(ScriptedLinks& script, std::shared_ptr<Stopped> stopped)
        : script_(script), stopped_(std::move(stopped)) {}

    void connect() override {
      throw_if_stopped();
      script_.on_connect(++script_.connects_);
      script_.events.put("connect");
    }
    int64_t subscribe(const MarketSubscription& subscription) override {
      throw_if_stopped();
      int n;
      {
        std::lock_guard lock(script_.mutex_);
        script_.subscriptions_.push_back({subscription, script_.clock_.monotonic()});
        n = static_cast<int>(script_.subscriptions_.size());
      }
      script_.on_subscribe(n);
      script_.events.put("subscribe");
      int64_t id = script_.returned_id.load();
      return id != 0 ? id : subscription.id.value_or(1);
    }
    void run(StreamListener& listener) override {
      script_.on_run(++script_.runs_);
      for (const auto& message : script_.feed) listener.on_change(message);
      script_.events.put("run");
      std::unique_lock lock(stopped_->mutex);
      stopped_->reading = true;
      stopped_->changed.wait(lock, [this] { return stopped_->stopped; });
      lock.unlock();
      script_.events.put("run ended");
    }
    void stop() override {
      std::lock_guard lock(stopped_->mutex);
      stopped_->stopped = true;
      stopped_->changed.notify_all();
    }

   private:
    void throw_if_stopped() {
      std::lock_guard lock(stopped_->mutex);
      if (stopped_->stopped) throw StreamError(StreamErrorKind::stopped, "stopped");
    }

    ScriptedLinks& script_;
    std::shared_ptr<Stopped> stopped_;
  };

  Clock& clock_;
  std::atomic<int> connects_{0};
  std::atomic<int> runs_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stopped>> links_;  // guarded by mutex_
  std::vector<Subscription> subscriptions_;      // guarded by mutex_
};

// A FakeClock that also posts every requested sleep on `sleeps`.
class SleepRecordingClock : public FakeClock {
 public:
  void sleep_for(Microseconds d) override {
    sleeps.put(d);
    FakeClock::sleep_for(d);
  }
  BlockingQueue<Microseconds> sleeps;
};

// Captures the records of the "streaming" logger while alive.
class StreamingLog {
 public:
  StreamingLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    core::logger("streaming")->sinks().push_back(sink_);
  }
  ~StreamingLog() {
    auto& sinks = core::logger("streaming")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  StreamingLog(const StreamingLog&) = delete;
  StreamingLog& operator=(const StreamingLog&) = delete;

  // Records whose message starts with `text` (at `level`, when given).
  int count(const std::string& text, std::optional<spdlog::level::level_enum> level = {}) const {
    int n = 0;
    for (const auto& msg : sink_->last_raw()) {
      std::string_view payload(msg.payload.data(), msg.payload.size());
      if (payload.substr(0, text.size()) == text && (!level || msg.level == *level)) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace orvanta::exchange::streaming_test
