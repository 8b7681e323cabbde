// Dialogs: modal alert, confirmation and save-file boxes shown to the user.
//
// Before the GUI exists the desktop implementation uses zenity when it is installed and a display
// is available, and otherwise writes the message to standard error (a confirmation then counts as
// declined, a save dialog as cancelled). ScriptedDialogs is the fake for tests: it records every
// call and answers from a script. Implementations are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace orvanta::platform {

// The one file type a save dialog offers, e.g. {"CSV (Comma delimited)", ".csv"}.
struct SaveFileType {
  std::string description;
  std::string extension;  // with its dot
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A message with one button (`button`, "OK" by default). Returns when dismissed.
  virtual void alert(const std::string& title, const std::string& text,
                     const std::string& button = "OK") = 0;
  // True when the user chose `ok_label`.
  virtual bool confirm(const std::string& title, const std::string& text,
                       const std::string& ok_label = "OK",
                       const std::string& cancel_label = "Cancel") = 0;
  // The chosen file, or nullopt when cancelled. The dialog lists files of `type`; the name is
  // returned as typed (the caller adds a missing extension).
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::string& suggested_name,
                                                         const SaveFileType& type) = 0;
};

std::unique_ptr<Dialogs> make_desktop_dialogs(const Environment& env);

class ScriptedDialogs : public Dialogs {
 public:
  struct Call {
    std::string kind;  // "alert", "confirm", "save_file"
    std::string title;
    std::string text;                  // for save_file: the suggested name
    std::vector<std::string> buttons;  // alert: {button}; confirm: {ok, cancel}; save_file: {}
    SaveFileType file_type;            // save_file only
  };

  void alert(const std::string& title, const std::string& text,
             const std::string& button = "OK") override;
  bool confirm(const std::string& title, const std::string& text,
               const std::string& ok_label = "OK",
               const std::string& cancel_label = "Cancel") override;
  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::string& suggested_name,
                                                 const SaveFileType& type) override;

  // Answers given in order; when a script runs out, confirm declines and save_file cancels.
  void script_confirm(bool answer);
  void script_save_file(std::optional<std::filesystem::path> answer);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;                                  // guarded by mutex_
  std::vector<bool> confirms_;                               // guarded by mutex_
  std::vector<std::optional<std::filesystem::path>> saves_;  // guarded by mutex_
};

}  // namespace orvanta::platform
