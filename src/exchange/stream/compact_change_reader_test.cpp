/*
 * Runs a table of lines through read_compact_change() and checks first whether each is read or
 * refused as the table says. A line that is read also goes through StreamParser, and the two
 * messages must be equal. StreamParser is thus the reference for the values, and the table holds
 * no expected messages, only the yes or no.
 */
#include "exchange/stream/compact_change_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "exchange/stream/stream_message.h"

namespace orvanta::exchange {
namespace {

struct Case {
  // Taken up to its terminating null, so a case cannot contain a null byte. The case with a
  // control byte joins an ordinary literal to raw ones, since a raw string has no escapes.
  const char* line;
  bool compact;  // read by read_compact_change(); otherwise left to the general parser
};

// Each line read compactly gives the message StreamParser gives; each other line is left to it.
// One message is refilled line after line, as the replay does, so a field left from the line
// before would show.
TEST(CompactChangeReader, ReadsItsShapeAsTheGeneralParserAndLeavesEverythingElse) {
  // Several cases sit on either side of a limit: 123456789012.345 has 15 digits and is read,
  // 1234567890123.456 has 16 and is not; level 2147483647 is read, 2147483648 is not; an id of 18
  // digits is read, one of 19 is not. The order of the lines read matters too: the one with
  // "img":true and two runners is followed by one with no "img" and a single runner, so a missing
  // reset or trim would show in the comparison.
  const Case cases[] = {
      {R"({"op":"mcm","clk":"77","pt":1001,"mc":[{"id":"1.1","rc":[{"id":11,"batb":[[0,4.2,10.5]],)"
       R"("batl":[[0,4.4,3],[2,4.6,0]],"ltp":4.3,"tv":1234.56}]}]})",
       true},
      {R"({"mc":[{"rc":[{"hc":0.5,"id":12,"atb":[[4.1,2],[4.0,0]],"atl":[[4.5,1]],"trd":[[4.3,9]],)"
       R"("bdatb":[[0,4.0,1]],"bdatl":[[1,4.7,2]],"spb":[[1.01,5]],"spl":[[1000,2]],"spn":4.25,)"
       R"("spf":3.9}],"tv":99.5,"con":true,"id":"1.1"},{"id":"1.2","img":false,"rc":[]}],)"
       R"("pt":1002,"op":"mcm","id":7,"initialClk":"ab","clk":"78","conflateMs":0,)"
       R"("heartbeatMs":5000,"status":503,"segmentType":"SEG_START","ct":"RESUB_DELTA"})",
       true},
      {R"({"op":"mcm","pt":1003,"ct":"HEARTBEAT"})", true},
      {R"({"op":"mcm","pt":1004,"ct":"SUB_IMAGE","segmentType":"SEG_END","mc":[{"id":"1.3",)"
       R"("img":true,"rc":[{"id":1,"batb":[]},{"id":2}]}]})",
       true},
      {R"({"op":"mcm","segmentType":"SEG","mc":[{"id":"1.1","rc":[{"id":11,"ltp":0,)"
       R"("tv":123456789012.345,"batb":[[0,0.5,0]]}]}]})",
       true},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"batb":[[2147483647,4,1]]}]}]})", true},
      {R"({"op":"mcm","id":123456789012345678,"pt":0,"mc":[]})", true},
      // numbers past the plain form, or not numbers
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"tv":1234567890123.456}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"tv":1e3}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":-1}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":01}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":4.}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":.5}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"batb":[[2147483648,4,1]]}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"batb":[[0.5,4,1]]}]}]})", false},
      {R"({"op":"mcm","pt":1.5})", false},
      {R"({"op":"mcm","id":1234567890123456789})", false},
      {R"({"op":"mcm","clk":77})", false},
      // other spellings of JSON the general parser reads
      {R"({"op":"mcm", "pt":1})", false},
      {R"({"op":"mcm","pt":1} )", false},
      {R"({"op":"mcm","clk":"a\u0062"})", false},
      {"{\"op\":\"mcm\",\"clk\":\"caf\xc3\xa9\"}", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":null}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"ltp":4.7,"ltp":4.8}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1"}],"mc":[]})", false},
      {R"({"op":"mcm","extra":1})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"x":1}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","marketDefinition":{"status":"OPEN"}}]})", false},
      // other messages, and faults the general parser reports
      {R"({"op":"status","id":1,"statusCode":"SUCCESS"})", false},
      {R"({"op":"mcm","op":"mcm"})", false},
      {R"({"pt":1})", false},
      {R"({"op":"mcm","ct":"DELTA"})", false},
      {R"({"op":"mcm","mc":[{"id":"","rc":[]}]})", false},
      {R"({"op":"mcm","mc":[{"rc":[]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"ltp":4}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","img":1}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","img":tru}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"batb":[[0,4]]}]}]})", false},
      {R"({"op":"mcm","mc":[{"id":"1.1","rc":[{"id":11,"atb":[[4,1,2]]}]}]})", false},
      {R"({"op":"mcm","pt":1}x)", false},
      {R"({"op":"mcm","pt":1)", false},
      {R"({"op":"mcm","mc":[{"id":"1.1",}]})", false},
      {R"({"op":"mcm","clk":"a)"
       "\x01"
       R"("})",
       false},
      {R"([1,2])", false},
      {"", false},
  };
  StreamParser parser;
  // Declared outside the loop on purpose: a fresh message for each line would hide leftovers.
  MarketChangeMessage compact;
  for (const Case& c : cases) {
    // Adds the line's text to any failure reported in this round, as the checks below do not print
    // it.
    SCOPED_TRACE(c.line);
    const bool read = read_compact_change(c.line, compact);
    // Does not end the test, so one wrong verdict leaves the remaining lines checked. A line read
    // against the table's verdict is still compared below.
    EXPECT_EQ(read, c.compact);
    // A refused line may have left the message half written, so there is nothing to compare.
    if (!read) continue;
    const StreamMessage general = parser.parse(c.line);
    const auto* expected = std::get_if<MarketChangeMessage>(&general);
    // get_if() gives null when the parser made another kind of message; the test must stop here,
    // before the pointer is dereferenced.
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(compact == *expected);
  }
}

}  // namespace
}  // namespace orvanta::exchange
