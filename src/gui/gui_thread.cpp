#include "gui/gui_thread.h"

#include <utility>

#include "core/logging.h"
#include "platform/thread_name.h"

namespace orvanta::gui {
namespace {

std::string method_of(const core::QueueItem& item) {
  if (!item.is_object()) return "";
  auto it = item.find("method");
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& field(const core::QueueItem& item, const char* key) {
  static const Json null;
  auto it = item.find(key);
  return it == item.end() ? null : *it;
}

}  // namespace

GuiThread::GuiThread(core::SharedState& state, WebviewGUIApi& api, PageWindow& window,
                     GuiLoaded& loaded, GuiThreadOptions options)
    : state_(state),
      api_(api),
      window_(window),
      loaded_(loaded),
      options_(std::move(options)),
      log_(core::logger("gui")) {}

void GuiThread::run(const core::StopPredicate& stop) {
  platform::set_current_thread_name("GuiThread");
  while (!stop()) turn(options_.turn_wait);
}

core::WorkerSpec GuiThread::worker_spec() {
  return core::WorkerSpec{"gui", [this](core::StopPredicate stop) { run(stop); }};
}

size_t GuiThread::turn(std::chrono::milliseconds wait) {
  auto& queue = state_.queues.gui_queue;
  if (auto first = wait.count() ? queue.get(wait) : queue.try_get()) {
    backlog_.push_back(std::move(*first));
  }
  for (auto& item : queue.drain()) backlog_.push_back(std::move(item));

  size_t handled = 0;
  for (auto it = backlog_.begin(); it != backlog_.end();) {
    bool may = method_of(*it) == "start_main" || loaded_.page_ready.load();
    if (!may) {
      ++it;
      continue;
    }
    core::QueueItem item = std::move(*it);
    it = backlog_.erase(it);
    ++handled;
    try {
      handle(item);
    } catch (const std::exception& e) {
      log_->error("GUI request {} failed: {}", method_of(item), e.what());
    }
  }
  return handled;
}

void GuiThread::handle(const core::QueueItem& item) {
  const std::string method = method_of(item);
  if (method == "start_main") {
    // The new page calls GUILoaded itself once it is ready.
    loaded_.page_ready.store(false);
    loaded_.loading.store(false);
    window_.load(options_.main_page);
  } else if (method == "update_action") {
    api_.updateActionText(field(item, "pause_source"));
  } else if (method == "update_bet_tracker") {
    // The page refreshes its tracker views by itself.
  } else if (method == "create_bet_item") {
    api_.create_bet_item(field(item, "entry"));
  } else if (method == "gui_bet_update") {
    api_.gui_bet_update(field(item, "entry"));
  } else if (method == "race_off") {
    const Json& race = field(item, "race_name");
    api_.removeBetsRace(race.is_string() ? race.get<std::string>() : race.dump());
  } else if (method == "stop_app") {
    static const std::pair<const char*, const char*> kWarnings[] = {
        {"recent_lay_failures", "lay_error"},
        {"recent_back_failures", "sportsbook_error"},
        {"login_error", "login_error"},
        {"recent_response_failures", "recent_response_failures"}};
    for (const auto& [key, type] : kWarnings) {
      if (item.contains(key)) {
        api_.displayWarning(type, item.at(key));
        break;
      }
    }
    api_.stop_outside_queue.put(true);
  } else if (method == "start_tutorial") {
    api_.startTutorial();
  } else if (method == "new_bet_holds") {
    api_.showNewBetHolds();
  } else if (method == "exchange_funds_warning") {
    api_.exchangeFundsWarning();
  } else if (method == "incorrect_extension_version") {
    api_.displayWarning("incorrect_extension_version", Json::array());
    api_.stop_outside_queue.put(true);
  } else if (method == "start_virtual_display") {
    api_.startVirtualDisplayMessage();
  } else if (method == "profile_setup_error") {
    const Json& error = field(item, "error");
    api_.profile_setup_error(error.is_string() ? error.get<std::string>() : error.dump());
  } else if (method == "closing_wait") {
    const Json& message = field(item, "message");
    std::string lines;
    for (const auto& bet : field(item, "bets")) {
      if (!bet.is_string()) continue;
      if (!lines.empty()) lines += "\n";
      lines += bet.get<std::string>();
    }
    api_.showClosingWait(message.is_string() ? message.get<std::string>() : "", lines);
  } else if (method == "unhedged_bets") {
    api_.displayWarning("unhedged_bet", field(item, "bets"));
  } else if (method == "display_messages") {
    const Json& messages = field(item, "messages");
    if (messages.is_array()) {
      for (const auto& message : messages) api_.queueMessage(message);
    }
  }
}

}  // namespace orvanta::gui
