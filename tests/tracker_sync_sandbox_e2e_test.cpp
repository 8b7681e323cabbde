// The bet tracker's cloud synchronisation against the real orvanta-sandbox vendor service: the
// first synchronisation uploads every bet, a revision queued on the service for one bet is
// applied to the local row and recorded once, and the same revision is not applied twice when
// the service is asked again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/shared_state.h"
#include "core/vendor_client.h"
#include "sandbox_process.h"
#include "tracker/cloud_sync.h"
#include "tracker/tracker_store.h"
#include "tracker/tracker_test_support.h"
#include "util/clock.h"

namespace orvanta::tracker {
namespace {

namespace fs = std::filesystem;

constexpr char kClient[] = "1000001";  // the sandbox account's vendor client id
constexpr char kBet[] = "14:05 Ascot,Fast Horse,Betfred,2026-03-01T14:00:00.000001";

TEST(TrackerSyncSandboxE2eTest, BetsUploadAndRevisionsComeBackOnce) {
  std::string pattern = (fs::temp_directory_path() / "orvanta-tracker-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    e2e::SandboxProcess sandbox(dir);
    ASSERT_TRUE(sandbox.start({}));
    const std::string vendor = sandbox.ports().at("vendor");

    core::SharedState state(core::ServiceConfig{}, platform::Paths{dir, {}, {}},
                            default_clock_ptr());
    state.client_session.with([](core::ClientSession& s) { s.client_id = kClient; });
    TrackerStore store(dir / "bet_tracker.db");
    ASSERT_TRUE(store.check_tracker());
    store.new_entry(testing::win_entry(kBet, "2026-03-01T14:00:00.000001"));
    store.commit();
    core::VendorClient http;
    CloudSync sync(store, http, state, vendor + "/tracker/");

    sync.update_cloud_tracker();
    httplib::Client admin(vendor);
    auto uploaded = admin.Get(std::string("/sandbox/tracker/client?client_id=") + kClient);
    ASSERT_TRUE(uploaded && uploaded->status == 200);
    EXPECT_EQ(nlohmann::json::parse(uploaded->body)["bets"].size(), 1u) << uploaded->body;

    const nlohmann::json revision = {
        {"client_id", kClient}, {"bet_identifier", kBet}, {"changes", {{"stake", 12.5}}}};
    auto queued = admin.Post("/sandbox/tracker/revisions", revision.dump(), "application/json");
    ASSERT_TRUE(queued && queued->status == 201) << (queued ? queued->body : "no answer");

    sync.update_cloud_tracker();
    EXPECT_EQ(store.find_row(kBet).value()["stake"], 12.5);
    EXPECT_EQ(store.revisions().size(), 1u);
    const std::int64_t cursor = store.get_last_revision_id();
    EXPECT_GE(cursor, 1);

    sync.update_cloud_tracker();
    EXPECT_EQ(store.revisions().size(), 1u) << "a revision was applied twice";
    EXPECT_EQ(store.get_last_revision_id(), cursor);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvanta::tracker
