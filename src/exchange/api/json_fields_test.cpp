/*
 * Checks the parsing and reading of answer fields from the raw body up to the typed field helpers.
 * Good values are read and compared directly, while the wrong types run through one parameterized
 * test that pairs each JSON value with a reader for its target type. The errors are checked for
 * the path they name and for not repeating the value.
 */
#include "exchange/api/json_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "exchange/api/api_error.h"

namespace orvanta::exchange::fields {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(ParseExchangeJsonTest, BareNonFiniteWordsBecomeTextsOutsideStringsOnly) {
  // "c" holds the words inside a string with escaped quotes, which must come through unchanged; in
  // "d" the minus starts a number and must stay unquoted.
  auto parsed = parse_exchange_json(
      R"({"a":NaN,"b":[Infinity,-Infinity],"c":"NaN \"Infinity\" -Infinity","d":-1.5})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"], "NaN");
  EXPECT_EQ((*parsed)["b"], json::parse(R"(["Infinity","-Infinity"])"));
  EXPECT_EQ((*parsed)["c"], "NaN \"Infinity\" -Infinity");
  EXPECT_EQ((*parsed)["d"], -1.5);

  // Quoting turns this into a text followed by stray words, so the second parse has to fail too.
  EXPECT_FALSE(parse_exchange_json("NaN is not an answer"));
  EXPECT_FALSE(parse_exchange_json("<html>"));
  EXPECT_FALSE(parse_exchange_json(""));
  // The NaN in the middle brings on the second parse as well, so the deep nesting must be refused
  // twice.
  EXPECT_FALSE(parse_exchange_json(std::string(100000, '[') + "NaN" + std::string(100000, ']')));
}

TEST(ReadTest, NumbersIntegersAndTimes) {
  double price = 0;
  read(json("NaN"), "p", price);
  EXPECT_TRUE(std::isnan(price));
  read(json(4), "p", price);
  EXPECT_EQ(price, 4.0);

  std::int64_t id = 0;
  read(json(4001.0), "id", id);  // an integral float is still the integer
  EXPECT_EQ(id, 4001);
  read(json(4400001234LL), "id", id);
  EXPECT_EQ(id, 4400001234LL);

  UtcTime t{};
  read(json("2024-05-01T15:30:00.000+01:00"), "t", t);
  EXPECT_EQ(format_time(t), "2024-05-01T14:30:00Z");
  read(json("2024-05-01T14:30:05Z"), "t", t);
  EXPECT_EQ(format_time(t), "2024-05-01T14:30:05Z");
}

// The std::function hides the target type, so readers for different types fit in one list of
// parameters.
struct BadValue {
  const char* name;
  json value;
  std::function<void(const json&)> read_it;
};

class ReadRejectsTest : public ::testing::TestWithParam<BadValue> {};

TEST_P(ReadRejectsTest, AWrongTypeNamesThePathButNotTheValue) {
  try {
    GetParam().read_it(GetParam().value);
    FAIL() << "accepted";
  } catch (const ExchangeError& e) {
    EXPECT_EQ(e.kind(), ExchangeErrorKind::bad_response);
    EXPECT_THAT(e.what(), HasSubstr("result.field"));
    // This has force for the cases whose value is "SECRET"; the others pass it trivially.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("SECRET")));
  }
}

template <typename T>
std::function<void(const json&)> reader() {
  return [](const json& value) {
    T out{};
    read(value, "result.field", out);
  };
}

// The two large numbers fail at different limits: 18446744073709551615 is an integer beyond int64,
// while 4400001234 fits int64 and is refused when narrowed to int.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadRejectsTest,
    ::testing::Values(BadValue{"TextForNumber", json("SECRET"), reader<double>()},
                      BadValue{"FractionForInteger", json(1.5), reader<std::int64_t>()},
                      BadValue{"HugeForInteger", json(18446744073709551615ULL),
                               reader<std::int64_t>()},
                      BadValue{"WideForInt", json(4400001234LL), reader<int>()},
                      BadValue{"NumberForText", json(12), reader<std::string>()},
                      BadValue{"TextForBool", json("true"), reader<bool>()},
                      BadValue{"NotATime", json("SECRET"), reader<UtcTime>()},
                      BadValue{"ObjectForList", json::object(), reader<std::vector<double>>()}),
    [](const auto& info) { return info.param.name; });

TEST(FieldTest, MissingAndNullAreTheSameAndRequiredFieldsMustBeThere) {
  json object = json::parse(R"({"a":null,"b":2.5,"c":[1,2]})");
  // Starts with a value, as the list below starts with {7}, to show that a missing field clears
  // old content instead of leaving it.
  std::optional<double> value = 9.0;
  optional(object, "x", "a", value);
  EXPECT_EQ(value, std::nullopt);
  optional(object, "x", "b", value);
  EXPECT_EQ(value, 2.5);
  std::vector<int> numbers{7};
  list(object, "x", "missing", numbers);
  EXPECT_TRUE(numbers.empty());
  list(object, "x", "c", numbers);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));

  double needed = 0;
  try {
    // "a" is present but null, which a required field must treat as missing.
    required(object, "x", "a", needed);
    FAIL() << "accepted";
  } catch (const ExchangeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("x.a"));
  }
}

}  // namespace
}  // namespace orvanta::exchange::fields
