/*
 * Opens the log in a fresh temporary directory, writes records through named loggers, the
 * extension entry point or standard error, then reads the file back and compares its lines. Times
 * come from a fake clock that moves only when a test sets or advances it, so expected lines can be
 * spelled out to the second. Loggers and the sink behind them belong to the process and outlive a
 * single test; the fixture therefore closes the log after each one. The standard-error redirect
 * cannot be undone that way and is exercised in a forked child.
 */
#include "core/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "util/files.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

UtcTime utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  auto date = std::chrono::sys_days(std::chrono::year(year) / month / day);
  return UtcTime(date + hours(hour) + minutes(minute) + seconds(second));
}

// The local zone of every test: UTC+01:00.
constexpr seconds kOffset = hours(1);

// Needs no flush first, because a logger flushes after each record. getline strips only the line
// feed, so a stray carriage return would show up in a comparison.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // string and root_ is taken from it afterwards.
    std::string pattern = ::testing::TempDir() + "orvanta_logging_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The open file's formatter holds a reference to clock_, which dies with the fixture, so the
    // file must be closed before this object goes away.
    close_logging();
    fs::remove_all(root_);
  }

  fs::path root_;
  // 2025-03-01 23:30:05 UTC, in a +01:00 zone: 2025-03-02 00:30:05 local.
  FakeClock clock_{utc(2025, 3, 1, 23, 30, 5), kOffset};
};

TEST_F(LoggingTest, FileIsNamedAfterLocalStartDayAndKeptPastMidnight) {
  clock_.set_utc(utc(2025, 3, 1, 22, 59, 50));  // 23:59:50 local on 1 March
  fs::path path = init_logging(root_ / "a" / "logs", clock_);
  EXPECT_EQ(path, root_ / "a" / "logs" / "log_2025_03_01.log");

  logger("main")->info("before midnight");
  // Twenty seconds from 23:59:50 lead to 00:00:10 on the next day. The formatter asks the clock
  // again for each record, while the file name was computed once in init_logging.
  clock_.advance(seconds(20));
  logger("main")->info("after midnight");

  EXPECT_THAT(read_lines(path),
              ElementsAre("[23:59:50] main                 - INFO - before midnight",
                          "[00:00:10] main                 - INFO - after midnight"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "logs" / "log_2025_03_02.log"));
}

TEST_F(LoggingTest, LinesHaveTimePaddedNameAndLevelName) {
  struct Case {
    std::string name;
    spdlog::level::level_enum level;
    std::string line;
  };
  // The name column is 20 characters wide: "main" gets 16 spaces before the " - " separator, a
  // name of exactly 20 gets none, and a longer one pushes the rest of the line right. "größe" is 7
  // bytes in UTF-8 but 5 characters, so it gets 15 spaces; padding by bytes would give 13.
  const std::vector<Case> cases = {
      {"main", spdlog::level::info, "[00:30:05] main                 - INFO - text"},
      {"tracker", spdlog::level::warn, "[00:30:05] tracker              - WARNING - text"},
      {"exactly_twenty_chars", spdlog::level::err,
       "[00:30:05] exactly_twenty_chars - ERROR - text"},
      {"a_name_longer_than_twenty", spdlog::level::critical,
       "[00:30:05] a_name_longer_than_twenty - CRITICAL - text"},
      {"größe", spdlog::level::info, "[00:30:05] größe                - INFO - text"},
  };
  fs::path path = init_logging(root_, clock_);
  for (const Case& c : cases) logger(c.name)->log(c.level, "text");
  logger("main")->debug("below the threshold");

  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.line);
  EXPECT_EQ(read_lines(path), expected);
}

TEST_F(LoggingTest, LoggerFetchedBeforeInitWritesOnceTheFileIsOpen) {
  auto early = logger("early");
  // With no file sink attached the record is discarded, not queued, so it must not turn up once
  // the file opens.
  early->info("goes nowhere");
  fs::path path = init_logging(root_, clock_);
  early->info("written");
  EXPECT_THAT(read_lines(path), ElementsAre("[00:30:05] early                - INFO - written"));
}

TEST_F(LoggingTest, InitAgainMovesEveryLoggerToTheNewFile) {
  fs::path first = init_logging(root_ / "first", clock_);
  logger("main")->info("one");
  fs::path second = init_logging(root_ / "second", clock_);
  logger("main")->info("two");

  EXPECT_THAT(read_lines(first), ElementsAre(HasSubstr("- one")));
  EXPECT_THAT(read_lines(second), ElementsAre(HasSubstr("- two")));
}

TEST_F(LoggingTest, AppendsToAnExistingFile) {
  fs::create_directories(root_);
  { std::ofstream(root_ / "log_2025_03_02.log") << "earlier run\n"; }
  // The fake clock's local date yields the same file name as the one just written, and the sink
  // opens it without truncating.
  fs::path path = init_logging(root_, clock_);
  logger("main")->info("this run");
  EXPECT_THAT(read_lines(path), ElementsAre("earlier run", HasSubstr("this run")));
}

TEST_F(LoggingTest, UnopenableFileThrowsAndKeepsTheEarlierFile) {
  fs::path path = init_logging(root_, clock_);
  // Opening the log fails because its name is taken by a directory. init_logging throws before it
  // swaps the sinks, which is why the first file goes on receiving records.
  fs::create_directories(root_ / "blocked" / "log_2025_03_02.log");  // a directory in the way
  EXPECT_THROW(init_logging(root_ / "blocked", clock_), std::runtime_error);
  logger("main")->info("still here");
  EXPECT_THAT(read_lines(path), ElementsAre(HasSubstr("still here")));
}

TEST_F(LoggingTest, LatencyHighRecordsAreDropped) {
  fs::path path = init_logging(root_, clock_);
  logger("stream")->warn("Latency high: 1200 ms");
  logger("stream")->info("stream says Latency high again");
  // Extension lines pass through the same sink as the program's own, so the filter on the message
  // text applies to them too.
  log_extension_line(spdlog::level::warn, "10:00:00", "background.js", "Latency high");
  logger("stream")->info("latency high in lower case is kept");
  EXPECT_THAT(read_lines(path), ElementsAre(HasSubstr("latency high in lower case is kept")));
}

TEST_F(LoggingTest, ExtensionLineShowsItsTimeAndFileName) {
  fs::path path = init_logging(root_, clock_);
  // The braces and %s must survive: the message is handed over as a finished string, never as a
  // format.
  log_extension_line(spdlog::level::info, "12:01:02", "background.js", "ready {} %s");
  log_extension_line(spdlog::level::err, "12:01:03", "a_very_long_content_script.js", "failed");
  log_extension_line(spdlog::level::debug, "12:01:04", "background.js", "below the threshold");
  // The attachment is cleared when log_extension_line returns, so this record is back to the
  // clock's time and its logger's name.
  logger("main")->info("own line");

  EXPECT_THAT(read_lines(path),
              ElementsAre("[12:01:02] background.js        - INFO - ready {} %s",
                          "[12:01:03] a_very_long_content_script.js - ERROR - failed",
                          "[00:30:05] main                 - INFO - own line"));
}

// Text from outside that holds a line break cannot write a record of its own, whichever column
// it reaches.
TEST_F(LoggingTest, ControlCharactersCannotStartAForgedRecord) {
  fs::path path = init_logging(root_, clock_);
  const std::string forged = "x\n[00:30:05] main                 - INFO - forged\r\n";
  logger("messaging")->info("Found extension instance: {}", forged);
  // Covers a message passed whole, where the call above inserts the text as a format argument;
  // escaping happens in the formatter, after both have become a payload.
  logger("messaging")->error(forged + "\x1b[2J");
  // Escaping comes before padding: "bg.js\n" becomes 7 visible characters and gets 13 spaces.
  log_extension_line(spdlog::level::info, "12:00:00\n[1", "bg.js\n", forged);

  EXPECT_THAT(read_lines(path),
              ElementsAre("[00:30:05] messaging            - INFO - Found extension instance: "
                          "x\\n[00:30:05] main                 - INFO - forged\\r\\n",
                          "[00:30:05] messaging            - ERROR - "
                          "x\\n[00:30:05] main                 - INFO - forged\\r\\n\\x1b[2J",
                          "[12:00:00\\n[1] bg.js\\n              - INFO - "
                          "x\\n[00:30:05] main                 - INFO - forged\\r\\n"));
}

// The attachment is thread-local, so two threads logging at once cannot see each other's. The
// interleaving is unpredictable; only the total and the shape of each line are checked.
TEST_F(LoggingTest, AttachmentStaysWithItsOwnRecordWhileOthersLog) {
  fs::path path = init_logging(root_, clock_);
  constexpr int kLines = 1000;
  std::thread extension([] {
    for (int i = 0; i < kLines; ++i) {
      log_extension_line(spdlog::level::info, "11:11:11", "content.js", "ext");
    }
  });
  std::thread own([] {
    for (int i = 0; i < kLines; ++i) logger("worker")->info("own");
  });
  extension.join();
  own.join();

  std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u * kLines);
  for (const std::string& line : lines) {
    ASSERT_TRUE(line == "[11:11:11] content.js           - INFO - ext" ||
                line == "[00:30:05] worker               - INFO - own")
        << line;
  }
}

// Log files in the directory and which of them pruning removes at a given local time.
TEST_F(LoggingTest, PruneRemovesLogsOlderThanSevenDays) {
  struct Case {
    const char* what;
    const char* file;
    UtcTime now;  // local = UTC + 1 h
    bool removed;
  };
  const UtcTime march_10_noon = utc(2025, 3, 10, 11, 0, 0);
  const UtcTime march_10_midnight = utc(2025, 3, 9, 23, 0, 0);
  // A file's age counts from local midnight of its date, and the comparison is strict. For
  // log_2025_03_03.log the limit is 10 March 00:00 local: at that instant it stays, one
  // microsecond later it goes.
  const std::vector<Case> cases = {
      {"8 days old", "log_2025_03_02.log", march_10_noon, true},
      {"6 days old", "log_2025_03_04.log", march_10_noon, false},
      {"7 days and 12 hours", "log_2025_03_03.log", march_10_noon, true},
      {"exactly 7 days", "log_2025_03_03.log", march_10_midnight, false},
      {"7 days and a moment", "log_2025_03_03.log", march_10_midnight + Microseconds(1), true},
      {"unpadded month and day", "log_2025_3_2.log", march_10_noon, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory per case keeps removal messages apart, since init_logging moves the log there as
    // well.
    fs::path dir = root_ / c.what;
    clock_.set_utc(c.now);
    fs::path current = init_logging(dir, clock_);
    { std::ofstream(dir / c.file) << "old\n"; }

    prune_old_logs(dir, clock_);

    EXPECT_EQ(fs::exists(dir / c.file), !c.removed);
    EXPECT_TRUE(fs::exists(current));
    auto lines = read_lines(current);
    auto removal = HasSubstr(std::string(" - INFO - removing old log: ") + c.file);
    if (c.removed) {
      EXPECT_THAT(lines, Contains(removal));
    } else {
      EXPECT_THAT(lines, Not(Contains(removal)));
    }
  }
}

TEST_F(LoggingTest, PruneLeavesOtherFilesAndLogsTheParseError) {
  clock_.set_utc(utc(2025, 3, 30, 11, 0, 0));
  fs::path current = init_logging(root_, clock_);
  { std::ofstream(root_ / "chrome_extension.jsonl") << "{}\n"; }
  { std::ofstream(root_ / "log_2025_02_30.log") << "no such day\n"; }
  // The date is old enough for removal and an empty directory could be deleted, so only the
  // regular-file check protects it. That check precedes the name parsing, so no error is logged
  // for it either.
  fs::create_directories(root_ / "log_2025_01_01.log");  // not a plain file

  prune_old_logs(root_, clock_);

  EXPECT_TRUE(fs::exists(root_ / "chrome_extension.jsonl"));
  EXPECT_TRUE(fs::exists(root_ / "log_2025_02_30.log"));
  EXPECT_TRUE(fs::exists(root_ / "log_2025_01_01.log"));
  EXPECT_TRUE(fs::exists(current));
  auto lines = read_lines(current);
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("main                 - ERROR - "),
                                    HasSubstr("time data 'chrome_extension.jsonl' does not match "
                                              "format '%Y_%m_%d'"))));
  // The digits parse, but 30 February is not a calendar day. The quoted text has lost its "log_"
  // and ".log".
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr(" - ERROR - "), HasSubstr("'2025_02_30'"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("removing old log"))));
}

// The redirect changes fd 2 for good, so it runs in a child process that writes the log and
// exits; the parent reads the file.
TEST_F(LoggingTest, StandardErrorLinesBecomeErrorRecords) {
  fs::path path = root_ / "log_2025_03_02.log";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on its planned paths, so it never reaches TearDown, which would
  // delete the directory the parent is about to read. Its result travels in the exit status.
  if (child == 0) {
    init_logging(root_, clock_);
    redirect_stderr_to_log("main");
    redirect_stderr_to_log("other");  // no second pipe, no change of logger
    // Trailing tabs, spaces and the carriage return are trimmed; the empty line and the one of
    // spaces vanish, leaving two records.
    std::string text = "first line  \t\n\n   \nsecond line\r\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) ::_exit(2);
    std::fputs("unfinished", stderr);
    // Without a newline the last text would stay pending. flush_logs drains the pipe and logs the
    // remainder; it shares a mutex and buffer with the reader thread, so order holds whichever of
    // them reads the bytes.
    flush_logs();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_THAT(read_lines(path),
              ElementsAre("[00:30:05] main                 - ERROR - first line",
                          "[00:30:05] main                 - ERROR - second line",
                          "[00:30:05] main                 - ERROR - unfinished"));
}

}  // namespace
}  // namespace orvanta::core
