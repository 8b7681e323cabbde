// SandboxProcess: the real orvanta-sandbox program, run for one end-to-end test.
//
// start() runs it with --ports-file in the test's folder plus the given arguments, its output to
// sandbox.log there, and waits until the ports file appears; the test fails (with the sandbox's
// output) when it does not come up. The destructor stops it with SIGTERM and expects a clean exit
// with status 0. Waiting on another process is real time, so every wait is bounded by
// kProcessWait.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/files.h"

namespace orvanta::e2e {

inline constexpr auto kProcessWait = std::chrono::seconds(20);

// Polls `done` every 20 ms until it holds (true) or kProcessWait has passed (false).
inline bool wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SandboxProcess {
 public:
  explicit SandboxProcess(std::filesystem::path dir) : dir_(std::move(dir)) {}
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  ~SandboxProcess() { stop(); }

  // Starts the sandbox; returns false (after a test failure) when it did not come up.
  bool start(std::vector<std::string> args) {
    const std::filesystem::path ports_file = dir_ / "ports.json";
    const std::filesystem::path output = dir_ / "sandbox.log";
    std::filesystem::remove(ports_file);
    args.insert(args.begin(),
                {ORVANTA_BIN_DIR "/sandbox/orvanta-sandbox", "--ports-file", ports_file.string()});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (std::freopen(output.c_str(), "w", stdout)) ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start the sandbox";
      return false;
    }
    bool exited = false;
    bool up = wait_for([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        return true;
      }
      return std::filesystem::exists(ports_file);
    });
    if (!up || exited) {
      ADD_FAILURE() << "the sandbox did not come up; its output:\n"
                    << (std::filesystem::exists(output) ? read_file(output) : std::string());
      return false;
    }
    ports_ = nlohmann::json::parse(read_file(ports_file));
    return true;
  }

  // The ports file: {"vendor": origin, "exchange": origin, "identity": origin,
  // "stream": "host:port", "app_key": key}.
  const nlohmann::json& ports() const { return ports_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; });
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    EXPECT_TRUE(ended) << "the sandbox did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sandbox status " << status;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  nlohmann::json ports_;
};

}  // namespace orvanta::e2e
