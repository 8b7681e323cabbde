// ChromiumProcess: a real headless Chromium with one unpacked extension loaded, run for one
// end-to-end test.
//
// start() runs the browser with a fresh user-data-dir, the flags this machine needs (no sandbox
// only when running as root; no background networking, sync or component updates, which would
// flood the closed network) and the given environment additions, which pass on to the
// native-messaging hosts it starts. Its output goes to a log file the test can show on failure.
// The browser and everything it starts (renderers, native-messaging hosts) run in their own
// process group, which the destructor ends: SIGTERM, then SIGKILL when it has not gone within
// kProcessWait. Not thread-safe: owned by the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_process.h"
#include "util/files.h"

extern char** environ;

namespace orvanta::e2e {

// The Chromium binary to run: ORVANTA_CHROME when set, else /usr/lib/chromium/chromium (called
// directly: the /usr/bin/chromium wrapper rewrites flags). nullopt when it is not installed.
inline std::optional<std::filesystem::path> chromium_binary() {
  const char* configured = std::getenv("ORVANTA_CHROME");
  std::filesystem::path binary =
      configured && *configured ? configured : "/usr/lib/chromium/chromium";
  if (::access(binary.c_str(), X_OK) != 0) return std::nullopt;
  return binary;
}

class ChromiumProcess {
 public:
  ChromiumProcess() = default;
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;
  ~ChromiumProcess() { stop(); }

  // Starts `binary` headless with `extension_dir` loaded into `user_data_dir`; `env` entries
  // ("NAME=value") are added to this process's environment, replacing variables of the same
  // name. Returns false (after a test failure) when it cannot be started.
  bool start(const std::filesystem::path& binary, const std::filesystem::path& user_data_dir,
             const std::filesystem::path& extension_dir, const std::vector<std::string>& env,
             std::filesystem::path log_file) {
    log_file_ = std::move(log_file);
    std::vector<std::string> args = {binary.string(),
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + user_data_dir.string(),
                                     "--load-extension=" + extension_dir.string(),
                                     "--enable-logging=stderr"};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    args.push_back("about:blank");

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string variable(*entry);
      std::string name = variable.substr(0, variable.find('='));
      bool replaced = false;
      for (const auto& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
      if (!replaced) variables.push_back(variable);
    }
    variables.insert(variables.end(), env.begin(), env.end());

    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (std::freopen(log_file_.c_str(), "w", stdout)) ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << binary;
      return false;
    }
    // Set from both sides so that the group exists whichever runs first.
    ::setpgid(pid_, pid_);
    group_ = pid_;
    return true;
  }

  // True while the browser's main process runs.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // The browser's output so far (for failure messages).
  std::string output() const {
    return std::filesystem::exists(log_file_) ? read_file(log_file_) : std::string();
  }

  void stop() {
    if (group_ <= 0) return;
    if (pid_ > 0) {
      ::kill(-group_, SIGTERM);
      int status = 0;
      bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; });
      if (!ended) {
        ::kill(-group_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    // Whatever of the browser's group outlived it.
    ::kill(-group_, SIGKILL);
    group_ = -1;
  }

 private:
  std::filesystem::path log_file_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

}  // namespace orvanta::e2e
