// MessageForm: the form data of one extension message request (POST /) as the loopback server
// reads it. The body is URL-encoded or multipart form data; its field "json" holds the message
// and the file parts of a multipart form are the uploaded files. A repeated name keeps its first
// value.
//
// Reading depends only on the request's Content-Type and its body, so it is safe on any number
// of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "bridge/message_handler.h"

namespace orvanta::bridge {

// The form field that carries the message as JSON text.
inline constexpr const char* kMessageField = "json";

struct MessageForm {
  std::map<std::string, std::string> fields;  // field name -> value
  UploadedFiles files;                        // multipart file parts by field name
};

// Reads `body` as multipart form data when `content_type` is "multipart/form-data" (with its
// boundary), as URL-encoded fields when it is "application/x-www-form-urlencoded"; any other body
// gives no fields. Multipart parts are separated by "--<boundary>" lines and end with
// "--<boundary>--"; each has header lines (Content-Disposition with its name and, for a file,
// filename; Content-Type), a blank line and its content. False when a multipart body breaks
// these rules (no boundary, a part without its blank line, no closing line).
bool read_message_form(std::string_view content_type, std::string_view body, MessageForm& form);

}  // namespace orvanta::bridge
