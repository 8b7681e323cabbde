/*
 * Builds a complete stamped line in memory, then opens, appends and closes the file for that one
 * line. Failures are swallowed, so callers get no sign of a lost line.
 */
#include "display_broker/broker_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace orvanta::display_broker {

std::string BrokerLog::format_line(LocalTime now, std::string_view message) {
  CivilTime c = to_civil(now);
  char stamp[64];
  // Microseconds are cut, not rounded: 42999 prints as 042. With a four-digit year the stamp is 24
  // characters, its trailing space included.
  std::snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u.%03u ",
                static_cast<unsigned>(c.year), static_cast<unsigned>(c.month),
                static_cast<unsigned>(c.day), static_cast<unsigned>(c.hour),
                static_cast<unsigned>(c.minute), static_cast<unsigned>(c.second),
                static_cast<unsigned>(c.microsecond / 1000));
  std::string line = stamp;
  line.append(message);
  line += "\r\n";
  return line;
}

void BrokerLog::write_line(std::string_view message) {
  std::string line = format_line(clock_.local_now(), message);
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so that a line is never split by another writer's.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace orvanta::display_broker
