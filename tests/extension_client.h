// What the extension does to reach the running program in end-to-end tests: sign the sandbox's
// demo account in on the identity service, take the message token through the built pipe_proxy,
// and post its messages to the loopback server.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "relay/frame.h"

extern char** environ;

namespace orvanta::e2e {

// The session id ("ssoid") of the demo account signed in on the identity service; "" on failure.
inline std::string sign_in(const std::string& identity, const std::string& app_key) {
  httplib::Client client(identity);
  auto login = client.Post("/view/login", httplib::Params{{"username", "sandbox"},
                                                          {"password", "secret"},
                                                          {"product", app_key},
                                                          {"url", "http://example.test"}});
  if (!login) return {};
  const std::string cookie = login->get_header_value("Set-Cookie");
  if (cookie.rfind("ssoid=", 0) != 0) return {};
  return cookie.substr(6, cookie.find(';') - 6);
}

// Asks the program for the message token through pipe_proxy, as the extension does.
inline std::string token_through_pipe_proxy(const std::filesystem::path& runtime_parent) {
  const std::string body = R"({"method":"get_token"})";
  auto length = relay::encode_length(static_cast<uint32_t>(body.size()));
  const std::string input = std::string(length.data(), length.size()) + body;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string cwd = runtime_parent.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_RUNTIME_DIR=" + (runtime_parent / "run").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ORVANTA_BIN_DIR "/src/relay/pipe_proxy";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return {};
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output.size() < 4) return {};
  nlohmann::json reply = nlohmann::json::parse(output.substr(4), nullptr, false);
  return reply.is_object() ? reply.value("token", "") : "";
}

// The extension's side of the loopback channel: posts a message as the extension does (its
// instance, its version, the token in the Message-token header) and returns the reply's
// `message`, or the whole reply when it has none; null when the request failed.
class LoopbackExtension {
 public:
  LoopbackExtension(int port, std::string token) : client_("127.0.0.1", port), token_(token) {}

  nlohmann::json post(nlohmann::json message) {
    message["instance"] = "e2e-extension";
    message["version"] = "1.2.9";
    auto res =
        client_.Post("/", {{"Message-token", token_}}, httplib::Params{{"json", message.dump()}});
    if (!res || res->status != 200) return nullptr;
    nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    return body.is_object() && body.contains("message") ? body["message"] : body;
  }

  // The next command handed out by `check`, or null.
  nlohmann::json check() { return post({{"method", "check"}}); }

 private:
  httplib::Client client_;
  std::string token_;
};

}  // namespace orvanta::e2e
