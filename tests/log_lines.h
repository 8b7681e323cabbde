// What an end-to-end test reads back from the program's log file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvanta::e2e {

// The ERROR and CRITICAL lines of the log file.
inline std::vector<std::string> error_lines(const std::filesystem::path& log_file) {
  std::vector<std::string> errors;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" - ERROR - ") != std::string::npos ||
        line.find(" - CRITICAL - ") != std::string::npos) {
      errors.push_back(line);
    }
  }
  return errors;
}

}  // namespace orvanta::e2e
