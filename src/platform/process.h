// Starting other programs: detached programs that outlive this one (the browser, the display
// broker), child programs this one talks to over extra pipes and ends itself (the web view's
// browser), short commands whose output the caller needs, and the PATH lookup they all use.
//
// A started program gets its standard input from /dev/null, its signal mask cleared and ignored
// signals restored to their defaults, and none of this process's file descriptors other than its
// standard streams. All functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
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

// A descriptor of this process handed to a child under another number (`child_fd`, above 2).
struct FdMapping {
  int parent_fd;
  int child_fd;
};

// A program started as this process's child in its own process group, with standard input from
// /dev/null, standard output and error appended to `output_file` (or /dev/null when empty), the
// `extra_fds` in place and no other descriptor of this process. The destructor kills the group
// and reaps the child when it still runs. Members are thread-safe.
class ChildProcess {
 public:
  // Throws ProcessError when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<FdMapping>& extra_fds,
               const std::filesystem::path& output_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The exit code (exit status, or 128 + signal number) once the program has ended, reaping it;
  // nullopt while it runs. Does not block.
  std::optional<int> exit_code();
  // Sends `signal` to the program's whole process group (nothing once it has been reaped).
  void signal_group(int signal);
  // Kills the program's whole process group (SIGKILL).
  void kill_group();
  // Lets a program that still runs live on after this object is gone: the destructor then
  // neither kills nor reaps it.
  void release();
  // Has end_children_at_exit() ask the program to end (SIGTERM to its group) if it still runs
  // when this process exits without running destructors. For programs that close cleanly on
  // SIGTERM and would otherwise outlive this one (a browser window).
  void end_at_exit();

 private:
  const int pid_;
  std::mutex mutex_;
  std::optional<int> exit_code_;  // guarded by mutex_
  bool released_ = false;         // guarded by mutex_
};

// For an exit that skips destructors (std::_Exit): sends SIGTERM to the group of every child
// marked with end_at_exit() whose object still exists and that has not been seen to end.
void end_children_at_exit();

// True when this process runs as the superuser (a browser then needs --no-sandbox).
bool running_as_root();

// True when process `pid` is a child this process started and has not reaped (a ChildProcess);
// false for any other process, and for one that is gone. Detached programs are not children.
bool is_child_of_this_process(int pid);

// The full path of an executable found on PATH, or nullopt. Only absolute PATH entries are
// searched; a name containing "/" is not looked up. An unset PATH finds nothing.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The same lookup in `search_path`, a colon-separated list of directories in PATH's form.
std::optional<std::filesystem::path> find_on_path(const std::string& name,
                                                  std::string_view search_path);

// True when `file` (after following symbolic links) is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace orvanta::platform
