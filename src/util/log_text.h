// Text made safe for one line of a log file.
//
// A log record is one line, and a reader of the file (a person, or the tools that split it into
// records) takes each line break as the start of a new record. Text from outside the program
// (an extension instance or method name, a reference id, a fragment quoted by a parse error, a
// line relayed from the extension) could otherwise carry a line break and write a second,
// forged record. The log writers pass every message through escape_control_chars().
//
// Escaped: the C0 control characters and DEL ("\n", "\r", "\t", otherwise "\x1b" style), the C1
// control characters U+0080 to U+009F and the line and paragraph separators U+2028 and U+2029
// ("\u0085" style), which some readers also break lines at. Everything else, bytes that are not
// valid UTF-8 and backslashes included, is kept as it is. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// True when `text` holds a character escape_control_chars() would escape.
bool has_control_chars(std::string_view text);

std::string escape_control_chars(std::string_view text);

// Appends escape_control_chars(text) to `out`.
void append_escaped_control_chars(std::string& out, std::string_view text);

}  // namespace orvanta
