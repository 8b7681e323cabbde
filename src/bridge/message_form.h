// MessageForm: the form data of one extension message request (POST /) as the loopback server
// reads it. The body is URL-encoded or multipart form data; its field "json" holds the message
// and the file parts of a multipart form are the uploaded files. A repeated name keeps its first
// value.
//
// Reading depends only on the request's Content-Type and on what the reader hands over, so it is
// safe on any number of request threads at once.
#pragma once

#include <httplib.h>

#include <map>
#include <string>

#include "bridge/message_handler.h"

namespace orvanta::bridge {

// The form field that carries the message as JSON text.
inline constexpr const char* kMessageField = "json";

struct MessageForm {
  std::map<std::string, std::string> fields;  // field name -> value
  UploadedFiles files;                        // multipart file parts by field name
};

// Reads the body through `reader`: as multipart form data when `req` says it is, as URL-encoded
// fields when its Content-Type is "application/x-www-form-urlencoded"; any other body gives no
// fields. False when the body cannot be read (the reader has set the status for an oversized
// body; otherwise the caller answers 400).
bool read_message_form(const httplib::Request& req, const httplib::ContentReader& reader,
                       MessageForm& form);

}  // namespace orvanta::bridge
