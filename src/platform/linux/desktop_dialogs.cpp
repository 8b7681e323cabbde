// The dialogs shown before the GUI exists: zenity when it can reach a display, else standard error.

#include <cstdio>
#include <mutex>

#include "platform/dialogs.h"
#include "platform/process.h"

namespace orvanta::platform {
namespace {

// Writes whole lines to standard error; a confirmation is declined and a save is cancelled, since
// nobody may be there to answer.
class StderrDialogs : public Dialogs {
 public:
  void alert(const std::string& title, const std::string& text, const std::string&) override {
    write(title + ": " + text + "\n");
  }
  bool confirm(const std::string& title, const std::string& text, const std::string&,
               const std::string& cancel_label) override {
    write(title + ": " + text + "\n(no dialog available: answered \"" + cancel_label + "\")\n");
    return false;
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string&,
                                                 const SaveFileType&) override {
    write(title + ": no file dialog available; nothing was saved\n");
    return std::nullopt;
  }

 private:
  void write(const std::string& message) {
    std::lock_guard lock(mutex_);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
  }
  std::mutex mutex_;
};

// zenity, one dialog at a time. Every text is its own argv element ("--text=..."), so nothing is
// interpreted by a shell, and markup is off, so "<" and "&" show as typed.
class ZenityDialogs : public Dialogs {
 public:
  explicit ZenityDialogs(std::filesystem::path zenity) : zenity_(std::move(zenity)) {}

  void alert(const std::string& title, const std::string& text,
             const std::string& button) override {
    auto result = run({"--info", "--no-wrap", "--no-markup", "--title=" + title, "--text=" + text,
                       "--ok-label=" + button});
    // 0 is OK and 1 a closed window; anything else means no dialog was shown.
    if (!result || (result->exit_code != 0 && result->exit_code != 1)) {
      fallback_.alert(title, text, button);
    }
  }

  bool confirm(const std::string& title, const std::string& text, const std::string& ok_label,
               const std::string& cancel_label) override {
    auto result =
        run({"--question", "--no-wrap", "--no-markup", "--title=" + title, "--text=" + text,
             "--ok-label=" + ok_label, "--cancel-label=" + cancel_label});
    if (!result) return fallback_.confirm(title, text, ok_label, cancel_label);
    return result->exit_code == 0;
  }

  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::string& suggested_name,
                                                 const SaveFileType& type) override {
    auto result = run({"--file-selection", "--save", "--confirm-overwrite", "--title=" + title,
                       "--filename=" + suggested_name,
                       "--file-filter=" + type.description + " | *" + type.extension});
    if (!result) return fallback_.save_file(title, suggested_name, type);
    if (result->exit_code != 0) return std::nullopt;
    std::string chosen = result->output;
    if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
    if (chosen.empty()) return std::nullopt;
    return std::filesystem::path(chosen);
  }

 private:
  // nullopt when zenity could not be started.
  std::optional<ProcessResult> run(std::vector<std::string> options) {
    std::vector<std::string> argv{zenity_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::lock_guard lock(mutex_);
    try {
      return run_and_wait(argv, kNoTimeout);
    } catch (const ProcessError&) {
      return std::nullopt;
    }
  }

  std::filesystem::path zenity_;
  std::mutex mutex_;  // one dialog at a time
  StderrDialogs fallback_;
};

bool is_set(const Environment& env, const char* name) {
  auto value = env.get(name);
  return value && !value->empty();
}

}  // namespace

std::unique_ptr<Dialogs> make_desktop_dialogs(const Environment& env) {
  if (is_set(env, "DISPLAY") || is_set(env, "WAYLAND_DISPLAY")) {
    if (auto zenity = find_on_path("zenity", env.get("PATH").value_or(""))) {
      return std::make_unique<ZenityDialogs>(*zenity);
    }
  }
  return std::make_unique<StderrDialogs>();
}

}  // namespace orvanta::platform
