/*
 * Answers the diagnostics HTTP paths from state held in memory, so tests can script failures and
 * then check what arrived. add_routes() registers handlers that capture the service; the
 * diagnostics ones first ask switched() whether a test has arranged another answer, and go on to
 * their own work only when it returns false. Handlers and accessors share one mutex that is not
 * recursive, so a handler either locks it itself or calls a method that does, not both. The
 * /sandbox/ routes skip the switches, which lets a test change or clear them while other paths
 * refuse or stall.
 */
#include "diagnostics_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "json_route.h"

namespace orvanta::sandbox {
namespace {

using Json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Reported in consent answers, and a grant must quote exactly this text or it is refused with 400.
constexpr const char* kNoticeVersion = "1.0.0";

// Turns two hex digits into one byte, so "6869" becomes "hi". An odd length is refused up front
// because the last digit would have no partner; empty input gives an empty string.
std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw malformed("data must be hexadecimal");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

std::optional<Json> flight_recording_policy(const std::string& name) {
  if (name == "off") return Json{{"enabled", false}, {"all_tasks", false}, {"upload", false}};
  if (name == "failed") return Json{{"enabled", true}, {"all_tasks", false}, {"upload", true}};
  if (name == "all") return Json{{"enabled", true}, {"all_tasks", true}, {"upload", true}};
  return std::nullopt;
}

DiagnosticsService::DiagnosticsService(DiagnosticsServiceOptions options)
    : log_sync_seconds_(options.log_sync_seconds),
      flight_recordings_(std::move(options.flight_recordings)) {}

// Wakes stalled handlers but does not wait for them to finish. The handlers hold a pointer to this
// object, so the server must be stopped before the service is destroyed.
DiagnosticsService::~DiagnosticsService() { release(); }

// The flag is set under the mutex so that a handler about to wait cannot miss the wake-up. It is
// not reset: after this call a stalling switch answers 503 at once instead of waiting.
void DiagnosticsService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// A new switch replaces the path's old one together with its remaining count. The path is matched
// as exact text against what the handler passes to switched(), trailing slash included.
void DiagnosticsService::set_switch(const std::string& path,
                                    std::optional<DiagnosticsSwitch> change) {
  std::lock_guard lock(mutex_);
  if (change) {
    switches_[path] = *change;
  } else {
    switches_.erase(path);
  }
}

bool DiagnosticsService::switched(const std::string& path, httplib::Response& res) {
  DiagnosticsSwitch active;
  {
    std::unique_lock lock(mutex_);
    auto it = switches_.find(path);
    if (it == switches_.end()) return false;
    // Copied because the next line may erase the entry, and because the delay and the answer below
    // run without the lock.
    active = it->second;
    // A count of 1 drops to 0 and removes the switch, so this request is the last one affected.
    // Zero or a negative count is not decremented, and the switch stays until it is cleared or
    // replaced.
    if (it->second.count > 0 && --it->second.count == 0) switches_.erase(it);
    if (active.stall) {
      // Waiting gives up the mutex, so other requests and release() can proceed while this one
      // hangs.
      released_cv_.wait(lock, [this] { return released_; });
      res.status = 503;
      return true;
    }
  }
  // Sleeps after the lock's scope has ended, so a slow answer on one path does not hold up the
  // others.
  if (active.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(active.delay_ms));
  // A switch with no status only delays: the handler then answers as usual. It still uses up one
  // of its count.
  if (active.status == 0) return false;
  res.status = active.status;
  if (active.retry_after) res.set_header("Retry-After", std::to_string(*active.retry_after));
  res.set_content(Json{{"status", "REFUSED"}}.dump(), "application/json");
  return true;
}

// A client not seen before gets a default record, disabled and without a generation, which the
// lookup adds to the map. The caller receives a copy, so later grants do not change it.
ConsentRecord DiagnosticsService::consent(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  return consents_[client_id];
}

std::vector<std::string> DiagnosticsService::recording_ids() {
  std::lock_guard lock(mutex_);
  return recordings_;
}

std::vector<Json> DiagnosticsService::task_outcomes() {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

// Gives an empty string when nothing was uploaded for that client and date.
std::string DiagnosticsService::log_bytes(const std::string& client_id, const std::string& date) {
  std::lock_guard lock(mutex_);
  return logs_[client_id + "|" + date];
}

int DiagnosticsService::withdrawals() {
  std::lock_guard lock(mutex_);
  return withdrawals_;
}

Json DiagnosticsService::flight_recordings() {
  std::lock_guard lock(mutex_);
  return flight_recordings_;
}

void DiagnosticsService::set_flight_recordings(Json policy) {
  std::lock_guard lock(mutex_);
  flight_recordings_ = std::move(policy);
}

// Builds the whole report under one lock, so its lists and counter belong to the same moment. Log
// uploads are listed with their sizes only; the bytes themselves come from log_bytes().
Json DiagnosticsService::received() {
  std::lock_guard lock(mutex_);
  Json uploads = Json::array();
  for (const auto& upload : log_uploads_) {
    uploads.push_back({{"client_id", upload.client_id},
                       {"date", upload.date},
                       {"offset", upload.offset},
                       {"bytes", upload.bytes}});
  }
  return {{"recordings", recordings_},
          {"task_outcomes", outcomes_},
          {"log_uploads", std::move(uploads)},
          {"withdrawals", withdrawals_}};
}

void DiagnosticsService::add_routes(LoopbackHttpServer& server) {
  const std::string consent_path = "/diagnostics/consent/";
  server.Get(consent_path, [this, consent_path](const httplib::Request& req,
                                                httplib::Response& res) {
    if (switched(consent_path, res)) return;
    answer(res, 200, [&] {
      std::string client = req.get_param_value("client_id");
      if (client.empty()) throw malformed("client_id is required");
      // consent() takes the mutex itself, so this handler must not hold it here.
      ConsentRecord record = consent(client);
      return ordered_json{{"status", "SUCCESS"},
                          {"version", kNoticeVersion},
                          {"enabled", record.enabled},
                          {"consent_generation",
                           record.generation ? ordered_json(*record.generation) : ordered_json()}};
    });
  });
  server.Post(consent_path, [this, consent_path](const httplib::Request& req,
                                                 httplib::Response& res) {
    if (switched(consent_path, res)) return;
    answer(res, 200, [&] {
      ordered_json body = body_object(req);
      auto client = client_id_of(body);
      if (!client) throw malformed("client_id is required");
      const ordered_json& enabled = required(body, "enabled");
      std::lock_guard lock(mutex_);
      ConsentRecord& record = consents_[*client];
      if (enabled == false) {
        // Withdrawing needs neither version nor generation, and leaves the stored generation
        // alone. A later grant must therefore still quote the last one issued. Each withdrawal
        // request counts, even when consent was already off.
        record.enabled = false;
        ++withdrawals_;
        return ordered_json{{"status", "SUCCESS"}, {"enabled", false}, {"version", kNoticeVersion}};
      }
      if (body.value("version", ordered_json()) != kNoticeVersion) {
        throw Refusal(400, "unknown notice version");
      }
      const ordered_json& previous = required(body, "consent_generation");
      // Null is current only while no generation has been issued; otherwise the text must equal
      // the stored one. After "gen-1" is issued, a second grant sending null gets 409, and one
      // sending "gen-1" succeeds and receives a new generation.
      bool current = previous.is_null()
                         ? !record.generation
                         : previous.is_string() && record.generation == previous.get<std::string>();
      if (!current) throw Refusal(409, "consent generation changed");
      record.enabled = true;
      // The counter is shared by all clients, so a generation is not issued twice by the same
      // service: if client 7 gets "gen-1", the next grant to client 8 gets "gen-2".
      record.generation = "gen-" + std::to_string(++generation_counter_);
      return ordered_json{{"status", "SUCCESS"},
                          {"enabled", true},
                          {"version", kNoticeVersion},
                          {"consent_generation", *record.generation}};
    });
  });
  server.Get(
      "/diagnostics/logs/offset/", [this](const httplib::Request& req, httplib::Response& res) {
        if (switched("/diagnostics/logs/offset/", res)) return;
        answer(res, 200, [&] {
          std::lock_guard lock(mutex_);
          size_t held =
              logs_[req.get_param_value("client_id") + "|" + req.get_param_value("date")].size();
          return ordered_json{{"offset", held}, {"next_sync_seconds", log_sync_seconds_}};
        });
      });
  server.Post(
      "/diagnostics/logs/upload/", [this](const httplib::Request& req, httplib::Response& res) {
        if (switched("/diagnostics/logs/upload/", res)) return;
        answer(res, 200, [&] {
          ordered_json body = body_object(req);
          auto client = client_id_of(body);
          std::string key = client.value_or("") + "|" + text_of(body, "date");
          const ordered_json& offset = required(body, "offset");
          if (!offset.is_number_unsigned() && !offset.is_number_integer())
            throw malformed("offset");
          // Decoded before the lock is taken and before anything is stored, so data of odd length
          // leaves the log as it was.
          std::string data = from_hex(required(body, "data").get<std::string>());
          std::lock_guard lock(mutex_);
          // Notes each upload as the client described it, repeats included, whereas the held log
          // below keeps only the merged bytes.
          log_uploads_.push_back(
              {client.value_or(""), text_of(body, "date"), offset.get<size_t>(), data.size()});
          std::string& held = logs_[key];
          // Cuts the log back to the upload's offset before appending, so a chunk sent again
          // replaces its earlier copy. With "hi" held, offset 0 and data "hi" leave "hi", while
          // offset 2 and data "!" give "hi!". The minimum keeps a larger offset from padding the
          // log with zero bytes.
          held.resize(std::min<size_t>(held.size(), offset.get<size_t>()));
          held += data;
          return ordered_json{{"status", "SUCCESS"}};
        });
      });
  server.Post("/diagnostics/flight-recordings/",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (switched("/diagnostics/flight-recordings/", res)) return;
                std::string id = req.get_file_value("recording_id").content;
                if (id.empty() || !req.has_file("recording")) {
                  send_json(res, 400, {{"error", "recording_id and recording are required"}});
                  return;
                }
                std::lock_guard lock(mutex_);
                // The search and the insertion below share one lock, so of two simultaneous
                // uploads with the same id one is stored and the other gets 409. Only the id is
                // kept, not the recording's content.
                if (std::find(recordings_.begin(), recordings_.end(), id) != recordings_.end()) {
                  send_json(res, 409, {{"status", "ALREADY_EXISTS"}, {"recording_id", id}});
                  return;
                }
                recordings_.push_back(id);
                send_json(res, 200, {{"status", "SUCCESS"}, {"recording_id", id}});
              });
  server.Post("/diagnostics/pages/", [this](const httplib::Request& req, httplib::Response& res) {
    if (switched("/diagnostics/pages/", res)) return;
    if (!req.has_file("page")) {
      send_json(res, 400, {{"error", "page is required"}});
      return;
    }
    send_json(res, 200, {{"status", "SUCCESS"}});
  });
  server.Post("/diagnostics/task-outcomes/v1/",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (switched("/diagnostics/task-outcomes/v1/", res)) return;
                answer(res, 200, [&] {
                  ordered_json body = body_object(req);
                  const ordered_json& events = required(body, "events");
                  if (!events.is_array()) throw malformed("events must be a list");
                  ordered_json accepted = ordered_json::array();
                  std::lock_guard lock(mutex_);
                  // Delivery is at least once: an event already stored is accepted again and
                  // kept once.
                  std::string client = body.value("client_id", ordered_json()).dump();
                  for (const auto& event : events) {
                    std::string task_id = event.value("task_id", "");
                    // insert() reports true only for a key not yet in the set. Client 7 and task
                    // "t1" make the key 7|t1, so the same task id from client 8 is stored
                    // separately.
                    if (outcome_keys_.insert(client + "|" + task_id).second) {
                      outcomes_.push_back(Json::parse(event.dump()));
                    }
                    // Outside the condition, so that a repeated event is acknowledged too and its
                    // sender can stop sending it.
                    accepted.push_back(task_id);
                  }
                  return ordered_json{{"schema_version", 1}, {"accepted", accepted}};
                });
              });
  server.Post("/sandbox/diagnostics/flight-recordings",
              [this](const httplib::Request& req, httplib::Response& res) {
                answer(res, 200, [&] {
                  ordered_json policy = body_object(req);
                  // The policy is stored whole and its keys are not checked, so extra ones are
                  // kept. The trip through text converts between the two JSON types.
                  set_flight_recordings(Json::parse(policy.dump()));
                  return ordered_json{{"status", "SUCCESS"}};
                });
              });
  server.Get("/sandbox/diagnostics/received",
             [this](const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, ordered_json::parse(received().dump()));
             });
  server.Post("/sandbox/diagnostics/switch",
              [this](const httplib::Request& req, httplib::Response& res) {
                answer(res, 200, [&] {
                  ordered_json body = body_object(req);
                  std::string path = text_of(body, "path");
                  // A body with a single key carries only the path, which means clear the switch.
                  // Any further key installs a new switch, with defaults for those left out: no
                  // status, no delay, no stall, no limit on the count.
                  if (body.size() == 1) {
                    set_switch(path, std::nullopt);
                  } else {
                    DiagnosticsSwitch change;
                    change.status = body.value("status", 0);
                    if (body.contains("retry_after"))
                      change.retry_after = body["retry_after"].get<int>();
                    change.delay_ms = body.value("delay_ms", 0);
                    change.stall = body.value("stall", false);
                    change.count = body.value("count", -1);
                    set_switch(path, change);
                  }
                  return ordered_json{{"status", "SUCCESS"}};
                });
              });
}

}  // namespace orvanta::sandbox
