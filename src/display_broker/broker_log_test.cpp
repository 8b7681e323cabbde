/*
 * Drives BrokerLog with a fake clock in a fresh temporary folder and compares the file's bytes,
 * path and permissions. One hour of zone offset makes the 13:05 UTC start appear as 14:05, which
 * proves that local time is written.
 */
#include "display_broker/broker_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/files.h"

namespace orvanta::display_broker {
namespace {

namespace fs = std::filesystem;

class BrokerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = ::testing::TempDir() + "orvanta_broker_log_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  // 2025-03-01 13:05:09.042 UTC in a +01:00 zone.
  FakeClock clock_{
      UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(13) +
              std::chrono::minutes(5) + std::chrono::milliseconds(9042)),
      std::chrono::hours(1)};
};

TEST_F(BrokerLogTest, AppendsLocalTimeStampedCrLfLinesToAnOwnerOnlyFile) {
  BrokerLog log(dir_, clock_);
  log.write_line("Display-manager broker starting");
  // 9.042 s plus 0.958 s is exactly 10.000 s, which checks the carry into the seconds and the
  // zero-padded milliseconds.
  clock_.advance(std::chrono::milliseconds(958));
  log.write_line("Received pipe command: PING");
  EXPECT_EQ(log.file(), dir_ / "OrvantaDisplayManager.log");
  EXPECT_EQ(read_file(log.file()),
            "2025-03-01 14:05:09.042 Display-manager broker starting\r\n"
            "2025-03-01 14:05:10.000 Received pipe command: PING\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BrokerLogTest, ALineThatCannotBeWrittenIsDropped) {
  BrokerLog log(dir_ / "missing-folder", clock_);
  log.write_line("lost");  // no exception, no file
  // Opening with O_CREAT makes a missing file but not a missing parent folder.
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

}  // namespace
}  // namespace orvanta::display_broker
