/*
 * Runs parse_server_suffix over a table of argument lists, each marked as accepted or refused. The
 * rows sit on both sides of each limit: 1 and 64 characters pass, 0 and 65 fail. An accepted row
 * must also give back its second argument unchanged, and the row's name is printed when a check
 * fails.
 */
#include "display_broker/broker_command_line.h"

#include <gtest/gtest.h>

namespace orvanta::display_broker {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool accepted;
};

TEST(BrokerCommandLineTest, AcceptsOnlyServerWithAShortAlphanumericSuffix) {
  const Case cases[] = {
      {"hex token", {"--server", "0123456789abcdef0123456789abcdef"}, true},
      {"letters, digits, dash", {"--server", "Ab-9"}, true},
      {"one character", {"--server", "x"}, true},
      {"64 characters", {"--server", std::string(64, 'a')}, true},
      {"65 characters", {"--server", std::string(65, 'a')}, false},
      {"empty suffix", {"--server", ""}, false},
      {"underscore", {"--server", "a_b"}, false},
      {"dot", {"--server", "a.b"}, false},
      {"slash", {"--server", "../x"}, false},
      {"space", {"--server", "a b"}, false},
      {"missing suffix", {"--server"}, false},
      {"no arguments", {}, false},
      {"extra argument", {"--server", "abc", "more"}, false},
      {"upper-case switch", {"--SERVER", "abc"}, false},
      {"other switch", {"--client", "abc"}, false},
      {"switch with value", {"--server=abc"}, false},
  };
  for (const Case& c : cases) {
    auto suffix = parse_server_suffix(c.args);
    EXPECT_EQ(suffix.has_value(), c.accepted) << c.name;
    // EXPECT_EQ does not stop the test, so an empty optional must be kept from the dereference
    // below.
    if (c.accepted && suffix) {
      EXPECT_EQ(*suffix, c.args[1]) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvanta::display_broker
