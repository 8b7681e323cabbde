/*
 * Filters and reassembles market changes, then applies each whole message in a fixed order: cache,
 * clocks, output queue, purge. on_change() is the entry; it calls apply() at once for an
 * unsegmented message, or at the last segment for a merged one. closed_since_ links the two later
 * steps: apply() records and clears closing times there, and purge_closed() acts on them.
 */
#include "exchange/stream/stream_listener.h"

#include <algorithm>
#include <utility>

namespace orvanta::exchange {

StreamListener::StreamListener(SnapshotBatchQueue& output,
                               std::chrono::milliseconds closed_purge_delay)
    : output_(output), closed_purge_delay_(closed_purge_delay) {}

void StreamListener::set_subscription_id(int64_t id) {
  // The first id set also counts as a change, since an empty optional differs from any value.
  if (subscription_id_ != id) segments_.reset();
  subscription_id_ = id;
}

void StreamListener::on_change(const MarketChangeMessage& message) {
  if (message.id && subscription_id_ && *message.id != *subscription_id_) return;

  switch (message.segment_type) {
    case SegmentType::kNone:
      apply(message);
      return;
    case SegmentType::kSegStart:
      // A new start abandons an unfinished message: its end will never come.
      segments_ = message;
      // The merged message reaches the cache as an ordinary unsegmented one.
      segments_->segment_type = SegmentType::kNone;
      return;
    case SegmentType::kSeg:
    case SegmentType::kSegEnd:
      break;
  }
  // A segment without its start (the start went to an earlier subscription) cannot be applied
  // whole; the next image replaces what it would have changed.
  if (!segments_) return;
  MarketChangeMessage& merged = *segments_;
  merged.mc.insert(merged.mc.end(), message.mc.begin(), message.mc.end());
  // A segment overwrites only the fields it carries: pt 1000, 1001 and 1002 leave 1002, while a
  // clk sent once survives later segments without one.
  if (!message.clk.empty()) merged.clk = message.clk;
  if (!message.initial_clk.empty()) merged.initial_clk = message.initial_clk;
  if (message.pt) merged.pt = message.pt;
  if (message.status) merged.status = message.status;
  if (message.segment_type == SegmentType::kSegEnd) {
    // Moved out first, because merged refers into segments_ and dies with the reset.
    MarketChangeMessage whole = std::move(merged);
    segments_.reset();
    apply(whole);
  }
}

void StreamListener::apply(const MarketChangeMessage& message) {
  const std::vector<std::string>& changed = cache_.apply(message);
  {
    std::lock_guard lock(clocks_mutex_);
    if (!message.initial_clk.empty()) initial_clk_ = message.initial_clk;
    if (!message.clk.empty()) clk_ = message.clk;
  }
  if (!changed.empty()) {
    std::vector<MarketSnapshot> batch;
    batch.reserve(changed.size());
    for (const std::string& id : changed) {
      std::optional<MarketSnapshot> snapshot = cache_.snapshot(id);
      if (!snapshot) continue;
      if (snapshot->status == "CLOSED") {
        // try_emplace keeps the first closing time, so further changes to a closed market do not
        // restart its delay.
        if (message.pt) closed_since_.try_emplace(id, *message.pt);
      } else {
        closed_since_.erase(id);
      }
      batch.push_back(std::move(*snapshot));
    }
    output_.put(std::move(batch));
  }
  // Outside the test for changes, so heartbeats with a pt purge too.
  purge_closed(message, changed);
}

void StreamListener::purge_closed(const MarketChangeMessage& message,
                                  const std::vector<std::string>& changed) {
  if (!message.pt) return;
  for (auto it = closed_since_.begin(); it != closed_since_.end();) {
    bool expired = *message.pt - it->second > closed_purge_delay_.count();
    // A market changed by this very message stays until a later one, even when its delay has
    // passed.
    if (expired && std::find(changed.begin(), changed.end(), it->first) == changed.end()) {
      cache_.erase(it->first);
      it = closed_since_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string StreamListener::initial_clk() const {
  std::lock_guard lock(clocks_mutex_);
  return initial_clk_;
}

std::string StreamListener::clk() const {
  std::lock_guard lock(clocks_mutex_);
  return clk_;
}

void StreamListener::reset_clocks() {
  std::lock_guard lock(clocks_mutex_);
  initial_clk_.clear();
  clk_.clear();
}

}  // namespace orvanta::exchange
