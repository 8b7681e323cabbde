// TaskStarter: the scheduler's two operations that the task handlers use to run a task: start it
// on its profile, and hand its start command to the extension.
//
// Implemented by the Automation scheduler; both are called on the scheduler thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/automation_profiles.h"

namespace orvanta::automation {

class TaskStarter {
 public:
  virtual ~TaskStarter() = default;
  // Makes the task the current task of the profile serving source.bookmaker; throws when that
  // profile is missing or busy.
  virtual core::AutomationTask start_profile_task(const core::TaskSource& source,
                                                  const std::string& bet_runner = "",
                                                  const std::string& bet_identifier = "") = 0;
  // Queues automation_task_start for the extension: `task` ({"source", ["action"]}) with the
  // running task's id added. Throws when no running task has this source.
  virtual void send_task_start(const nlohmann::json& task) = 0;
};

}  // namespace orvanta::automation
