/*
 * Runs find_chrome against real files in a scratch directory and checks which candidate wins when
 * several are present, unusable or missing. Each ChromeCase lists candidates by short name; the
 * test body has create() turn them into files or directories, builds a two-directory PATH in a
 * MapEnvironment, and compares the result with the path location() gives for the expected name.
 * Because setup and expectation share that one name table, a case never spells out a path.
 */
#include "platform/chrome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

// Candidates, by the name a case uses for them:
//   "env"           the file ORVANTA_CHROME names
//   "stable@1"      google-chrome-stable in the first PATH directory ("@2": the second)
//   "chrome@1"      google-chrome in the first PATH directory ("@2": the second)
//   "fixed"         the fixed path (/usr/lib/chromium/chromium in production)
//   "chromium@1"    chromium-browser in the first PATH directory
// A name ending in "!" is created without execute permission; "/" makes it a directory.
struct ChromeCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores,
  // and must be unique in the suite.
  const char* name;
  // A set iterates in sorted order, so files are created by name and not by search rank; creation
  // order carries no meaning.
  std::set<std::string> present;
  std::string expected;  // a candidate name, or "" for none
  bool set_env = false;
};

class FindChromeTest : public testing::TestWithParam<ChromeCase> {
 protected:
  // The three directories exist before any candidate does, so a case that leaves one empty tests
  // an empty directory and not a missing one.
  FindChromeTest() {
    std::string name = (fs::temp_directory_path() / "orvanta-chrome-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so `name` holds the real directory
    // only after this call.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = name;
    fs::create_directories(root_ / "path1");
    fs::create_directories(root_ / "path2");
    fs::create_directories(root_ / "fixed");
  }
  ~FindChromeTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path location(const std::string& candidate) const {
    static const std::map<std::string, std::string> kPlaces = {
        {"env", "custom/my-chrome"},
        {"stable@1", "path1/google-chrome-stable"},
        {"stable@2", "path2/google-chrome-stable"},
        {"chrome@1", "path1/google-chrome"},
        {"chrome@2", "path2/google-chrome"},
        {"fixed", "fixed/chromium"},
        {"chromium@1", "path1/chromium-browser"},
    };
    // at() throws for a name missing from the table, so a misspelt candidate fails its case
    // instead of testing a wrong path.
    return root_ / kPlaces.at(candidate);
  }

  // Strips the suffix before calling location(), whose table holds bare names: "stable@1!" becomes
  // a read-only path1/google-chrome-stable, and "chrome@1/" a directory at path1/google-chrome.
  void create(std::string candidate) {
    bool executable = true;
    if (candidate.back() == '!') {
      executable = false;
      candidate.pop_back();
    }
    if (candidate.back() == '/') {
      candidate.pop_back();
      fs::create_directories(location(candidate));
      return;
    }
    fs::path file = location(candidate);
    // Needed for "env", whose custom directory the constructor does not make.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  fs::path root_;
};

TEST_P(FindChromeTest, TakesFirstCandidateInOrder) {
  const auto& c = GetParam();
  for (const auto& candidate : c.present) create(candidate);
  MapEnvironment env({{"PATH", (root_ / "path1").string() + ":" + (root_ / "path2").string()}});
  // Set even when the case creates no "env" file, which is how a variable naming a missing file is
  // tested.
  if (c.set_env) env.set("ORVANTA_CHROME", location("env").string());

  // The first fixed path is never created, so reaching "fixed" also shows that the search goes on
  // past a missing entry in the list.
  auto found = find_chrome(env, {root_ / "fixed" / "missing", location("fixed")});
  if (c.expected.empty()) {
    EXPECT_EQ(found, std::nullopt) << found.value_or("");
  } else {
    EXPECT_EQ(found, location(c.expected));
  }
}

// Most rows pit neighbouring ranks against each other. With "chrome@1" and "stable@2" present the
// answer is "stable@2": the whole PATH is searched for one name before the next name is tried, not
// directory by directory.
INSTANTIATE_TEST_SUITE_P(
    Candidates, FindChromeTest,
    testing::Values(
        ChromeCase{"VariableFirst", {"env", "stable@1", "fixed"}, "env", true},
        ChromeCase{"VariableNamingMissingFileIsPassedOver", {"chrome@2"}, "chrome@2", true},
        ChromeCase{"VariableNamingNonExecutableIsPassedOver", {"env!", "fixed"}, "fixed", true},
        ChromeCase{
            "StableBeforePlainChromeWhateverTheDirectory", {"chrome@1", "stable@2"}, "stable@2"},
        ChromeCase{"PathBeforeFixedPath", {"chrome@2", "fixed", "chromium@1"}, "chrome@2"},
        ChromeCase{"FixedPathBeforeChromiumBrowser", {"fixed", "chromium@1"}, "fixed"},
        ChromeCase{"ChromiumBrowserLast", {"chromium@1"}, "chromium@1"},
        ChromeCase{"NonExecutablesAndDirectoriesSkipped",
                   {"stable@1!", "chrome@1/", "fixed!", "chromium@1"},
                   "chromium@1"},
        ChromeCase{"NothingFound", {"stable@1!"}, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::platform
