/*
 * Exercises AccountRefresher's two triggers, elapsed time and a changed extension version, without
 * real waiting. The fixture shares one fake clock with the state, so advancing it moves the
 * refresher's timers. The fake source counts requests and decides whether each succeeds and which
 * version then counts as sent. Most cases call check_once directly; the last goes through run.
 */
#include "core/account_refresh.h"

#include <gtest/gtest.h>

namespace orvanta::core {
namespace {

class FakeSource : public AccountDataSource {
 public:
  void request_account_data(bool startup) override {
    ++requests;
    last_startup_flag = startup;
    if (fail) throw std::runtime_error("service unavailable");
    // Reached only when the request did not throw, so a failing source keeps reporting the old
    // version and the mismatch persists.
    sent_version = next_version;
  }
  std::string last_sent_extension_version() override { return sent_version; }

  int requests = 0;
  // Starts true so that a later false proves the refresher passed the flag.
  bool last_startup_flag = true;
  bool fail = false;
  std::string sent_version;
  std::string next_version;
};

class AccountRefresherTest : public ::testing::Test {
 protected:
  AccountRefresherTest()
      : clock_(std::make_shared<FakeClock>()),
        state_(ServiceConfig{}, platform::Paths{}, clock_),
        refresher_(state_, source_) {}

  void report_extension_version(const std::string& version) {
    state_.extension_version.with([&](ExtensionVersion& v) { v.version_number = version; });
  }

  std::shared_ptr<FakeClock> clock_;
  SharedState state_;
  FakeSource source_;
  AccountRefresher refresher_;
};

TEST_F(AccountRefresherTest, RefreshesEveryThirtyMinutes) {
  clock_->advance(std::chrono::minutes(29) + std::chrono::seconds(59));
  EXPECT_FALSE(refresher_.check_once());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(refresher_.check_once());
  EXPECT_EQ(source_.requests, 1);
  EXPECT_FALSE(source_.last_startup_flag);
  // The request at 30:00 restarted the timer, so 59:00 is only 29 minutes into the new period.
  clock_->advance(std::chrono::minutes(29));
  EXPECT_FALSE(refresher_.check_once());
}

TEST_F(AccountRefresherTest, UnknownOrUnchangedExtensionVersionDoesNotTrigger) {
  EXPECT_FALSE(refresher_.check_once());
  source_.sent_version = "1.2.9";
  report_extension_version("1.2.9");
  EXPECT_FALSE(refresher_.check_once());
}

TEST_F(AccountRefresherTest, NewExtensionVersionRequestsAtOnceThenAtMostOncePerMinute) {
  source_.sent_version = "1.2.9";
  source_.fail = true;  // the version stays different
  report_extension_version("1.3.0");
  EXPECT_TRUE(refresher_.check_once());
  clock_->advance(std::chrono::seconds(59));
  EXPECT_FALSE(refresher_.check_once());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(refresher_.check_once());
  EXPECT_EQ(source_.requests, 2);

  source_.fail = false;
  source_.next_version = "1.3.0";
  // Requests fall at 0, 60 and 120 seconds; the third succeeds and records 1.3.0, so at 180
  // nothing differs.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_TRUE(refresher_.check_once());
  clock_->advance(std::chrono::seconds(60));
  EXPECT_FALSE(refresher_.check_once()) << "version now matches what was sent";
}

TEST_F(AccountRefresherTest, RunChecksOnceASecondUntilStopped) {
  report_extension_version("1.3.0");
  int polls = 0;
  refresher_.run([&] { return ++polls > 3; });
  // next_version is empty, so the mismatch outlives the successful request; the one-minute limit
  // keeps the count at one.
  EXPECT_EQ(source_.requests, 1);
  EXPECT_EQ(clock_->sleep_count(), 4);
}

}  // namespace
}  // namespace orvanta::core
