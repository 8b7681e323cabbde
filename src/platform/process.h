// Starting other programs: detached programs that outlive this one (the browser, the display
// broker), short commands whose output the caller needs, and the PATH lookup both use.
//
// A started program gets its standard input from /dev/null, its signal mask cleared and ignored
// signals restored to their defaults, and none of this process's file descriptors other than its
// standard streams. All functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::platform {

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts argv[0] (searched on PATH when it has no "/") as a separate process that outlives this
// one (own session, standard streams on /dev/null) and does not wait for it. Returns its pid; the
// process is not a child of this one, so it never needs to be reaped. Throws ProcessError when it
// cannot be started, including when the program cannot be executed or `cwd` cannot be entered.
int spawn_detached(const std::vector<std::string>& argv,
                   const std::optional<std::filesystem::path>& cwd = std::nullopt);

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  std::string output;  // standard output
};

// A timeout for run_and_wait that never expires (a dialog that waits for the user).
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// Runs argv (searched on PATH when argv[0] has no "/") and waits for it, collecting standard
// output; standard error is shared with this process. The program runs in its own process
// group: when it is still running after `timeout`, the whole group is killed and the result has
// timed_out set. Throws ProcessError when it cannot start.
ProcessResult run_and_wait(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The full path of an executable found on PATH, or nullopt. Only absolute PATH entries are
// searched; a name containing "/" is not looked up. An unset PATH finds nothing.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The same lookup in `search_path`, a colon-separated list of directories in PATH's form.
std::optional<std::filesystem::path> find_on_path(const std::string& name,
                                                  std::string_view search_path);

// True when `file` (after following symbolic links) is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace orvanta::platform
