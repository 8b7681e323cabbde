/*
 * Tests the listener with stream messages written as JSON, run through the real parser and handed
 * to on_change(). Results are read from the three places a message can leave a trace: the batches
 * on the output queue, the market cache and the two clocks. The fixture shares one parser, queue
 * and listener within a test, so later steps build on the state left by earlier ones, and draining
 * the queue between steps separates their batches. Time is only the pt in the messages, so no test
 * waits.
 */
#include "exchange/stream/stream_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orvanta::exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ids(const std::vector<MarketSnapshot>& batch) {
  std::vector<std::string> out;
  for (const MarketSnapshot& s : batch) out.push_back(s.market_id);
  return out;
}

// A listener fed through the parser, with its output queue at hand.
class StreamListenerTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper; the calling test carries on with its next step.
  void feed(const std::string& line) {
    StreamMessage message = parser_.parse(line);
    auto* mcm = std::get_if<MarketChangeMessage>(&message);
    ASSERT_NE(mcm, nullptr) << line;
    listener_.on_change(*mcm);
  }

  // The market ids of every batch put on the queue since the last call.
  std::vector<std::vector<std::string>> batches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : output_.drain()) out.push_back(ids(batch));
    return out;
  }

  // The listener keeps a reference to the queue, so output_ must be declared before it: members
  // are destroyed in reverse order. The ten-minute delay replaces the default of eight hours and
  // is what the purge test computes with.
  StreamParser parser_;
  SnapshotBatchQueue output_;
  StreamListener listener_{output_, std::chrono::minutes(10)};
};

TEST_F(StreamListenerTest, OneBatchPerMessageWithOneSnapshotPerChangedMarketInOrder) {
  listener_.set_subscription_id(2);
  // Market 1.2 comes twice, around 1.1. It must give one snapshot, in the place of its first
  // change, holding the result of both: level 0 goes from 3.0 to 3.1.
  feed(R"({"op":"mcm","id":2,"clk":"A","initialClk":"I","pt":1000,"ct":"SUB_IMAGE","mc":[)"
       R"({"id":"1.2","img":true,"rc":[{"id":21,"batb":[[0,3.0,2]]}]},)"
       R"({"id":"1.1","img":true,"rc":[{"id":11,"batl":[[0,4.3,18]]}]},)"
       R"({"id":"1.2","rc":[{"id":21,"batb":[[0,3.1,1]]}]}]})");
  // Takes the first batch off the queue, so the next batches() call sees only what the delta
  // added.
  auto batch = output_.try_get();
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(ids(*batch), ElementsAre("1.2", "1.1"));
  EXPECT_THAT((*batch)[0].runners.at(0).available_to_back, ElementsAre(PriceSize{3.1, 1}));
  EXPECT_THAT((*batch)[1].runners.at(0).available_to_lay, ElementsAre(PriceSize{4.3, 18}));
  EXPECT_EQ(listener_.initial_clk(), "I");
  EXPECT_EQ(listener_.clk(), "A");

  // A delta keeps the initial clock and moves the clock; a heartbeat moves the clock only.
  feed(R"({"op":"mcm","id":2,"clk":"B","pt":2000,"mc":[{"id":"1.1","rc":[{"id":11,"ltp":4.3}]}]})");
  EXPECT_THAT(batches(), ElementsAre(ElementsAre("1.1")));
  feed(R"({"op":"mcm","id":2,"clk":"C","pt":7000,"ct":"HEARTBEAT"})");
  EXPECT_THAT(batches(), IsEmpty());
  EXPECT_EQ(listener_.initial_clk(), "I");
  EXPECT_EQ(listener_.clk(), "C");

  listener_.reset_clocks();
  EXPECT_EQ(listener_.initial_clk(), "");
  EXPECT_EQ(listener_.clk(), "");
  EXPECT_EQ(listener_.cache().size(), 2u) << "forgetting the clocks keeps the markets";
}

TEST_F(StreamListenerTest, ChangesOfOtherSubscriptionsAreIgnored) {
  struct Case {
    std::optional<int64_t> subscription;
    std::string message_id;  // as written in the message ("" = no id)
    bool applied;
  };
  const Case cases[] = {
      {2, R"("id":2,)", true},
      {2, R"("id":1,)", false},
      {1000, R"("id":2,)", false},
      {2, "", true},                       // no id on the message: cannot tell, apply
      {std::nullopt, R"("id":7,)", true},  // no subscription made here yet
  };
  // A fresh queue and listener for each case keep a batch or clock of one case from showing up in
  // the next; only the parser is shared.
  for (const Case& c : cases) {
    SnapshotBatchQueue output;
    StreamListener listener(output);
    if (c.subscription) listener.set_subscription_id(*c.subscription);
    StreamMessage message = parser_.parse(R"({"op":"mcm",)" + c.message_id +
                                          R"("clk":"X","pt":1,"mc":[{"id":"1.1","img":true}]})");
    listener.on_change(std::get<MarketChangeMessage>(message));
    EXPECT_EQ(output.size(), c.applied ? 1u : 0u) << c.message_id;
    EXPECT_EQ(listener.clk(), c.applied ? "X" : "") << "an ignored message's clock is not kept";
  }
}

TEST_F(StreamListenerTest, SegmentedImageIsAppliedAsOneBatchAtItsEnd) {
  listener_.set_subscription_id(2);
  feed(R"({"op":"mcm","id":2,"ct":"SUB_IMAGE","segmentType":"SEG_START","pt":1000,)"
       R"("mc":[{"id":"1.1","img":true,"rc":[{"id":11,"batb":[[0,2.0,5]]}]}]})");
  feed(R"({"op":"mcm","id":2,"ct":"SUB_IMAGE","segmentType":"SEG","pt":1001,)"
       R"("mc":[{"id":"1.2","img":true,"rc":[{"id":21,"batb":[[0,3.0,5]]}]}]})");
  // Nothing is visible before the last segment: not the batch, the cache or the clocks.
  EXPECT_THAT(batches(), IsEmpty());
  EXPECT_EQ(listener_.cache().size(), 0u);
  EXPECT_EQ(listener_.clk(), "");
  // The last segment brings the only clocks and a second change for 1.1. The batch still lists 1.1
  // first, because its first change came in the first segment, but with the later price 2.2 and
  // the last pt, 1002.
  feed(R"({"op":"mcm","id":2,"ct":"SUB_IMAGE","segmentType":"SEG_END","pt":1002,)"
       R"("clk":"K","initialClk":"I","mc":[{"id":"1.3","img":true},)"
       R"({"id":"1.1","rc":[{"id":11,"batb":[[0,2.2,1]]}]}]})");
  auto all = output_.drain();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(ids(all[0]), ElementsAre("1.1", "1.2", "1.3"));
  EXPECT_THAT(all[0][0].runners.at(0).available_to_back, ElementsAre(PriceSize{2.2, 1}));
  EXPECT_EQ(all[0][0].pt, 1002);
  EXPECT_EQ(listener_.clk(), "K");
  EXPECT_EQ(listener_.initial_clk(), "I");

  // A segment whose start was never seen is dropped; a new start abandons an unfinished one.
  feed(R"({"op":"mcm","id":2,"segmentType":"SEG_END","pt":2000,"mc":[{"id":"1.9","img":true}]})");
  // Market 1.9 was dropped because no start was held. The start with 1.8 is replaced by the one
  // with 1.7, and the end with 1.6 completes that one, which leaves a single batch of 1.7 and 1.6.
  feed(R"({"op":"mcm","id":2,"segmentType":"SEG_START","pt":2001,"mc":[{"id":"1.8","img":true}]})");
  feed(R"({"op":"mcm","id":2,"segmentType":"SEG_START","pt":2002,"mc":[{"id":"1.7","img":true}]})");
  feed(R"({"op":"mcm","id":2,"segmentType":"SEG_END","pt":2003,"mc":[{"id":"1.6","img":true}]})");
  EXPECT_THAT(batches(), ElementsAre(ElementsAre("1.7", "1.6")));

  // A new subscription id drops an unfinished message of the old one.
  feed(R"({"op":"mcm","id":2,"segmentType":"SEG_START","pt":3000,"mc":[{"id":"1.5","img":true}]})");
  listener_.set_subscription_id(3);
  // This segment carries the new id, so it passes the id check. The empty queue therefore shows
  // that the held start was dropped by set_subscription_id(), not that the message was filtered
  // out.
  feed(R"({"op":"mcm","id":3,"segmentType":"SEG_END","pt":3001,"mc":[{"id":"1.4","img":true}]})");
  EXPECT_THAT(batches(), IsEmpty());
}

TEST_F(StreamListenerTest, ClosedMarketsArePurgedByPublishTime) {
  const std::string closed = R"("marketDefinition":{"status":"CLOSED","runners":[]})";
  // Builds a message from a publish time in milliseconds and the text of its changes. Its id of 2
  // is accepted because this test sets no subscription id.
  auto at = [](int64_t pt, const std::string& changes) {
    return R"({"op":"mcm","id":2,"pt":)" + std::to_string(pt) + R"(,"mc":[)" + changes + "]}";
  };
  const int64_t minute = 60 * 1000;
  // Market 1.3 gets no closing message in this test, so it must outlast the purge.
  feed(at(0, R"({"id":"1.1","img":true},{"id":"1.2","img":true},{"id":"1.3","img":true})"));
  feed(at(1 * minute, R"({"id":"1.1",)" + closed + "}"));
  feed(at(2 * minute, R"({"id":"1.2",)" + closed + "}"));
  // 1.2 reopens (a resettled market): it must not be purged on its old closing time.
  feed(at(3 * minute, R"({"id":"1.2","marketDefinition":{"status":"OPEN","runners":[]}})"));
  // Also empties the queue, so the check at the end concerns the heartbeats alone.
  EXPECT_THAT(batches(), ElementsAre(ElementsAre("1.1", "1.2", "1.3"), ElementsAre("1.1"),
                                     ElementsAre("1.2"), ElementsAre("1.2")));

  // Exactly the delay after closing: kept; the first message after that: gone.
  feed(R"({"op":"mcm","id":2,"pt":)" + std::to_string(11 * minute) + R"(,"ct":"HEARTBEAT"})");
  // Closed at 60000 and judged at 660000, the market is 600000 ms old, which equals the delay; the
  // comparison is strict, so it stays. One millisecond later it is 600001 and goes.
  EXPECT_NE(listener_.cache().find("1.1"), nullptr);
  feed(R"({"op":"mcm","id":2,"pt":)" + std::to_string(11 * minute + 1) + R"(,"ct":"HEARTBEAT"})");
  EXPECT_EQ(listener_.cache().find("1.1"), nullptr);
  EXPECT_NE(listener_.cache().find("1.2"), nullptr);
  EXPECT_NE(listener_.cache().find("1.3"), nullptr);
  EXPECT_THAT(batches(), IsEmpty()) << "purging puts nothing on the queue";
}

// The reading thread checks nothing itself. It makes guarded reads overlap with clock updates, so
// a race detector has something to report if the lock is missing.
TEST(StreamListenerClocks, ReadableFromAnotherThreadWhileChangesArrive) {
  SnapshotBatchQueue output;
  StreamListener listener(output);
  StreamParser parser;
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      listener.clk();
      listener.initial_clk();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Heartbeats without changes move the clock but put no batch on the queue, which nobody drains
    // here. They carry no pt, so purging is skipped as well.
    StreamMessage m =
        parser.parse(R"({"op":"mcm","clk":"clock-)" + std::to_string(i) + R"(","ct":"HEARTBEAT"})");
    listener.on_change(std::get<MarketChangeMessage>(m));
  }
  reader.join();
  // The loop's last message has i = 1999, and the newest clock wins.
  EXPECT_EQ(listener.clk(), "clock-1999");
}

}  // namespace
}  // namespace orvanta::exchange
