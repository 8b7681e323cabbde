/*
 * Drives the service over real loopback HTTP and checks both the answers and the state read back
 * through its accessors. Each fixture test gets its own service and server, so generation numbers,
 * stored events and switches start afresh. The named policies need no server and are tested
 * directly.
 */
#include "diagnostics_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace orvanta::sandbox {
namespace {

using Json = nlohmann::json;

class DiagnosticsServiceFixture : public ::testing::Test {
 protected:
  DiagnosticsServiceFixture() {
    // Routes go in before listening starts, so the first request already finds them. Port 0 takes
    // any free port.
    service.add_routes(server);
    server.listen_in_background(0);
  }
  ~DiagnosticsServiceFixture() override {
    // Must come before the join: a handler held by a stalling switch would otherwise keep its
    // server thread waiting, and the join with it.
    service.release();
    server.stop_and_join();
  }

  httplib::Result post(const std::string& path, const Json& body) {
    return client().Post(path, body.dump(), "application/json");
  }

  // Declared before the server so that it is destroyed after it, since the server's handlers point
  // into the service.
  DiagnosticsService service;
  LoopbackHttpServer server{"vendor"};
  // After listening: the origin names the port.
  httplib::Client client() { return httplib::Client(server.origin()); }
};

TEST_F(DiagnosticsServiceFixture, ConsentGenerationsAndWithdrawal) {
  auto current = client().Get("/diagnostics/consent/?client_id=7");
  // Without a response the result is empty, and reading its body below would be invalid.
  ASSERT_TRUE(current);
  EXPECT_EQ(Json::parse(current->body)["consent_generation"], nullptr);
  auto granted = post(
      "/diagnostics/consent/",
      {{"client_id", 7}, {"enabled", true}, {"version", "1.0.0"}, {"consent_generation", nullptr}});
  ASSERT_EQ(granted->status, 200);
  // The first grant of a fresh service, so the counter goes from 0 to 1.
  EXPECT_EQ(Json::parse(granted->body)["consent_generation"], "gen-1");
  // A grant made against an old generation is refused.
  auto stale = post(
      "/diagnostics/consent/",
      {{"client_id", 7}, {"enabled", true}, {"version", "1.0.0"}, {"consent_generation", nullptr}});
  EXPECT_EQ(stale->status, 409);
  // Sent without version or generation, which a withdrawal does not need.
  auto withdrawn = post("/diagnostics/consent/", {{"client_id", 7}, {"enabled", false}});
  EXPECT_EQ(Json::parse(withdrawn->body),
            (Json{{"status", "SUCCESS"}, {"enabled", false}, {"version", "1.0.0"}}));
  EXPECT_FALSE(service.consent("7").enabled);
  EXPECT_EQ(service.withdrawals(), 1);
}

TEST_F(DiagnosticsServiceFixture, SwitchesAnswerForAPath) {
  // With a count of 1 the switch refuses only the next request; the same batch then goes through
  // without the switch being cleared.
  ASSERT_EQ(post("/sandbox/diagnostics/switch", {{"path", "/diagnostics/task-outcomes/v1/"},
                                                 {"status", 503},
                                                 {"retry_after", 7},
                                                 {"count", 1}})
                ->status,
            200);
  // The nested braces make "events" a list holding one object.
  Json batch = {{"schema_version", 1}, {"client_id", 7}, {"events", {{{"task_id", "t1"}}}}};
  auto refused = post("/diagnostics/task-outcomes/v1/", batch);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "7");
  auto accepted = post("/diagnostics/task-outcomes/v1/", batch);
  EXPECT_EQ(Json::parse(accepted->body)["accepted"], Json::array({"t1"}));
  EXPECT_EQ(service.task_outcomes().size(), 1u);
  // Sent again (its answer lost): accepted again, stored once; another account's is its own.
  accepted = post("/diagnostics/task-outcomes/v1/", batch);
  EXPECT_EQ(Json::parse(accepted->body)["accepted"], Json::array({"t1"}));
  EXPECT_EQ(service.task_outcomes().size(), 1u);
  batch["client_id"] = 8;
  post("/diagnostics/task-outcomes/v1/", batch);
  // The same task id under client 8 forms a new key, so a second event is stored.
  EXPECT_EQ(service.task_outcomes().size(), 2u);
}

TEST_F(DiagnosticsServiceFixture, LogsAndRecordings) {
  // The hex 6869 is the two bytes 0x68 and 0x69, "hi", hence the offset of 2 reported next.
  post("/diagnostics/logs/upload/",
       {{"client_id", "7"}, {"date", "2026-12-16"}, {"offset", 0}, {"data", "6869"}});
  auto offset = client().Get("/diagnostics/logs/offset/?client_id=7&date=2026-12-16");
  EXPECT_EQ(Json::parse(offset->body)["offset"], 2);
  EXPECT_EQ(service.log_bytes("7", "2026-12-16"), "hi");
  httplib::MultipartFormDataItems form = {
      {"recording_id", "r1", "", ""}, {"recording", "gz", "recording.json.gz", "application/gzip"}};
  EXPECT_EQ(client().Post("/diagnostics/flight-recordings/", form)->status, 200);
  // The same form again: the id is already held, so it is refused and not stored twice.
  auto again = client().Post("/diagnostics/flight-recordings/", form);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(Json::parse(again->body)["status"], "ALREADY_EXISTS");
}

TEST(DiagnosticsPolicy, NamedPolicies) {
  EXPECT_EQ(flight_recording_policy("off"),
            (Json{{"enabled", false}, {"all_tasks", false}, {"upload", false}}));
  EXPECT_EQ(flight_recording_policy("failed"),
            (Json{{"enabled", true}, {"all_tasks", false}, {"upload", true}}));
  EXPECT_EQ(flight_recording_policy("all"),
            (Json{{"enabled", true}, {"all_tasks", true}, {"upload", true}}));
  EXPECT_EQ(flight_recording_policy("some"), std::nullopt);
  // A service built with default options must start with the same policy as the name "off".
  EXPECT_EQ(DiagnosticsService().flight_recordings(), flight_recording_policy("off"));
}

TEST_F(DiagnosticsServiceFixture, PolicyIsSetAtRunTimeAndArrivalsAreReported) {
  // The extra key next_sync_seconds shows that the policy comes back exactly as posted, not
  // reduced to the three known flags.
  Json policy = {
      {"enabled", true}, {"all_tasks", true}, {"upload", true}, {"next_sync_seconds", 10}};
  ASSERT_EQ(post("/sandbox/diagnostics/flight-recordings", policy)->status, 200);
  EXPECT_EQ(service.flight_recordings(), policy);

  post("/diagnostics/logs/upload/",
       {{"client_id", "7"}, {"date", "2026-12-16"}, {"offset", 0}, {"data", "6869"}});
  // Continues at offset 2, where the first chunk ended, and adds one byte. The report below lists
  // the two uploads separately, with sizes 2 and 1, in order of arrival.
  post("/diagnostics/logs/upload/",
       {{"client_id", "7"}, {"date", "2026-12-16"}, {"offset", 2}, {"data", "21"}});
  httplib::MultipartFormDataItems form = {
      {"recording_id", "r1", "", ""}, {"recording", "gz", "recording.json.gz", "application/gzip"}};
  client().Post("/diagnostics/flight-recordings/", form);
  auto received = client().Get("/sandbox/diagnostics/received");
  ASSERT_TRUE(received);
  // Compares the entire report, so the empty outcome list and the zero withdrawals are checked as
  // well.
  EXPECT_EQ(Json::parse(received->body),
            (Json{{"recordings", {"r1"}},
                  {"task_outcomes", Json::array()},
                  {"log_uploads",
                   {{{"client_id", "7"}, {"date", "2026-12-16"}, {"offset", 0}, {"bytes", 2}},
                    {{"client_id", "7"}, {"date", "2026-12-16"}, {"offset", 2}, {"bytes", 1}}}},
                  {"withdrawals", 0}}));
}

}  // namespace
}  // namespace orvanta::sandbox
