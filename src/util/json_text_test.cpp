#include "util/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta::json_text {
namespace {

using nlohmann::ordered_json;

// The expected texts are what Python's json.dumps() writes for the same values:
// compact = json.dumps(v, separators=(",", ":")), spaced = json.dumps(v).
struct OneLineCase {
  const char* name;
  const char* input;
  const char* compact;
  const char* spaced;
};

const OneLineCase kOneLineCases[] = {
    {"nested empty containers, key order kept",
     R"json({"b":{},"a":[],"c":[{},[]],"d":{"x":[1,{"y":{}}]}})json",
     R"json({"b":{},"a":[],"c":[{},[]],"d":{"x":[1,{"y":{}}]}})json",
     R"json({"b": {}, "a": [], "c": [{}, []], "d": {"x": [1, {"y": {}}]}})json"},
    {"floats as Python's repr",
     R"json([0.05,100.0,1e-05,0.0001,1e16,1e15,9007199254740992.0,1.2345678901234568e+17,-0.0,0.1,1.5e300,5e-324,123.456,-1e-07,0.3333333333333333,2e-4])json",
     R"json([0.05,100.0,1e-05,0.0001,1e+16,1000000000000000.0,9007199254740992.0,1.2345678901234568e+17,-0.0,0.1,1.5e+300,5e-324,123.456,-1e-07,0.3333333333333333,0.0002])json",
     R"json([0.05, 100.0, 1e-05, 0.0001, 1e+16, 1000000000000000.0, 9007199254740992.0, 1.2345678901234568e+17, -0.0, 0.1, 1.5e+300, 5e-324, 123.456, -1e-07, 0.3333333333333333, 0.0002])json"},
    {"integers at the limits", R"json([0,-1,9223372036854775807,18446744073709551615])json",
     R"json([0,-1,9223372036854775807,18446744073709551615])json",
     R"json([0, -1, 9223372036854775807, 18446744073709551615])json"},
    {"string escapes",
     R"json(["caf\u00e9","\ud83d\ude00","\u0001\n\t\"\\/","\u007f","\u65e5\u672c","\u2028"])json",
     R"json(["caf\u00e9","\ud83d\ude00","\u0001\n\t\"\\/","\u007f","\u65e5\u672c","\u2028"])json",
     R"json(["caf\u00e9", "\ud83d\ude00", "\u0001\n\t\"\\/", "\u007f", "\u65e5\u672c", "\u2028"])json"},
    {"literals", R"json([true,false,null,"",1])json", R"json([true,false,null,"",1])json",
     R"json([true, false, null, "", 1])json"},
    {"non-ASCII keys", R"json({"z\u00e9":1,"a":{"\ud83d\ude00":[]}})json",
     R"json({"z\u00e9":1,"a":{"\ud83d\ude00":[]}})json",
     R"json({"z\u00e9": 1, "a": {"\ud83d\ude00": []}})json"},
};

TEST(JsonTextTest, OneLineStylesMatchPython) {
  for (const auto& c : kOneLineCases) {
    SCOPED_TRACE(c.name);
    auto value = ordered_json::parse(c.input);
    EXPECT_EQ(compact_ascii(value), c.compact);
    EXPECT_EQ(spaced_ascii(value), c.spaced);
  }
}

// Python: json.dumps(v, indent=4) and json.dumps(v, indent=2, ensure_ascii=False).
struct IndentedCase {
  const char* name;
  const char* input;
  const char* indent4;
  const char* indent2;
};

const IndentedCase kIndentedCases[] = {
    {"nested empty containers", R"json({"b":{},"a":[],"c":[{},[]],"d":{"x":[1,{"y":{}}]}})json",
     R"json({
    "b": {},
    "a": [],
    "c": [
        {},
        []
    ],
    "d": {
        "x": [
            1,
            {
                "y": {}
            }
        ]
    }
})json",
     R"json({
  "b": {},
  "a": [],
  "c": [
    {},
    []
  ],
  "d": {
    "x": [
      1,
      {
        "y": {}
      }
    ]
  }
})json"},
    {"non-ASCII keys", R"json({"z\u00e9":1,"a":{"\ud83d\ude00":[]}})json",
     R"json({
    "z\u00e9": 1,
    "a": {
        "\ud83d\ude00": []
    }
})json",
     R"json({
  "zé": 1,
  "a": {
    "😀": []
  }
})json"},
    {"strings: control characters stay escaped in UTF-8",
     R"json(["caf\u00e9","\ud83d\ude00","\u0001\n\t\"\\/","\u007f","\u65e5\u672c","\u2028"])json",
     R"json([
    "caf\u00e9",
    "\ud83d\ude00",
    "\u0001\n\t\"\\/",
    "\u007f",
    "\u65e5\u672c",
    "\u2028"
])json",
     "[\n  \"café\",\n  \"😀\",\n  \"\\u0001\\n\\t\\\"\\\\/\",\n  \"\x7f\",\n  \"日本\",\n  "
     "\"\u2028\"\n]"},
    {"floats", R"json({"stake":100.0,"odds":[0.05,1e-05]})json",
     "{\n    \"stake\": 100.0,\n    \"odds\": [\n        0.05,\n        1e-05\n    ]\n}",
     "{\n  \"stake\": 100.0,\n  \"odds\": [\n    0.05,\n    1e-05\n  ]\n}"},
    {"empty top level", "{}", "{}", "{}"},
    {"scalar top level", R"json("x")json", R"json("x")json", R"json("x")json"},
};

TEST(JsonTextTest, IndentedStylesMatchPython) {
  for (const auto& c : kIndentedCases) {
    SCOPED_TRACE(c.name);
    auto value = ordered_json::parse(c.input);
    EXPECT_EQ(indent4_ascii(value), c.indent4);
    EXPECT_EQ(indent2_utf8(value), c.indent2);
  }
}

TEST(JsonTextTest, PlainJsonValuesUseTheirOwnSortedKeyOrder) {
  nlohmann::json value = {{"b", 0.5}, {"a", {{"d", 1}, {"c", nlohmann::json::array()}}}};
  EXPECT_EQ(compact_ascii(value), R"({"a":{"c":[],"d":1},"b":0.5})");
  EXPECT_EQ(spaced_ascii(value), R"({"a": {"c": [], "d": 1}, "b": 0.5})");
  EXPECT_EQ(indent4_ascii(value),
            "{\n    \"a\": {\n        \"c\": [],\n        \"d\": 1\n    },\n    \"b\": 0.5\n}");
  EXPECT_EQ(indent2_utf8(value),
            "{\n  \"a\": {\n    \"c\": [],\n    \"d\": 1\n  },\n  \"b\": 0.5\n}");
}

TEST(JsonTextTest, NonFiniteFloatsAreWrittenAsNull) {
  ordered_json value = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(compact_ascii(value), "[null,null,null]");
}

}  // namespace
}  // namespace orvanta::json_text
