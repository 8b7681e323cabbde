#include "exchange/stream/stream_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

namespace orvanta::exchange {
namespace {

using ::testing::HasSubstr;

template <typename T>
T parse_as(StreamParser& parser, std::string_view line) {
  StreamMessage message = parser.parse(line);
  if (const auto* error = std::get_if<StreamParseError>(&message)) {
    ADD_FAILURE() << "parse error: " << error->reason << " for " << line;
    return T{};
  }
  const T* value = std::get_if<T>(&message);
  EXPECT_NE(value, nullptr) << "unexpected message type (index " << message.index() << ")";
  return value ? *value : T{};
}

TEST(StreamMessageTest, ConnectionAndStatusMessages) {
  StreamParser parser;
  auto connection = parse_as<ConnectionMessage>(
      parser, "{\"op\":\"connection\",\"connectionId\":\"002-0101\"}\r\n");
  EXPECT_EQ(connection.connection_id, "002-0101");

  auto ok =
      parse_as<StatusMessage>(parser, R"({"op":"status","id":1,"statusCode":"SUCCESS",)"
                                      R"("connectionClosed":false,"connectionsAvailable":9})");
  EXPECT_EQ(ok.id, 1);
  EXPECT_EQ(ok.status_code, "SUCCESS");
  EXPECT_FALSE(ok.connection_closed);
  EXPECT_EQ(ok.connections_available, 9);

  auto failure = parse_as<StatusMessage>(
      parser, R"({"op":"status","statusCode":"FAILURE","errorCode":"INVALID_CLOCK",)"
              R"("errorMessage":"bad clock","connectionClosed":true})");
  EXPECT_FALSE(failure.id.has_value());
  EXPECT_EQ(failure.error_code, "INVALID_CLOCK");
  EXPECT_EQ(failure.error_message, "bad clock");
  EXPECT_TRUE(failure.connection_closed);
}

TEST(StreamMessageTest, UnknownOperationIsCarriedByName) {
  StreamParser parser;
  auto unknown = parse_as<UnknownMessage>(parser, R"({"op":"ocm","id":7,"oc":[]})");
  EXPECT_EQ(unknown.op, "ocm");
  EXPECT_EQ(unknown.id, 7);
}

TEST(StreamMessageTest, MarketChangeImageWithEveryField) {
  StreamParser parser;
  auto mcm = parse_as<MarketChangeMessage>(
      parser,
      R"({"op":"mcm","id":2,"initialClk":"G4mF","clk":"AAAA","conflateMs":0,"heartbeatMs":5000,)"
      R"("pt":1714573800123,"ct":"SUB_IMAGE","segmentType":"SEG_START","status":null,)"
      R"("mc":[{"id":"1.200000001","img":true,"con":true,"tv":15320.5,)"
      R"("marketDefinition":{"status":"OPEN","inPlay":false,"betDelay":0,"bspMarket":true,)"
      R"("numberOfWinners":1,"numberOfActiveRunners":7,"marketTime":"2024-05-01T14:30:00.000Z",)"
      R"("eventId":"33195740","eventTypeId":7,"version":4400001234,)"
      R"("runners":[{"id":4001,"sortPriority":1,"status":"ACTIVE","adjustmentFactor":24.1},)"
      R"({"id":4002,"hc":0.5,"status":"REMOVED","removalDate":"2024-05-01T09:00:00.000Z","bsp":"NaN"}]},)"
      R"("rc":[{"id":4001,"batb":[[0,4.1,55.2],[1,4,120]],"batl":[[0,4.3,18]],)"
      R"("atb":[[4.1,55.2]],"trd":[[4.2,10]],"ltp":4.2,"tv":3100,"spn":4.3,"spf":"Infinity"}]}]})");
  EXPECT_EQ(mcm.id, 2);
  EXPECT_EQ(mcm.ct, ChangeType::kSubImage);
  EXPECT_EQ(mcm.segment_type, SegmentType::kSegStart);
  EXPECT_EQ(mcm.initial_clk, "G4mF");
  EXPECT_EQ(mcm.clk, "AAAA");
  EXPECT_EQ(mcm.pt, 1714573800123);
  EXPECT_EQ(mcm.heartbeat_ms, 5000);
  EXPECT_FALSE(mcm.status.has_value());
  ASSERT_EQ(mcm.mc.size(), 1u);

  const MarketChange& mc = mcm.mc[0];
  EXPECT_EQ(mc.id, "1.200000001");
  EXPECT_TRUE(mc.img);
  EXPECT_TRUE(mc.con);
  EXPECT_EQ(mc.tv, 15320.5);
  ASSERT_TRUE(mc.market_definition.has_value());
  const MarketDefinition& def = *mc.market_definition;
  EXPECT_EQ(def.status, "OPEN");
  EXPECT_FALSE(def.in_play);
  EXPECT_TRUE(def.bsp_market);
  EXPECT_EQ(def.number_of_active_runners, 7);
  EXPECT_EQ(def.market_time, "2024-05-01T14:30:00.000Z");
  EXPECT_EQ(def.event_id, "33195740");
  EXPECT_EQ(def.event_type_id, "7");
  EXPECT_EQ(def.version, 4400001234);
  ASSERT_EQ(def.runners.size(), 2u);
  EXPECT_EQ(def.runners[0].adjustment_factor, 24.1);
  EXPECT_EQ(def.runners[1].handicap, 0.5);
  EXPECT_EQ(def.runners[1].status, "REMOVED");
  ASSERT_TRUE(def.runners[1].bsp.has_value());
  EXPECT_TRUE(std::isnan(*def.runners[1].bsp));

  ASSERT_EQ(mc.rc.size(), 1u);
  const RunnerChange& rc = mc.rc[0];
  EXPECT_EQ(rc.id, 4001);
  ASSERT_TRUE(rc.batb.has_value());
  ASSERT_EQ(rc.batb->size(), 2u);
  EXPECT_EQ((*rc.batb)[1].level, 1);
  EXPECT_EQ((*rc.batb)[1].price, 4.0);
  EXPECT_EQ((*rc.batb)[1].size, 120.0);
  EXPECT_FALSE(rc.batl->empty());
  EXPECT_FALSE(rc.atl.has_value()) << "absent ladders stay absent";
  EXPECT_EQ(rc.trd->at(0).size, 10.0);
  EXPECT_EQ(rc.ltp, 4.2);
  EXPECT_EQ(rc.tv, 3100.0);
  EXPECT_TRUE(std::isinf(*rc.spf));
}

TEST(StreamMessageTest, HeartbeatAndDeltaChangeTypes) {
  StreamParser parser;
  auto heartbeat =
      parse_as<MarketChangeMessage>(parser, R"({"op":"mcm","id":2,"clk":"AB","ct":"HEARTBEAT"})");
  EXPECT_EQ(heartbeat.ct, ChangeType::kHeartbeat);
  EXPECT_EQ(heartbeat.clk, "AB");
  EXPECT_TRUE(heartbeat.mc.empty());

  auto delta = parse_as<MarketChangeMessage>(parser, R"({"op":"mcm","status":503,"mc":[]})");
  EXPECT_EQ(delta.ct, ChangeType::kDelta);
  EXPECT_EQ(delta.status, 503);

  auto resub = parse_as<MarketChangeMessage>(
      parser, R"({"op":"mcm","ct":"RESUB_DELTA","segmentType":"SEG_END","mc":[]})");
  EXPECT_EQ(resub.ct, ChangeType::kResubDelta);
  EXPECT_EQ(resub.segment_type, SegmentType::kSegEnd);
}

// Every line here must come back as a parse error naming the problem, never a crash or a message.
TEST(StreamMessageTest, MalformedLinesYieldParseErrors) {
  struct Case {
    const char* line;
    const char* reason;  // a part of the expected reason
  };
  const Case cases[] = {
      {"", "empty"},
      {"\r\n", "empty"},
      {"not json", "invalid JSON"},
      {R"({"op":"mcm","mc":[{"id":"1.2")", "invalid JSON"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0,4.1,)", "invalid JSON"},
      {R"({"op":"mcm","pt":1e400})", "invalid JSON"},
      {R"({"op":"mcm","pt":99999999999999999999})", ""},
      {R"({"op":"mcm","pt":9223372036854775808})", "pt"},
      {R"({"op":"mcm","pt":1.5})", "pt"},
      {R"({"op":"mcm","mc":[{"id":"1.2","tv":1e400}]})", "invalid JSON"},
      {"[1,2,3]", "not a JSON object"},
      {"{}", "no op"},
      {R"({"op":5})", "op"},
      {R"({"op":"mcm","ct":"SOMETHING"})", "ct"},
      {R"({"op":"mcm","ct":7})", "ct"},
      {R"({"op":"mcm","mc":{}})", "mc"},
      {R"({"op":"mcm","mc":[{"img":true}]})", "market change without id"},
      {R"({"op":"mcm","mc":[{"id":""}]})", "market change without id"},
      {R"({"op":"mcm","mc":[{"id":1.5}]})", "mc id"},
      {R"({"op":"mcm","mc":[{"id":"1.2","img":"yes"}]})", "img"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"ltp":2}]}]})", "runner change without id"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":"4001"}]}]})", "rc id"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0,4.1]]}]}]})", "batb"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0.5,4.1,2]]}]}]})", "batb"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batl":[[-1,4.1,2]]}]}]})", "level out"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batl":[[4294967296,4.1,2]]}]}]})",
       "level out"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"atb":[[4.1,"x"]]}]}]})", "atb"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"atl":[["NaN",3]]}]}]})", "atl"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"atl":5}]}]})", "atl"},
      {R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"ltp":"4.2"}]}]})", "ltp"},
      {R"({"op":"mcm","mc":[{"id":"1.2","marketDefinition":[]}]})", "marketDefinition"},
      {R"({"op":"mcm","mc":[{"id":"1.2","marketDefinition":{"inPlay":1}}]})", "inPlay"},
      {R"({"op":"mcm","mc":[{"id":"1.2","marketDefinition":{"runners":[{"status":"ACTIVE"}]}}]})",
       "runner without id"},
      {R"({"op":"status","id":1})", "statusCode"},
      {R"({"op":"status","statusCode":"SUCCESS","connectionClosed":"no"})", "connectionClosed"},
      {R"({"op":"connection","connectionId":42})", "connectionId"},
      {R"({"op":"heartbeat","id":"x"})", "id"},
  };
  StreamParser parser;
  for (const Case& c : cases) {
    StreamMessage message = parser.parse(c.line);
    const auto* error = std::get_if<StreamParseError>(&message);
    ASSERT_NE(error, nullptr) << c.line;
    EXPECT_THAT(error->reason, HasSubstr(c.reason)) << c.line;
  }
  // The parser is still usable after errors.
  auto ok = parse_as<MarketChangeMessage>(parser, R"({"op":"mcm","clk":"X"})");
  EXPECT_EQ(ok.clk, "X");
}

// Nesting of `levels` arrays and objects in all, the line's own object included.
std::string nested_line(size_t levels, bool objects) {
  std::string open = objects ? R"({"a":)" : "[";
  std::string close = objects ? "}" : "]";
  std::string line = R"({"op":"mcm","x":)";
  for (size_t i = 1; i < levels; ++i) line += open;
  line += "1";
  for (size_t i = 1; i < levels; ++i) line += close;
  return line + "}";
}

TEST(StreamMessageTest, NestingIsLimitedTo256Levels) {
  StreamParser parser;
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    parse_as<MarketChangeMessage>(parser, nested_line(StreamParser::kMaxDepth, objects));
    for (size_t levels : {StreamParser::kMaxDepth + 1, size_t{100000}}) {
      StreamMessage message = parser.parse(nested_line(levels, objects));
      const auto* error = std::get_if<StreamParseError>(&message);
      ASSERT_NE(error, nullptr) << levels;
      EXPECT_EQ(error->reason, "invalid JSON: nested deeper than 256 levels") << levels;
    }
  }
  // Brackets that never close are refused as well, and the parser carries on.
  StreamMessage unclosed = parser.parse(R"({"op":"mcm","x":)" + std::string(100000, '['));
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(unclosed));
  EXPECT_EQ(parse_as<MarketChangeMessage>(parser, R"({"op":"mcm","clk":"Y"})").clk, "Y");
}

TEST(StreamMessageTest, BinaryInputIsRejected) {
  StreamParser parser;
  std::string binary("{\"op\":\"mcm\"\0\xff\xfe}", 15);
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(parser.parse(binary)));
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(parser.parse("{\"op\":\"m\xffm\"}")));
}

// A reader keeps one message and refills it line after line: nothing of an earlier line may show
// through in a later one, whatever the later one leaves out.
TEST(StreamMessageTest, RefilledMessageKeepsNothingOfTheLineBefore) {
  const std::string rich =
      R"({"op":"mcm","id":2,"initialClk":"G4mF","clk":"AAAA","conflateMs":0,"heartbeatMs":5,)"
      R"("pt":17,"ct":"SUB_IMAGE","segmentType":"SEG_START","status":503,)"
      R"("mc":[{"id":"1.1","img":true,"con":true,"tv":15.5,"marketDefinition":{"status":"OPEN"},)"
      R"("rc":[{"id":1,"hc":0.5,"batb":[[0,4.1,55.2],[1,4,120]],"batl":[[0,4.3,18]],)"
      R"("bdatb":[[0,4,1]],"bdatl":[[0,5,1]],"atb":[[4.1,55.2]],"atl":[[4.3,1]],"trd":[[4.2,10]],)"
      R"("spb":[[2,3]],"spl":[[9,1]],"ltp":4.2,"tv":3100,"spn":4.3,"spf":4.4},{"id":2,"ltp":3}]},)"
      R"({"id":"1.2","rc":[{"id":3,"ltp":2}]}]})";
  const std::string lean = R"({"op":"mcm","mc":[{"id":"1.3","rc":[{"id":9,"batl":[[2,6,7]]}]}]})";

  StreamParser parser;
  StreamMessage message;
  parser.parse(rich, message);
  ASSERT_TRUE(std::holds_alternative<MarketChangeMessage>(message));
  parser.parse(lean, message);
  const auto* mcm = std::get_if<MarketChangeMessage>(&message);
  ASSERT_NE(mcm, nullptr);
  EXPECT_FALSE(mcm->id || mcm->pt || mcm->conflate_ms || mcm->heartbeat_ms || mcm->status);
  EXPECT_EQ(mcm->ct, ChangeType::kDelta);
  EXPECT_EQ(mcm->segment_type, SegmentType::kNone);
  EXPECT_EQ(mcm->clk, "");
  EXPECT_EQ(mcm->initial_clk, "");
  ASSERT_EQ(mcm->mc.size(), 1u);
  const MarketChange& mc = mcm->mc[0];
  EXPECT_EQ(mc.id, "1.3");
  EXPECT_FALSE(mc.img || mc.con || mc.tv || mc.market_definition);
  ASSERT_EQ(mc.rc.size(), 1u);
  const RunnerChange& rc = mc.rc[0];
  EXPECT_EQ(rc.id, 9);
  EXPECT_EQ(rc.handicap, 0);
  EXPECT_FALSE(rc.batb || rc.bdatb || rc.bdatl || rc.atb || rc.atl || rc.trd || rc.spb || rc.spl);
  EXPECT_FALSE(rc.ltp || rc.tv || rc.spn || rc.spf);
  ASSERT_TRUE(rc.batl.has_value());
  ASSERT_EQ(rc.batl->size(), 1u);
  EXPECT_EQ(rc.batl->front().level, 2);
  EXPECT_EQ(rc.batl->front().price, 6);

  // A bad line in between replaces the message; the next good one is whole again.
  parser.parse(R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":1,"batb":[[0,4.1]]}]}]})", message);
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(message));
  parser.parse(rich, message);
  mcm = std::get_if<MarketChangeMessage>(&message);
  ASSERT_NE(mcm, nullptr);
  ASSERT_EQ(mcm->mc.size(), 2u);
  EXPECT_EQ(mcm->mc[0].rc.size(), 2u);
  EXPECT_EQ(mcm->mc[0].rc[0].spl->front().price, 9);
  EXPECT_EQ(mcm->mc[1].rc.at(0).ltp, 2);
}

TEST(StreamMessageTest, NullFieldsCountAsAbsent) {
  StreamParser parser;
  auto mcm = parse_as<MarketChangeMessage>(
      parser, R"({"op":"mcm","id":null,"ct":null,"mc":[{"id":"1.2","tv":null,"rc":[{"id":3,)"
              R"("ltp":null,"batb":null}]}]})");
  EXPECT_FALSE(mcm.id.has_value());
  EXPECT_EQ(mcm.ct, ChangeType::kDelta);
  EXPECT_FALSE(mcm.mc.at(0).tv.has_value());
  EXPECT_FALSE(mcm.mc.at(0).rc.at(0).ltp.has_value());
  EXPECT_FALSE(mcm.mc.at(0).rc.at(0).batb.has_value());
}

}  // namespace
}  // namespace orvanta::exchange
