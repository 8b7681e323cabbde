// TaskRecorder: where the scheduler records the outcome of every automation task that ends.
//
// The task history (a durable outbox of outcomes uploaded to the vendor) implements it; until one
// is connected the scheduler records nothing. `finished` is called once per ended task, on the
// scheduler's thread or on the thread that stops the automation; an implementation may throw, and
// the scheduler logs the failure and carries on ending the task.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/automation_profiles.h"

namespace orvanta::automation {

class TaskRecorder {
 public:
  virtual ~TaskRecorder() = default;
  virtual void finished(const core::AutomationTask& task, const nlohmann::json& status,
                        const std::string& reason) = 0;
};

}  // namespace orvanta::automation
