// The display broker's log: the file "OrvantaDisplayManager.log" beside the broker's executable.
//
// Each line is the local time as "YYYY-MM-DD HH:MM:SS.mmm ", the message and "\r\n", in UTF-8.
// The file is opened (created owner-only when missing), appended to and closed again for every
// line, never held open; a line that cannot be written is dropped without any other effect.
// One BrokerLog is used by one thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace orvanta::display_broker {

inline constexpr const char* kBrokerLogName = "OrvantaDisplayManager.log";

class BrokerLog {
 public:
  BrokerLog(std::filesystem::path program_dir, Clock& clock)
      : file_(std::move(program_dir) / kBrokerLogName), clock_(clock) {}

  void write_line(std::string_view message);

  // The line as written for `message` at the local time `now`.
  static std::string format_line(LocalTime now, std::string_view message);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Clock& clock_;
};

}  // namespace orvanta::display_broker
