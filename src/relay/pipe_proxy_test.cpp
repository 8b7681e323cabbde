// Process-level tests of the built pipe_proxy: Chrome's side is a pair of pipes, the main program
// is absent or a scripted server on the real socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/frame.h"
#include "relay/native_socket.h"
#include "relay/seqpacket.h"
#include "util/files.h"

extern char** environ;

namespace orvanta::relay {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string le32(uint32_t n) { return std::string(encode_length(n).data(), 4); }
std::string frame(std::string_view body) {
  return le32(static_cast<uint32_t>(body.size())) + std::string(body);
}

const std::string kGetToken = R"({"method":"get_token"})";
const std::string kNotRunning = frame(R"({"success":false,"error":"main_app_not_running"})");
// 200 KB of JSON nested 100,000 levels deep.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// The frame as the main program writes it to the socket: the length, then the body in pieces
// no longer than a socket message.
std::vector<std::string> socket_messages(std::string_view body) {
  std::vector<std::string> messages = {le32(static_cast<uint32_t>(body.size()))};
  for (size_t at = 0; at < body.size(); at += kMaxSeqpacketMessage) {
    messages.emplace_back(body.substr(at, kMaxSeqpacketMessage));
  }
  return messages;
}

struct ProxyRun {
  std::string output;  // everything written to standard output
  int exit_code = -1;
  std::vector<std::string> log_lines;
};

// One connection of the scripted main program: the raw messages it answers with (none: it
// closes without a reply).
using Reply = std::vector<std::string>;

// A stand-in for the main program's socket server, serving one scripted reply per connection.
class FakeMain {
 public:
  FakeMain(const fs::path& path, std::vector<Reply> replies)
      : listener_(path), thread_([this, replies = std::move(replies)] { serve(replies); }) {}
  ~FakeMain() { finish(); }

  // Ends the server; returns the raw messages of each connection in order.
  std::vector<std::vector<std::string>> finish() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::vector<Reply>& replies) {
    try {
      for (const Reply& reply : replies) {
        SeqpacketConnection connection = listener_.accept(StopWatch{&stop_});
        connection.set_stop_watch(StopWatch{&stop_});
        // Each read with a large buffer returns exactly one message.
        std::vector<std::string> messages;
        std::string buffer(1 << 16, '\0');
        messages.emplace_back(buffer.data(), connection.read_some(buffer.data(), buffer.size()));
        messages.emplace_back(buffer.data(), connection.read_some(buffer.data(), buffer.size()));
        received_.push_back(messages);
        for (const std::string& message : reply) {
          connection.send_message(message.data(), message.size());
        }
      }
    } catch (const SeqpacketStopped&) {
    }
  }

  SeqpacketListener listener_;
  StopEvent stop_;
  std::vector<std::vector<std::string>> received_;
  std::thread thread_;
};

class PipeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "orvanta_pipe_proxy_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "run" / "orvanta");
    fs::create_directories(dir_ / "cwd");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path socket_path() const { return native_socket_path(dir_ / "run" / "orvanta"); }

  // Runs pipe_proxy in its own directory with `input` on standard input (then closed).
  ProxyRun run_proxy(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string cwd = (dir_ / "cwd").string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = PIPE_PROXY_PATH;
    char* argv[] = {program.data(), nullptr};

    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    // The input is small, so writing it all before reading cannot fill a pipe both ways.
    std::thread writer([&] {
      size_t at = 0;
      while (at < input.size()) {
        ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(in[1]);
    });
    ProxyRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    fs::path log = dir_ / "cwd" / "proxy.log";
    if (fs::exists(log)) {
      std::istringstream lines(read_file(log));
      for (std::string line; std::getline(lines, line);) run.log_lines.push_back(line);
      fs::remove(log);
    }
    return run;
  }

  // The log records as "LEVEL message", after checking each time stamp; detail lines (those
  // without a time stamp) are left out.
  static std::vector<std::string> records(const ProxyRun& run) {
    std::vector<std::string> out;
    for (const std::string& line : run.log_lines) {
      // "YYYY-MM-DD HH:MM:SS,mmm "
      const std::string shape = "dddd-dd-dd dd:dd:dd,ddd ";
      bool stamped = line.size() > shape.size();
      for (size_t i = 0; stamped && i < shape.size(); ++i) {
        stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
      }
      if (stamped) out.push_back(line.substr(shape.size()));
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(PipeProxyTest, AnswersEveryMessageWhenTheMainProgramIsAbsent) {
  ProxyRun run = run_proxy(frame(kGetToken) + frame(R"({"method":"other"})"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, kNotRunning + kNotRunning);
  EXPECT_EQ(kNotRunning.size(), 52u);  // 4 length bytes and the 48-byte body
  // Only debug lines were made, and they stay out of the log at its INFO threshold.
  EXPECT_THAT(run.log_lines, IsEmpty());
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "proxy_stderr.log"));
}

struct BrokenInput {
  const char* name;
  std::string input;
  std::string output;
  std::vector<std::string> records;
};

TEST_F(PipeProxyTest, SkipsBrokenFramesAndStopsAtBrokenLengths) {
  const std::vector<BrokenInput> cases = {
      {"zero-length frame, then a message",
       le32(0) + frame(kGetToken),
       kNotRunning,
       {"ERROR Failed decoding Chrome message"}},
      {"not UTF-8, then a message",
       frame("\"\xff\"") + frame(kGetToken),
       kNotRunning,
       {"ERROR Failed decoding Chrome message"}},
      {"nested 100,000 levels, then a message",
       frame(kDeep) + frame(kGetToken),
       kNotRunning,
       {"ERROR Failed decoding Chrome message"}},
      {"input ends in a body",
       le32(30) + "{\"method\":",
       "",
       {"WARNING Native message cut short (10 of 30 bytes)"}},
      {"input ends after a whole message in a longer body",
       le32(1000) + kGetToken,
       "",
       {"WARNING Native message cut short (22 of 1000 bytes)"}},
      {"two length bytes",
       frame(kGetToken) + std::string("\x05\x00", 2),
       kNotRunning,
       {"WARNING Invalid native message length (2 bytes)"}},
      {"length above 64 MiB",
       le32(kMaxFrameLength + 1) + frame(kGetToken),
       "",
       {"WARNING Native message too long (67108865 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRun run = run_proxy(c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, c.output);
    // Errors carry a detail line after the record.
    EXPECT_EQ(records(run), c.records);
  }
}

struct ForwardCase {
  const char* name;
  Reply reply;  // raw messages from the main program
};

TEST_F(PipeProxyTest, ForwardsBothWaysByteForByte) {
  const std::string request = "{ \"method\" : \"get_token\", \"note\": \"\\u00e9\xc3\xa9\" }";
  const std::string reply =
      "{\"token\": \"tok\\u00e9n\", \"method\":\"get_token\" ,\"x\":\"\xc3\xa9\"}";
  const std::vector<ForwardCase> cases = {
      {"length and body as two messages", {le32(reply.size()), reply}},
      {"one merged message", {frame(reply)}},
      {"body split over messages", {le32(reply.size()), reply.substr(0, 5), reply.substr(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMain main(socket_path(), {c.reply});
    ProxyRun run = run_proxy(frame(request));
    auto received = main.finish();
    // The request reached the socket as two messages, unchanged.
    EXPECT_THAT(received, ElementsAre(ElementsAre(le32(request.size()), request)));
    EXPECT_EQ(run.output, frame(reply));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.log_lines, IsEmpty());
  }
}

TEST_F(PipeProxyTest, AMessageWithoutAGoodReplyGetsNoAnswerAndTheNextOneGoesOn) {
  const std::string good = R"({"method":"get_token","token":"abc"})";
  FakeMain main(socket_path(), {
                                   {},                                  // closes at once
                                   {frame(R"({"token":"SECRET-TOK)")},  // not JSON
                                   {le32(2)},                           // body never comes
                                   socket_messages(kDeep),              // nested too deep
                                   {frame(good)},
                               });
  ProxyRun run = run_proxy(frame(kGetToken) + frame(kGetToken) + frame(kGetToken) +
                           frame(kGetToken) + frame(kGetToken));
  auto received = main.finish();
  EXPECT_EQ(received.size(), 5u);  // one connection per message
  EXPECT_EQ(run.output, frame(good));
  EXPECT_THAT(
      records(run),
      ElementsAre("WARNING No response from main app", "ERROR Failed decoding main response",
                  "WARNING No response from main app", "ERROR Failed decoding main response"));
  EXPECT_THAT(
      run.log_lines,
      Contains(HasSubstr("Message nests deeper than 256 levels (at byte 257 of 200000)")).Times(1));
  for (const auto& line : run.log_lines) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace orvanta::relay
