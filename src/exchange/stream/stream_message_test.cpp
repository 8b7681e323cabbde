/*
 * Feeds hand-written, generated and damaged lines to StreamParser and compares the typed values or
 * error reasons that come back. Tests of good input go through parse_as, which unwraps the
 * variant, while tests of bad input look at StreamParseError directly and match a part of its
 * reason. Many tests reuse one parser over a run of good and bad lines, so state left behind by an
 * earlier line would show up in a later one. The later tests set two routes against each other:
 * compact against spaced text, fresh against used parsers, copied against padded input, and
 * StreamParser against simdjson's DOM parser.
 */
#include "exchange/stream/stream_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace orvanta::exchange {
namespace {

using ::testing::HasSubstr;

// Parses a line and returns the alternative T by value, recording a test failure when the line
// gives an error or another kind of message. The failure does not stop the caller, which goes on
// with a default T{}; callers therefore check sizes with ASSERT or index with at() before they
// reach into vectors.
template <typename T>
T parse_as(StreamParser& parser, std::string_view line) {
  // The variant lives only in this call, so the value found in it is copied out on return rather
  // than handed back as a pointer or reference.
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
  // The line ends in CR LF, so this also covers the trimming of line ends.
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

  // This answer has no id, the form an error takes when it belongs to no request, so the optional
  // must stay empty rather than become 0.
  auto failure = parse_as<StatusMessage>(
      parser, R"({"op":"status","statusCode":"FAILURE","errorCode":"INVALID_CLOCK",)"
              R"("errorMessage":"bad clock","connectionClosed":true})");
  EXPECT_FALSE(failure.id.has_value());
  EXPECT_EQ(failure.error_code, "INVALID_CLOCK");
  EXPECT_EQ(failure.error_message, "bad clock");
  EXPECT_TRUE(failure.connection_closed);
}

// The id is still read for an operation the parser does not know, while its `oc` payload leaves no
// trace in the message.
TEST(StreamMessageTest, UnknownOperationIsCarriedByName) {
  StreamParser parser;
  auto unknown = parse_as<UnknownMessage>(parser, R"({"op":"ocm","id":7,"oc":[]})");
  EXPECT_EQ(unknown.op, "ocm");
  EXPECT_EQ(unknown.id, 7);
}

// One line carries fields of many kinds at once: numbers sent as text, text sent as numbers,
// nulls, and numbers wider than 32 bits. The ASSERT checks on sizes and optionals guard the
// indexing and dereferencing that follow them.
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
  // The line has "status":null, which must read as absent and not as 0.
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
  // The line sends eventTypeId as the bare number 7 but the field is text, so the parser must
  // accept a number here and keep its digits.
  EXPECT_EQ(def.event_type_id, "7");
  // 4400001234 is above 4294967295, the largest unsigned 32-bit value, so a narrowed version would
  // fail here.
  EXPECT_EQ(def.version, 4400001234);
  ASSERT_EQ(def.runners.size(), 2u);
  EXPECT_EQ(def.runners[0].adjustment_factor, 24.1);
  EXPECT_EQ(def.runners[1].handicap, 0.5);
  EXPECT_EQ(def.runners[1].status, "REMOVED");
  ASSERT_TRUE(def.runners[1].bsp.has_value());
  // The starting price arrives as the quoted text "NaN". NaN compares unequal even to itself, so
  // EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*def.runners[1].bsp));

  ASSERT_EQ(mc.rc.size(), 1u);
  const RunnerChange& rc = mc.rc[0];
  EXPECT_EQ(rc.id, 4001);
  ASSERT_TRUE(rc.batb.has_value());
  ASSERT_EQ(rc.batb->size(), 2u);
  EXPECT_EQ((*rc.batb)[1].level, 1);
  // The entry is [1,4,120]: prices and sizes written without a decimal point must still become
  // doubles.
  EXPECT_EQ((*rc.batb)[1].price, 4.0);
  EXPECT_EQ((*rc.batb)[1].size, 120.0);
  EXPECT_FALSE(rc.batl->empty());
  EXPECT_FALSE(rc.atl.has_value()) << "absent ladders stay absent";
  EXPECT_EQ(rc.trd->at(0).size, 10.0);
  EXPECT_EQ(rc.ltp, 4.2);
  EXPECT_EQ(rc.tv, 3100.0);
  EXPECT_TRUE(std::isinf(*rc.spf));
}

// Covers the change types the image test leaves out. The second line has no `ct` at all and must
// come out as kDelta.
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
  // Lines that are broken JSON must say so, while well-formed lines with a bad field must name
  // that field. Some numbers sit at a limit: 9223372036854775808 is 2^63, one more than int64_t
  // holds, and level 4294967296 is 2^32, which would turn into level 0 if it were cut to 32 bits
  // before the range check.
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
    // ASSERT ends the test at the first line that is wrongly accepted, since the next check
    // dereferences `error`.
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
  // Counting starts at 1 because the line's own object is already one level: three levels of
  // arrays give {"op":"mcm","x":[[1]]}.
  for (size_t i = 1; i < levels; ++i) line += open;
  line += "1";
  for (size_t i = 1; i < levels; ++i) line += close;
  return line + "}";
}

TEST(StreamMessageTest, NestingIsLimitedTo256Levels) {
  StreamParser parser;
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The result is dropped on purpose. parse_as itself fails the test if a line of exactly 256
    // levels is refused.
    parse_as<MarketChangeMessage>(parser, nested_line(StreamParser::kMaxDepth, objects));
    // 257 levels is the first depth past the limit; 100000 would exhaust the stack of a parser
    // that recursed without checking its depth.
    for (size_t levels : {StreamParser::kMaxDepth + 1, size_t{100000}}) {
      StreamMessage message = parser.parse(nested_line(levels, objects));
      const auto* error = std::get_if<StreamParseError>(&message);
      ASSERT_NE(error, nullptr) << levels;
      // The reason is compared whole and spells out 256, so a change to kMaxDepth has to be
      // carried over to this text.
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
  // The length is given because the text holds a NUL byte, at which a plain C string would end.
  // The 15 bytes are eleven up to the closing quote of "mcm", the NUL, 0xff, 0xfe and the brace.
  std::string binary("{\"op\":\"mcm\"\0\xff\xfe}", 15);
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(parser.parse(binary)));
  // Here the bad byte sits inside a string value. 0xff can occur nowhere in UTF-8, so the line is
  // refused although its brackets and quotes all match.
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(parser.parse("{\"op\":\"m\xffm\"}")));
}

// A reader keeps one message and refills it line after line: nothing of an earlier line may show
// through in a later one, whatever the later one leaves out.
TEST(StreamMessageTest, RefilledMessageKeepsNothingOfTheLineBefore) {
  // Two markets, the first with two runners and all nine ladders filled, so that each optional has
  // something to leave behind.
  const std::string rich =
      R"({"op":"mcm","id":2,"initialClk":"G4mF","clk":"AAAA","conflateMs":0,"heartbeatMs":5,)"
      R"("pt":17,"ct":"SUB_IMAGE","segmentType":"SEG_START","status":503,)"
      R"("mc":[{"id":"1.1","img":true,"con":true,"tv":15.5,"marketDefinition":{"status":"OPEN"},)"
      R"("rc":[{"id":1,"hc":0.5,"batb":[[0,4.1,55.2],[1,4,120]],"batl":[[0,4.3,18]],)"
      R"("bdatb":[[0,4,1]],"bdatl":[[0,5,1]],"atb":[[4.1,55.2]],"atl":[[4.3,1]],"trd":[[4.2,10]],)"
      R"("spb":[[2,3]],"spl":[[9,1]],"ltp":4.2,"tv":3100,"spn":4.3,"spf":4.4},{"id":2,"ltp":3}]},)"
      R"({"id":"1.2","rc":[{"id":3,"ltp":2}]}]})";
  // One market with one runner and a single ladder. Both vectors must shrink from two elements to
  // one, and `batl`, which the rich line filled too, must be replaced.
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
  // `batl` is missing from this list because it is the one ladder the lean line sets.
  EXPECT_FALSE(rc.batb || rc.bdatb || rc.bdatl || rc.atb || rc.atl || rc.trd || rc.spb || rc.spl);
  EXPECT_FALSE(rc.ltp || rc.tv || rc.spn || rc.spf);
  ASSERT_TRUE(rc.batl.has_value());
  // A size of 1 shows that the old [0,4.3,18] entry was dropped and the new one was not appended
  // behind it.
  ASSERT_EQ(rc.batl->size(), 1u);
  EXPECT_EQ(rc.batl->front().level, 2);
  EXPECT_EQ(rc.batl->front().price, 6);

  // A bad line in between replaces the message; the next good one is whole again.
  parser.parse(R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":1,"batb":[[0,4.1]]}]}]})", message);
  EXPECT_TRUE(std::holds_alternative<StreamParseError>(message));
  parser.parse(rich, message);
  // The pointer has to be fetched again: the message passed through the error alternative, so the
  // object seen before no longer exists.
  mcm = std::get_if<MarketChangeMessage>(&message);
  ASSERT_NE(mcm, nullptr);
  ASSERT_EQ(mcm->mc.size(), 2u);
  EXPECT_EQ(mcm->mc[0].rc.size(), 2u);
  EXPECT_EQ(mcm->mc[0].rc[0].spl->front().price, 9);
  EXPECT_EQ(mcm->mc[1].rc.at(0).ltp, 2);
}

// Null is tried at three depths, on the message, the market and the runner, and on an enum and a
// ladder as well as on numbers. A null `ct` falls back to kDelta just as a missing one does.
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

// Tells broken JSON apart from well-formed JSON with a bad field by the prefix of the reason.
// rfind with position 0 can match only at the very start, so a reason that merely mentions the
// words later on does not count. A line that parsed gives false.
bool is_invalid_json(const StreamMessage& message) {
  const auto* error = std::get_if<StreamParseError>(&message);
  return error && error->reason.rfind("invalid JSON", 0) == 0;
}

// Malformed JSON is refused wherever it sits: in a value no field of the message reads, in a key,
// after the line's object, and even when a field before it is already wrong.
TEST(StreamMessageTest, MalformedJsonAnywhereIsRefused) {
  // Some lines are wrong in two ways, and the JSON fault must win: "ct":7 alone would be reported
  // as a bad `ct`, {"x":[1,,2]} has no op, and [1,,2] is not an object. The last line, two spaces,
  // counts as invalid JSON, whereas a line with nothing but CR and LF is reported as empty.
  const char* lines[] = {
      R"({"op":"mcm","x":[1,,2]})",
      R"({"op":"mcm","x":{"a" 1}})",
      R"({"op":"mcm","x":tru})",
      R"({"op":"mcm","x":nul})",
      R"({"op":"mcm","x":"\q"})",
      R"({"op":"mcm","x":01})",
      R"({"op":"mcm","x":1.})",
      R"({"op":"mcm","x":-})",
      R"({"op":"mcm","x":1e999})",
      R"({"op":"mcm","x":[1,2}})",
      R"({"op":"mcm","\q":1})",
      R"({"op":"mcm","mc":[{"id":"1.2","x":[}]}]})",
      R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"x":{"a":[1 2]}}]}]})",
      R"({"op":"mcm","mc":[{"id":"1.2","marketDefinition":{"regulators":[,]}}]})",
      R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0,1.5,2],]}]}]})",
      R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0,1.5,2]}]}]})",
      R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"atb":[[1.5,2]],}]}]})",
      R"({"op":"mcm","clk":"A"}x)",
      R"({"op":"mcm","clk":"A"}})",
      R"({"op":"mcm","clk":"A"}{"op":"mcm"})",
      R"({"op":"mcm","clk":"A",})",
      R"({"op":"mcm" "clk":"A"})",
      R"({"op":"ocm","oc":[1,]})",
      R"({"op":"status","statusCode":"SUCCESS","x":[}})",
      R"({"op":"connection","connectionId":"a","x":{,}})",
      R"({"op":"mcm","ct":7,"x":[1,,2]})",
      R"({"x":[1,,2]})",
      R"([1,,2])",
      "  ",
  };
  StreamParser parser;
  for (const char* line : lines) {
    StreamMessage message = parser.parse(line);
    const auto* error = std::get_if<StreamParseError>(&message);
    ASSERT_NE(error, nullptr) << line;
    EXPECT_THAT(error->reason, HasSubstr("invalid JSON")) << line;
  }
  EXPECT_EQ(parse_as<MarketChangeMessage>(parser, R"({"op":"mcm","clk":"Z"})").clk, "Z");
}

// The nesting limit counts the message's own arrays and objects above a value no field reads.
TEST(StreamMessageTest, NestingLimitCountsTheLevelsAbove) {
  // The runner change's object is the fifth level; `x` holds `levels` more.
  auto line = [](size_t levels) {
    // The five levels above `x` are the message, the `mc` array, the market, the `rc` array and
    // the runner.
    return R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}]}";
  };
  StreamParser parser;
  // 251 arrays below five levels make exactly 256 and pass; the next line's 252 make 257 and must
  // be refused. A count that restarted at the skipped value would let both through.
  parse_as<MarketChangeMessage>(parser, line(StreamParser::kMaxDepth - 5));
  StreamMessage message = parser.parse(line(StreamParser::kMaxDepth - 4));
  const auto* error = std::get_if<StreamParseError>(&message);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->reason, "invalid JSON: nested deeper than 256 levels");
}

TEST(StreamMessageTest, KeysWrittenWithEscapesAreRead) {
  StreamParser parser;
  auto mcm = parse_as<MarketChangeMessage>(
      parser, R"({"o\u0070":"mcm","mc":[{"i\u0064":"1.2","rc":[{"\u0069d":3,"ba\u0074b":[[0,2,3]],)"
              R"("\u006ctp":4.5}]}]})");
  ASSERT_EQ(mcm.mc.size(), 1u);
  EXPECT_EQ(mcm.mc[0].id, "1.2");
  ASSERT_EQ(mcm.mc[0].rc.size(), 1u);
  EXPECT_EQ(mcm.mc[0].rc[0].id, 3);
  ASSERT_TRUE(mcm.mc[0].rc[0].batb.has_value());
  EXPECT_EQ(mcm.mc[0].rc[0].batb->at(0).size, 3.0);
  EXPECT_EQ(mcm.mc[0].rc[0].ltp, 4.5);
  EXPECT_EQ(
      parse_as<StatusMessage>(parser, R"({"\u006fp":"status","statusCode":"SUCCESS"})").status_code,
      "SUCCESS");
}

// The operation is looked for before the line is walked from its start, so the keys before it and
// its value are read twice; every string must still be unescaped once into the parser's buffer,
// which is sized for one pass over the line. Long keys and values, written plainly or with
// escapes, before and after `op`, on a fresh parser and on one that read a shorter line first.
TEST(StreamMessageTest, LongKeysAndOperationsAreUnescapedOnce) {
  const std::string plain(300, 'k');
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += "\\u006b";
  struct Case {
    std::string line;
    std::string op;
  };
  const std::vector<Case> cases = {
      {R"({")" + std::string(250, 'k') + R"(":1,"op":"zz"})", "zz"},
      {R"({")" + plain + R"(":1,")" + plain + R"(x":2,"op":"zz"})", "zz"},
      {R"({")" + escaped + R"(":1,"op":"zz"})", "zz"},
      {R"({")" + escaped + R"(":1,"\u006fp":"zz"})", "zz"},
      {R"({"op":")" + plain + R"("})", plain},
      {R"({"op":")" + escaped + R"("})", plain},
      {R"({")" + escaped + R"(":1,"op":")" + escaped + R"(",")" + escaped + R"(y":{")" + escaped +
           R"(":[")" + escaped + R"("]}})",
       plain},
  };
  // This parser sees an 11-character line first, so its buffer has to grow for the long cases, and
  // it then carries on from case to case.
  StreamParser reused;
  reused.parse(R"({"op":"zz"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    // Built anew for each case, so no buffer from an earlier line can hide one that is sized too
    // small.
    StreamParser fresh;
    for (StreamParser* parser : {&fresh, &reused}) {
      EXPECT_EQ(parse_as<UnknownMessage>(*parser, c.line).op, c.op);
    }
  }
  // Malformed escapes in the operation are malformed JSON, not an unknown operation.
  StreamMessage bad = reused.parse(R"({"op":"z\uZZZZ"})");
  const auto* error = std::get_if<StreamParseError>(&bad);
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error->reason, HasSubstr("invalid JSON"));
  // A known operation after a long key is still read as such.
  auto mcm = parse_as<MarketChangeMessage>(
      reused, R"({")" + escaped + R"(":1,"op":"mcm","mc":[{"id":"1.2","img":true}]})");
  ASSERT_EQ(mcm.mc.size(), 1u);
  EXPECT_EQ(mcm.mc[0].id, "1.2");
}

// Ladders and numbers in their compact form are read straight from the text; with spaces, they go
// the general way. Both must give the same values, bit for bit, and the values strtod gives.
TEST(StreamMessageTest, CompactAndSpacedLaddersReadTheSame) {
  // The fixed seed makes a run of the same build repeat the same numbers, so a failing pair can be
  // reproduced.
  std::mt19937_64 random(20240501);
  // Short decimals as found in ladders, together with forms that are harder to read digit by
  // digit: sixteen digits, many leading zeros, an exponent, a minus sign, and whole numbers with
  // and without a fraction.
  std::vector<std::string> numbers = {"0",
                                      "0.0",
                                      "0.5",
                                      "1",
                                      "1.25",
                                      "4.1",
                                      "1000",
                                      "1.01",
                                      "0.001",
                                      "9.99",
                                      "0.1",
                                      "123456789012345",
                                      "1.5e2",
                                      "1234567890123456",
                                      "0.0000000000000001",
                                      "99999999999.9999",
                                      "12345678901234.5",
                                      "-0.5",
                                      "-3"};
  for (int i = 0; i < 400; ++i) {
    char text[40];
    // Prints a whole number below 100000000, divided by a power of ten from 10^0 to 10^8, with 0
    // to 7 decimals. For example 12345 / 10^2 with three decimals gives "123.450". The longest
    // result has 16 characters, well inside the buffer.
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(random() % 8),
                  static_cast<double>(random() % 100000000) / std::pow(10, random() % 9));
    numbers.push_back(text);
  }
  StreamParser parser;
  // Neighbours are paired and the pairs overlap, so a number other than the first and last serves
  // once as price and once as size. The 19 fixed and 400 random numbers make 418 pairs.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    const std::string& price = numbers[i];
    const std::string& size = numbers[i + 1];
    SCOPED_TRACE(price + " " + size);
    // For price 4.1 and size 1000 this gives "batb":[[0,4.1,1000]] and
    // "atl":[[4.1,1000],[1000,4.1]]. The `atl` ladder holds the pair both ways round, so each
    // number is read before a comma and before a bracket.
    std::string compact = R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"ltp":)" + price +
                          R"(,"batb":[[0,)" + price + "," + size + R"(]],"atl":[[)" + price + "," +
                          size + R"(],[)" + size + "," + price + "]]}]}]}";
    // The spaces fall in different spots: after the colon, before and after commas, and around
    // brackets.
    std::string spaced = R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,"ltp": )" + price +
                         R"( ,"batb":[ [0, )" + price + ", " + size + R"( ] ],"atl":[[)" + price +
                         " ," + size + R"(],[)" + size + "," + price + " ]]}]}]}";
    auto a = parse_as<MarketChangeMessage>(parser, compact);
    auto b = parse_as<MarketChangeMessage>(parser, spaced);
    // After a failed parse the messages are empty and at(0) below would throw. This also stops the
    // run once an earlier pair has failed, rather than repeating the failure for hundreds of
    // pairs.
    if (HasFailure()) return;
    const RunnerChange& x = a.mc.at(0).rc.at(0);
    const RunnerChange& y = b.mc.at(0).rc.at(0);
    double p = std::strtod(price.c_str(), nullptr);
    double s = std::strtod(size.c_str(), nullptr);
    // Compares the bytes, because == would take 0.0 and -0.0 for equal and let a lost sign
    // through.
    auto same = [](double u, double v) { return std::memcmp(&u, &v, sizeof u) == 0; };
    EXPECT_TRUE(same(*x.ltp, p) && same(*y.ltp, p));
    EXPECT_TRUE(same(x.batb->at(0).price, p) && same(y.batb->at(0).price, p));
    EXPECT_TRUE(same(x.batb->at(0).size, s) && same(y.batb->at(0).size, s));
    ASSERT_EQ(x.atl->size(), 2u);
    ASSERT_EQ(y.atl->size(), 2u);
    EXPECT_TRUE(same(x.atl->at(0).price, p) && same(y.atl->at(0).price, p));
    EXPECT_TRUE(same(x.atl->at(1).price, s) && same(y.atl->at(1).price, s));
    EXPECT_TRUE(same(x.atl->at(1).size, p) && same(y.atl->at(1).size, p));
  }
}

TEST(StreamMessageTest, CompactLaddersOfTheWrongShapeAreRefused) {
  struct Case {
    const char* ladder;
    const char* reason;
  };
  // Two kinds of fault: 01 and 1. are not JSON numbers at all, while an entry with too many, too
  // few or mistyped values is good JSON and must name the ladder. Level 2147483648 is 2^31, one
  // more than a 32-bit int holds. The last case leaves a stray bracket after a complete ladder.
  const Case cases[] = {
      {R"("batb":[[0,01,2]])", "invalid JSON"},
      {R"("batb":[[0,1.,2]])", "invalid JSON"},
      {R"("batb":[[0,1.5,2,3]])", "batb"},
      {R"("batb":[[0,1.5]])", "batb"},
      {R"("batb":[[1.5,1.5,2]])", "batb"},
      {R"("batb":[[2147483648,1.5,2]])", "level out of range"},
      {R"("batb":[0,1.5,2])", "batb"},
      {R"("batb":[[0,1.5,"2"]])", "batb"},
      {R"("atb":[[1.5,2,3]])", "atb"},
      {R"("atb":[[1.5]])", "atb"},
      {R"("atb":[[1.5,2]][)", "invalid JSON"},
  };
  StreamParser parser;
  for (const Case& c : cases) {
    std::string line =
        R"({"op":"mcm","mc":[{"id":"1.2","rc":[{"id":1,)" + std::string(c.ladder) + "}]}]}";
    StreamMessage message = parser.parse(line);
    const auto* error = std::get_if<StreamParseError>(&message);
    ASSERT_NE(error, nullptr) << line;
    EXPECT_THAT(error->reason, HasSubstr(c.reason)) << line;
  }
}

// A line read in place is read only up to its end, whatever the bytes after it hold.
TEST(StreamMessageTest, PaddedLineIsReadOnlyToItsEnd) {
  const std::string line =
      R"({"op":"mcm","clk":"A","mc":[{"id":"1.2","rc":[{"id":1,"batb":[[0,1.5,2]]}]}]})";
  StreamParser parser;
  StreamMessage message;

  // A second complete line and a run of closing braces follow the first line. Only line.size()
  // bytes are passed on, so reading further would meet text that looks like more of the stream.
  std::string buffer = line + "\r\n" + line + std::string(StreamParser::kPadding, '}');
  parser.parse_padded(std::string_view(buffer.data(), line.size()), message);
  const auto* mcm = std::get_if<MarketChangeMessage>(&message);
  ASSERT_NE(mcm, nullptr);
  EXPECT_EQ(mcm->mc.at(0).rc.at(0).batb->at(0).size, 2.0);

  // Cut short: the rest of the text lies in the padding, and must not be taken for the line's.
  for (size_t cut : {line.size() - 1, line.find("1.5") + 1, line.find(",2]") + 2}) {
    SCOPED_TRACE(cut);
    parser.parse_padded(std::string_view(line.data(), cut), message);
    EXPECT_TRUE(is_invalid_json(message));
    // A closing brace is put right after the cut. With only the last brace cut off, that byte
    // would complete the object, so a parser that looked one byte too far would accept the line.
    // The other two cuts end inside the number 1.5 and just after the size, with the arrays still
    // open.
    std::string padded = line.substr(0, cut) + "}" + line.substr(cut) + std::string(64, ' ');
    parser.parse_padded(std::string_view(padded.data(), cut), message);
    EXPECT_TRUE(is_invalid_json(message));
  }
}

// Against a complete JSON parser: every change of one byte of a rich line (and every cut) that
// makes the line invalid JSON is refused as invalid JSON, and no change that leaves it valid JSON
// is; read in place or copied, the line gives the same message.
TEST(StreamMessageTest, RefusesExactlyWhatAFullJsonParseRefuses) {
  const std::string rich =
      R"({"op":"mcm","id":2,"clk":"AAAA","pt":1714573800123,"ct":"SUB_IMAGE","x":{"y":[1,-2.5e3,)"
      R"(true,false,null,"s\"\u00e9"]},"mc":[{"id":"1.2","img":true,"marketDefinition":{)"
      R"("status":"OPEN","bspMarket":true,"betDelay":0,"regulators":["MR_INT"],"runners":[{"id":4,)"
      R"("sortPriority":1,"status":"ACTIVE","bsp":"NaN"}]},"rc":[{"id":4,"batb":[[0,4.1,55.2],)"
      R"([1,4,120]],"atl":[[4.3,18]],"trd":[ [4.2, 10] ],"ltp":4.2,"tv":3100}]}]})";
  // Mostly characters with a meaning in JSON, so that a swap is likely to break or reshape the
  // structure. The \\n in the literal is a backslash followed by the letter n, not a line feed.
  const char replacements[] = "[]{},:\"1.e- x\\n0";
  std::vector<std::string> lines;
  for (size_t i = 0; i < rich.size(); ++i) {
    // For each position there is the text cut before it, the text without that byte, and the text
    // with the byte replaced. A replacement equal to the original is skipped, as it would only
    // give the rich line again.
    lines.push_back(rich.substr(0, i));
    lines.push_back(rich.substr(0, i) + rich.substr(i + 1));
    for (const char* r = replacements; *r; ++r) {
      if (*r != rich[i]) lines.push_back(rich.substr(0, i) + *r + rich.substr(i + 1));
    }
  }
  simdjson::dom::parser full;
  StreamParser parser;
  // Both messages are kept over the whole run, so they are refilled after successes and errors
  // alike.
  StreamMessage copied, in_place;
  size_t invalid = 0;
  for (const std::string& line : lines) {
    simdjson::padded_string text(line);
    simdjson::dom::element root;
    // get() returns an error code that is zero on success, hence the negation. A fault found by
    // parse() is passed on through the same code.
    bool valid = !full.parse(text).get(root);
    parser.parse(line, copied);
    // The equality checks both directions at once: nothing malformed gets through, and a line that
    // is valid JSON but has a bad field is not blamed on its JSON. The empty line is set apart
    // because simdjson refuses it while StreamParser gives it a reason of its own.
    ASSERT_EQ(is_invalid_json(copied), !valid && !line.empty()) << line;
    if (line.empty()) continue;
    invalid += !valid;
    // Filled with closing brackets, so that reading past the end would close arrays the line left
    // open and change the outcome.
    std::string padded = line + std::string(StreamParser::kPadding, ']');
    parser.parse_padded(std::string_view(padded.data(), line.size()), in_place);
    ASSERT_EQ(copied.index(), in_place.index()) << line;
    if (const auto* error = std::get_if<StreamParseError>(&copied)) {
      EXPECT_EQ(error->reason, std::get<StreamParseError>(in_place).reason) << line;
    }
  }
  // Guards against a run that proves little: more than half of the altered lines must really have
  // been malformed.
  EXPECT_GT(invalid, lines.size() / 2);
}

}  // namespace
}  // namespace orvanta::exchange
