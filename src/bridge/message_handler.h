// MessageHandler: one entry of `message_handlers`, the table the loopback HTTP server dispatches
// the extension's messages through by their "method".
//
// A handler runs on the HTTP request's own thread, concurrently with other handlers and the
// workers; it hands work to the workers through the named queues. It gets the message object
// (the form field "json"), the named queues and the files uploaded with the message (multipart
// file parts, by form field name), and returns the object sent back as the response's "message".
// An exception from a handler makes the server answer 500; state written before it stays written.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/shared_state.h"

namespace orvanta::bridge {

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string content;
};

// form field name -> file
using UploadedFiles = std::map<std::string, UploadedFile>;

using MessageHandler = std::function<nlohmann::json(
    const nlohmann::json& message, core::Queues& queues, const UploadedFiles& files)>;

// method -> handler
using MessageHandlers = std::map<std::string, MessageHandler>;

// {"msg": "no_response"}: the answer when no handler ran, and what handlers return when they
// have nothing to say.
nlohmann::json default_response();

}  // namespace orvanta::bridge
