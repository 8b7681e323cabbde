/*
 * Checks both implementations of Dialogs: the scripted fake, and the desktop one that runs zenity.
 * For the latter, the fixture puts a shell script called zenity in a scratch directory and makes
 * that directory the whole PATH. The two sides talk through files there: answer() writes the exit
 * code and output the script will give, and the script writes the arguments that zenity_args()
 * reads back. A test therefore installs the script and sets an answer before it opens a dialog,
 * and looks at the arguments afterwards.
 */
#include "platform/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// Both fields reach zenity joined in one filter argument, "CSV (Comma delimited) | *.csv".
const SaveFileType kCsv{"CSV (Comma delimited)", ".csv"};

// Two confirm answers serve three confirm calls and one save answer serves two save calls, so the
// last call of each kind shows what an exhausted script gives.
TEST(ScriptedDialogs, RecordsCallsAndAnswersFromScriptInOrder) {
  ScriptedDialogs dialogs;
  dialogs.script_confirm(true);
  dialogs.script_confirm(false);
  dialogs.script_save_file(fs::path("/tmp/out.csv"));

  dialogs.alert("Orvanta", "Stopped.");
  EXPECT_TRUE(dialogs.confirm("Update", "Install now?", "Install", "Later"));
  EXPECT_FALSE(dialogs.confirm("Update", "Sure?"));
  EXPECT_FALSE(dialogs.confirm("Update", "Script ran out"));
  EXPECT_EQ(dialogs.save_file("Export", "bets.csv", kCsv), fs::path("/tmp/out.csv"));
  EXPECT_EQ(dialogs.save_file("Export", "again.csv", kCsv), std::nullopt);

  auto calls = dialogs.calls();
  // ASSERT stops the test here on a wrong count, since the indexing below would otherwise read
  // past the end. The six are one alert, three confirms and two saves; calls answered after the
  // script ran out are recorded too.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, "alert");
  EXPECT_EQ(calls[0].text, "Stopped.");
  EXPECT_THAT(calls[0].buttons, ElementsAre("OK"));
  EXPECT_EQ(calls[1].kind, "confirm");
  EXPECT_EQ(calls[1].title, "Update");
  EXPECT_THAT(calls[1].buttons, ElementsAre("Install", "Later"));
  // This call named no labels, so the defaults declared in the interface are what gets recorded.
  EXPECT_THAT(calls[2].buttons, ElementsAre("OK", "Cancel"));
  EXPECT_EQ(calls[4].kind, "save_file");
  EXPECT_EQ(calls[4].text, "bets.csv");
  EXPECT_EQ(calls[4].file_type.description, "CSV (Comma delimited)");
  EXPECT_EQ(calls[4].file_type.extension, ".csv");
}

// A directory for a stand-in zenity that records its arguments and answers as scripted.
class DesktopDialogsTest : public testing::Test {
 protected:
  DesktopDialogsTest() {
    std::string name = (fs::temp_directory_path() / "orvanta-dialogs-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
  }
  ~DesktopDialogsTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The script finds its own directory from $0 and keeps its files there, whatever the working
  // directory is. It ends each argument with a NUL, the one byte an argument cannot contain, so
  // texts with newlines or spaces come back intact. Without an exit_code file it exits with 0.
  void install_zenity() {
    fs::path zenity = dir_ / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\n"
                             "here=\"${0%/*}\"\n"
                             "printf '%s\\0' \"$@\" > \"$here/args\"\n"
                             "[ -f \"$here/answer\" ] && cat \"$here/answer\"\n"
                             "exit \"$(cat \"$here/exit_code\" 2>/dev/null || echo 0)\"\n";
    fs::permissions(zenity, fs::perms::owner_all);
  }
  // Both files are rewritten on every call, so output from an earlier answer cannot leak into a
  // later one: answer(1) after a chosen path leaves the output empty.
  void answer(int exit_code, const std::string& output = "") {
    std::ofstream(dir_ / "exit_code") << exit_code;
    std::ofstream(dir_ / "answer") << output;
  }
  // The arguments of the last zenity run; empty when it never ran.
  std::vector<std::string> zenity_args() const {
    std::ifstream in(dir_ / "args");
    std::string all(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> args;
    // Cuts at each NUL terminator: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3, and the
    // search from 4 finds nothing and ends the loop. An empty argument is kept as an empty string.
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }
  MapEnvironment env_with_display(const char* display_var) const {
    // With PATH holding only the scratch directory, a zenity installed on the machine is not found
    // through it.
    return MapEnvironment({{"PATH", dir_.string()}, {display_var, ":99"}});
  }

  fs::path dir_;
};

// The text mixes newlines, quotes, markup and shell substitutions, and must arrive unchanged as
// one argument. --no-markup makes zenity show the tags as plain characters.
TEST_F(DesktopDialogsTest, AlertPassesTextsAsSingleArgumentsToZenity) {
  install_zenity();
  answer(0);
  const std::string text =
      "Google Chrome is not installed.\n\nUse $(touch pwned) & <b>\"quotes\"</b>; `id`";
  make_desktop_dialogs(env_with_display("DISPLAY"))->alert("Orvanta", text);
  EXPECT_THAT(zenity_args(), ElementsAre("--info", "--no-wrap", "--no-markup", "--title=Orvanta",
                                         "--text=" + text, "--ok-label=OK"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(DesktopDialogsTest, ConfirmIsTrueOnlyWhenZenityAccepts) {
  install_zenity();
  // WAYLAND_DISPLAY alone must count as a display. One dialogs object serves all three rounds,
  // because the script reads its answer afresh on each run.
  auto dialogs = make_desktop_dialogs(env_with_display("WAYLAND_DISPLAY"));
  // Zenity exits with 1 when the user cancels and 5 when a timeout ends the dialog; neither may
  // count as consent.
  for (auto [exit_code, expected] : {std::pair{0, true}, {1, false}, {5, false}}) {
    SCOPED_TRACE(exit_code);
    answer(exit_code);
    EXPECT_EQ(dialogs->confirm("Update", "Install 1.4?", "Install", "Quit"), expected);
    EXPECT_THAT(zenity_args(),
                ElementsAre("--question", "--no-wrap", "--no-markup", "--title=Update",
                            "--text=Install 1.4?", "--ok-label=Install", "--cancel-label=Quit"));
  }
}

TEST_F(DesktopDialogsTest, SaveFileReturnsChosenPathOrNothing) {
  install_zenity();
  auto dialogs = make_desktop_dialogs(env_with_display("DISPLAY"));

  // Zenity ends the path with a newline, which must be removed while the space inside the name
  // stays.
  answer(0, "/home/ann/my bets.csv\n");
  EXPECT_EQ(dialogs->save_file("Export", "bets.csv", kCsv), fs::path("/home/ann/my bets.csv"));
  EXPECT_THAT(zenity_args(),
              ElementsAre("--file-selection", "--save", "--confirm-overwrite", "--title=Export",
                          "--filename=bets.csv", "--file-filter=CSV (Comma delimited) | *.csv"));
  answer(1);
  EXPECT_EQ(dialogs->save_file("Export", "bets.csv", kCsv), std::nullopt);
  // Success with no output names no file, so it must count as cancelled and not as an empty path.
  answer(0, "");
  EXPECT_EQ(dialogs->save_file("Export", "bets.csv", kCsv), std::nullopt);
}

TEST_F(DesktopDialogsTest, WithoutZenityOrDisplayMessagesGoToStandardError) {
  install_zenity();
  using Vars = std::map<std::string, std::string>;
  // Each case lacks exactly one of the two things zenity needs, so either lack alone must lead to
  // the fallback.
  const std::vector<std::pair<const char*, Vars>> cases = {
      {"zenity but no display", Vars{{"PATH", dir_.string()}}},
      {"display but no zenity", Vars{{"DISPLAY", ":99"}}},
  };
  for (const auto& [what, vars] : cases) {
    SCOPED_TRACE(what);
    auto dialogs = make_desktop_dialogs(MapEnvironment(vars));
    // One capture spans all three calls, so the alert's line is matched at the start of the text
    // and the confirmation's anywhere in it.
    testing::internal::CaptureStderr();
    dialogs->alert("Orvanta", "Google Chrome is not installed.");
    bool confirmed = dialogs->confirm("Update", "Install 1.4?", "Install", "Quit");
    auto saved = dialogs->save_file("Export", "bets.csv", kCsv);
    std::string written = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(confirmed);
    EXPECT_EQ(saved, std::nullopt);
    EXPECT_THAT(written, testing::StartsWith("Orvanta: Google Chrome is not installed.\n"));
    EXPECT_THAT(written, testing::HasSubstr("Update: Install 1.4?\n"));
    EXPECT_FALSE(fs::exists(dir_ / "args")) << "zenity must not run";
  }
}

// Here zenity is found and started but fails, so the fallback has to follow from its exit code and
// not only from the checks made beforehand. The exact comparison also shows that the message is
// written once.
TEST_F(DesktopDialogsTest, AlertFallsBackToStandardErrorWhenZenityShowsNothing) {
  install_zenity();
  answer(255);  // e.g. no display could be opened
  testing::internal::CaptureStderr();
  make_desktop_dialogs(env_with_display("DISPLAY"))->alert("Orvanta", "Stopped.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta: Stopped.\n");
}

}  // namespace
}  // namespace orvanta::platform
