/*
 * The tests play the browser on one end of a Unix socket pair, with the DevToolsPipe on the other.
 * Since send() blocks, they run it on another thread, read the message it sent, and use the id
 * found there to build the answer. Events and the closed notice come from the reader thread, so
 * they pass through blocking queues to the test's thread. Timeouts follow a fake clock that a test
 * moves by hand.
 */
#include "gui/webview/devtools_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "util/blocking_queue.h"

namespace orvanta::gui {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The browser's side of the connection: one end of a socket pair, read and written by the test.
class FakeBrowser {
 public:
  explicit FakeBrowser(int fd) : fd_(fd) {}
  ~FakeBrowser() { close(); }

  // The next NUL-terminated message the program sent, parsed; null at end of input.
  Json read_message() {
    while (true) {
      // One read may bring several messages or part of one; whatever follows the NUL stays in
      // buffer_ for the next call.
      auto nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        Json message = Json::parse(buffer_.substr(0, nul));
        buffer_.erase(0, nul + 1);
        return message;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void write_raw(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The NUL is added as a one-character string, because a "\0" literal would be taken as an empty
  // C string and add nothing.
  void write_message(const Json& message) { write_raw(message.dump() + std::string(1, '\0')); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close the same number again after
    // a test has done so.
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Event {
  std::string method;
  Json params;
  std::string session;
};

class DevToolsPipeTest : public testing::Test {
 protected:
  DevToolsPipeTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    browser_ = std::make_unique<FakeBrowser>(fds[1]);
    // A socket carries both directions, so the same descriptor serves for reading and writing.
    pipe_ = std::make_unique<DevToolsPipe>(
        std::make_unique<platform::FdStream>(fds[0], fds[0]),
        [this](const std::string& method, const Json& params, const std::string& session) {
          events_.put(Event{method, params, session});
        },
        [this] { closed_.put(true); }, clock_);
  }

  // Runs send() on another thread.
  std::future<Json> send_async(std::string method, Json params = Json::object(),
                               std::string session = "",
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // The arguments are copied because the thread outlives this call. A deferred launch would send
    // nothing until get(), and the test would block in read_message().
    return std::async(std::launch::async,
                      [=, this] { return pipe_->send(method, params, session, timeout); });
  }

  FakeClock clock_;
  std::unique_ptr<FakeBrowser> browser_;
  BlockingQueue<Event> events_;
  BlockingQueue<bool> closed_;
  // Declared last and so destroyed first: its destructor joins the reader thread, whose handlers
  // use the queues above.
  std::unique_ptr<DevToolsPipe> pipe_;
};

TEST_F(DevToolsPipeTest, AnswersReachTheirCallersByIdWhateverTheOrder) {
  auto first = send_async("Runtime.evaluate", {{"expression", "1"}}, "S1");
  // Reading this message before the second call starts settles which id belongs to which caller.
  Json first_sent = browser_->read_message();
  auto second = send_async("Target.getTargets");
  Json second_sent = browser_->read_message();

  EXPECT_EQ(first_sent["method"], "Runtime.evaluate");
  EXPECT_EQ(first_sent["params"], Json({{"expression", "1"}}));
  EXPECT_EQ(first_sent["sessionId"], "S1");
  EXPECT_FALSE(second_sent.contains("sessionId"));
  EXPECT_NE(first_sent["id"], second_sent["id"]);

  // The second is answered first, and both answers arrive split across writes in one stream.
  std::string answers =
      Json({{"id", second_sent["id"]}, {"result", {{"n", 2}}}}).dump() + std::string(1, '\0') +
      Json({{"id", first_sent["id"]}, {"result", {{"n", 1}}}}).dump() + std::string(1, '\0');
  // The second command has id 2, so these seven bytes are {"id":2 with no NUL. The reader must
  // keep them until the rest arrives with both terminators.
  browser_->write_raw(answers.substr(0, 7));
  browser_->write_raw(answers.substr(7));
  EXPECT_EQ(second.get(), Json({{"n", 2}}));
  EXPECT_EQ(first.get(), Json({{"n", 1}}));
}

TEST_F(DevToolsPipeTest, ErrorAnswerThrowsWithTheBrowsersMessage) {
  auto call = send_async("Page.navigate", {{"url", "x"}});
  Json sent = browser_->read_message();
  browser_->write_message(
      {{"id", sent["id"]}, {"error", {{"code", -32000}, {"message", "Cannot navigate"}}}});
  try {
    call.get();
    FAIL() << "no error";
  } catch (const DevToolsError& e) {
    // The text is the method, a colon and the browser's message; the error code is not part of it.
    EXPECT_EQ(std::string(e.what()), "Page.navigate: Cannot navigate");
  }
}

TEST_F(DevToolsPipeTest, EventsArriveWithTheirSessionAndBadMessagesAreDropped) {
  // 65 brackets, one more than the limit of 64. The 200 brackets below would also exceed it if
  // those in strings counted.
  std::string deep(DevToolsPipe::kMaxNesting + 1, '[');
  deep += std::string(DevToolsPipe::kMaxNesting + 1, ']');
  // Brackets inside strings are not nesting.
  std::string brackets_in_text(200, '[');
  for (const std::string& bad : {std::string("not json"), deep, std::string("[1,2]")}) {
    browser_->write_raw(bad + std::string(1, '\0'));
  }
  browser_->write_message({{"method", "Runtime.bindingCalled"},
                           {"params", {{"payload", brackets_in_text}}},
                           {"sessionId", "S1"}});
  browser_->write_message({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T"}}}});

  // The events were written after the bad messages, so their arrival shows that the reader went on
  // past each of those.
  auto event = events_.get(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "Runtime.bindingCalled");
  EXPECT_EQ(event->params["payload"], brackets_in_text);
  EXPECT_EQ(event->session, "S1");
  event = events_.get(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "Target.targetDestroyed");
  EXPECT_EQ(event->session, "");
  EXPECT_TRUE(pipe_->is_open());
}

TEST_F(DevToolsPipeTest, BrowserGoingAwayFailsWaitingAndLaterCommands) {
  auto waiting = send_async("Runtime.evaluate");
  // Once the message has been read, the command is registered and written, so closing meets a
  // waiting command and not a failing write.
  ASSERT_FALSE(browser_->read_message().is_null());
  browser_->close();

  EXPECT_THROW(waiting.get(), DevToolsError);
  // The handler runs after open_ is cleared, so waiting for it here makes the next check
  // independent of thread timing.
  EXPECT_TRUE(closed_.get(5s));
  EXPECT_FALSE(pipe_->is_open());
  EXPECT_THROW(pipe_->send("Browser.getVersion"), DevToolsError);
  EXPECT_THROW(pipe_->post("Browser.close"), DevToolsError);
  EXPECT_FALSE(closed_.get(50ms)) << "the closed handler runs once";
}

TEST_F(DevToolsPipeTest, ClosingFromThisSideEndsTheBrowsersInputAndWaitingCommands) {
  auto waiting = send_async("Runtime.evaluate");
  ASSERT_FALSE(browser_->read_message().is_null());
  pipe_->close();
  pipe_->close();
  EXPECT_THROW(waiting.get(), DevToolsError);
  // Null here means end of input: the program's shutdown has reached the browser's end.
  EXPECT_TRUE(browser_->read_message().is_null());
  EXPECT_TRUE(closed_.get(5s));
}

TEST_F(DevToolsPipeTest, TimeOutIsMeasuredOnTheClockAndALateAnswerIsIgnored) {
  auto waiting = send_async("Browser.close", Json::object(), "", 5000ms);
  // send() takes its deadline before it writes, so after this read the clock can be moved without
  // shifting the deadline.
  Json sent = browser_->read_message();
  // 100 ms of real time covers several 20 ms slices, yet the fake clock has not moved and the call
  // must still wait.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // This lands exactly on the deadline, which counts as expired because the comparison is >=.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_THROW(waiting.get(), DevToolsError);

  browser_->write_message({{"id", sent["id"]}, {"result", Json::object()}});
  // The stream keeps its order, so the late answer is handled before this command's; a correct
  // result shows that it disturbed nothing.
  auto next = send_async("Browser.getVersion");
  Json next_sent = browser_->read_message();
  browser_->write_message({{"id", next_sent["id"]}, {"result", {{"product", "x"}}}});
  EXPECT_EQ(next.get(), Json({{"product", "x"}}));
}

}  // namespace
}  // namespace orvanta::gui
