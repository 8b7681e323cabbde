// Running a program to its end: the display broker runs its driver tool this way, in the tool's
// own folder, and waits for it without any time limit.
//
// The program gets standard input from /dev/null, this process's standard output and error, its
// signal mask cleared, ignored signals restored to their defaults and no other descriptor of this
// process. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orvanta::platform {

struct ProgramEnd {
  bool exited = false;  // true: ended by exit with `code`; false: ended by signal `code`
  int code = 0;
};

// Runs `program` (a path, not looked up on PATH) with `args` after it, in the working directory
// `cwd`, and waits for it to end. Throws std::system_error with the errno value when it cannot be
// started (the program cannot be executed, or `cwd` cannot be entered) or waiting fails.
ProgramEnd run_program_to_end(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& cwd);

}  // namespace orvanta::platform
