/*
 * Two tables of cases run against one pages folder, one for each direction: names to addresses,
 * and addresses to own or not. The checks work on text alone, so the folder need not exist.
 */
#include "gui/webview/page_address.h"

#include <gtest/gtest.h>

namespace orvanta::gui {
namespace {

// The space in the name makes every expected file address depend on percent-encoding.
const std::filesystem::path kPages = "/opt/orvanta app/pages";

TEST(PageAddress, PageNamesBecomeAddressesOnlyInsideThePagesFolderOrOnTheWeb) {
  struct Case {
    std::string page;
    std::optional<std::string> url;
  };
  // "login/../../pages2/x.html" normalises to /opt/orvanta app/pages2/x.html, outside the folder,
  // while "." gives the folder itself with no file name. In the third row # and ? belong to the
  // file name, so they are encoded.
  const Case cases[] = {
      {"login/start.html", "file:///opt/orvanta%20app/pages/login/start.html"},
      {"login/main/../blank.html", "file:///opt/orvanta%20app/pages/login/blank.html"},
      {"a b#c?d%.html", "file:///opt/orvanta%20app/pages/a%20b%23c%3Fd%25.html"},
      {"https://identity.example/view/login?product=x&url=y",
       "https://identity.example/view/login?product=x&url=y"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"../secret.html", std::nullopt},
      {"login/../../pages2/x.html", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url(kPages, c.page), c.url) << c.page;
}

TEST(PageAddress, OnlyFilesInsideThePagesFolderAreOwnPages) {
  struct Case {
    std::string url;
    bool own;
  };
  const Case cases[] = {
      {"file:///opt/orvanta%20app/pages/login/start.html", true},
      {"file:///opt/orvanta app/pages/login/start.html?x=1#top", true},
      {"file:///opt/orvanta%20app/pages/login/../main.html", true},
      {"file:///opt/orvanta%20app/pages/../pages2/x.html", false},
      {"file:///opt/orvanta%20app/pages%2F..%2Fsecret.html", false},
      {"file:///opt/orvanta%20app/pages2/x.html", false},
      {"file:///opt/orvanta%20app/pages", false},
      {"file:///opt/orvanta%20app/pages/x%00.html", false},
      {"file:///opt/orvanta%20app/pages/x%2.html", false},
      {"file://host/opt/orvanta%20app/pages/x.html", false},
      {"http://127.0.0.1/opt/orvanta%20app/pages/x.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(kPages, c.url), c.own) << c.url;
}

}  // namespace
}  // namespace orvanta::gui
