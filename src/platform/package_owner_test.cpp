/*
 * Checks package_owning against made-up dpkg lists instead of the system's own. The fixture gives
 * each test a directory named after it, and write_list puts files in the info folder below, which
 * the tests pass as the database. Lists can be added between two calls, so one test can show the
 * answer change.
 */
#include "platform/package_owner.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

class PackageOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("package-owner-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An interrupted run may have left lists here that would change the answers.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "info");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_list(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "info" / name) << text;
  }
  fs::path dir_;
};

TEST_F(PackageOwnerTest, FindsThePackageWhoseListHoldsTheFile) {
  write_list("other.list", "/usr/bin/Orvanta\n");  // not a package asked about
  // The name only begins like orvanta.list, so it must not be read as that package's list.
  write_list("orvanta.listing", "/usr/bin/Orvanta\n");
  write_list("orvanta-tools.list", "/.\n/usr\n/usr/bin\n/usr/bin/orvanta-sandbox\n");
  const std::vector<std::string> asked = {"orvanta"};
  EXPECT_EQ(package_owning("/usr/bin/Orvanta", asked, dir_ / "info"), std::nullopt);

  write_list("orvanta:amd64.list", "/.\n/usr\n/usr/bin\n/usr/bin/Orvanta\n/usr/bin/orvanta\n");
  EXPECT_EQ(package_owning("/usr/bin/Orvanta", asked, dir_ / "info"), "orvanta");
  // The extra dot keeps the path from matching as written; only its resolved form equals the line.
  EXPECT_EQ(package_owning("/usr/bin/./Orvanta", asked, dir_ / "info"), "orvanta");
  // A line is a whole path: neither a prefix nor a part of one matches.
  EXPECT_EQ(package_owning("/usr/bin/Orvant", asked, dir_ / "info"), std::nullopt);
  EXPECT_EQ(package_owning("/opt/usr/bin/Orvanta", asked, dir_ / "info"), std::nullopt);
  EXPECT_EQ(package_owning("/usr/bin/orvanta-sandbox", {"orvanta", "orvanta-tools"}, dir_ / "info"),
            "orvanta-tools");
}

TEST_F(PackageOwnerTest, AFileReachedThroughALinkCountsByItsRealPath) {
  fs::create_directories(dir_ / "usr/bin");
  std::ofstream(dir_ / "usr/bin/Orvanta") << "";
  fs::create_directory_symlink(dir_ / "usr", dir_ / "link");
  write_list("orvanta.list", (dir_ / "usr/bin/Orvanta").string() + "\n");
  // The list names the path through usr, not through link, so the link must be resolved.
  EXPECT_EQ(package_owning(dir_ / "link/bin/Orvanta", {"orvanta"}, dir_ / "info"), "orvanta");
}

TEST_F(PackageOwnerTest, NoDatabaseMeansNoOwner) {
  EXPECT_EQ(package_owning("/usr/bin/Orvanta", {"orvanta"}, dir_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::platform
