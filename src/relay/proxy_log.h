// ProxyLog: the relay's own log, "proxy.log" in the relay's current directory.
//
// Each line is "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time, LEVEL one of DEBUG, INFO,
// WARNING, ERROR; an error's detail follows on the next line. Control characters in the message
// and the detail are written escaped (util/log_text.h), so no text can add a line of its own. The
// file is appended to (UTF-8) and each line is written at once. Lines below the threshold (INFO
// unless told otherwise) are composed but not written. When the file cannot be opened the log
// writes nowhere and the relay carries on. Not thread-safe: the relay is single-threaded.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace orvanta::relay {

enum class ProxyLogLevel { kDebug, kInfo, kWarning, kError };

class ProxyLog {
 public:
  ProxyLog(const std::filesystem::path& file, Clock& clock,
           ProxyLogLevel threshold = ProxyLogLevel::kInfo);
  ~ProxyLog();
  ProxyLog(const ProxyLog&) = delete;
  ProxyLog& operator=(const ProxyLog&) = delete;

  void debug(std::string_view message) { write(ProxyLogLevel::kDebug, message, nullptr); }
  void warning(std::string_view message) { write(ProxyLogLevel::kWarning, message, nullptr); }
  // `error`, when given, supplies the detail line (its type and message).
  void error(std::string_view message, const std::exception* error = nullptr) {
    write(ProxyLogLevel::kError, message, error);
  }

  // The text of one record, without the final newline.
  static std::string format(LocalTime time, ProxyLogLevel level, std::string_view message,
                            const std::exception* error);

 private:
  void write(ProxyLogLevel level, std::string_view message, const std::exception* error);

  Clock& clock_;
  ProxyLogLevel threshold_;
  int fd_ = -1;
};

}  // namespace orvanta::relay
