// Starting other programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::platform {

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts argv[0] (searched on PATH when it has no "/") as a separate process that outlives this
// one (own session, standard streams on /dev/null) and does not wait for it. Returns its pid.
// Throws ProcessError when it cannot be started.
int spawn_detached(const std::vector<std::string>& argv,
                   const std::optional<std::filesystem::path>& cwd = std::nullopt);

struct ProcessResult {
  int exit_code = -1;    // exit status, or 128 + signal number
  bool timed_out = false;
  std::string output;    // standard output
};

// Runs argv and waits for it, collecting standard output. A process still running after
// `timeout` is killed and reported with timed_out. Throws ProcessError when it cannot start.
ProcessResult run_and_wait(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The full path of an executable found on PATH, or nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace orvanta::platform
