/*
 * Runs one client session as a loop of receive, log, act and reply. handle_request maps a request
 * to its reply and says whether the session ends, while serve_display_pipe owns the sockets and
 * decides if the fallback cleanup is due. The work on the desktop comes in through BrokerActions,
 * so this code never touches monitors itself.
 */
#include "display_broker/display_pipe_server.h"

#include <system_error>

#include "display_broker/broker_command_line.h"
#include "platform/message_socket.h"
#include "util/log_text.h"

namespace orvanta::display_broker {
namespace {

std::string reply_for(uint32_t result) {
  return result == 0 ? "OK 0" : "ERR " + std::to_string(result);
}

// The request bytes as text, one character per byte, with control characters escaped so that
// a request can never write a line of its own.
std::string request_text(std::string_view request) {
  std::string utf8;
  for (unsigned char byte : request) {
    if (byte < 0x80) {
      utf8.push_back(static_cast<char>(byte));
    } else {
      // Bytes from 0x80 up become two-byte UTF-8: 0xE9 turns into 0xC3 0xA9. The log thus stays
      // valid UTF-8 whatever the client sends.
      utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return escape_control_chars(utf8);
}

}  // namespace

RequestOutcome handle_request(std::string_view request, const BrokerActions& actions,
                              BrokerLog& log) {
  if (request == "PING") return {"OK 0", false};
  if (request == "ENABLE") return {reply_for(actions.run_device_installer(true)), false};
  if (request == "DISABLE") return {reply_for(actions.run_device_installer(false)), false};
  if (request == "SHUTDOWN") {
    // Cleanup finishes before the reply is formed, so the client's answer carries its result.
    uint32_t result = actions.cleanup_virtual_displays();
    log.write_line("SHUTDOWN cleanup returned " + std::to_string(result));
    return {reply_for(result), true};
  }
  return {"ERR " + std::to_string(kInvalidParameter), false};
}

int serve_display_pipe(const std::filesystem::path& socket_path, const BrokerActions& actions,
                       BrokerLog& log) {
  log.write_line("Display-manager broker starting");
  // Declared outside the try block so that both sockets outlive it.
  std::optional<platform::MessageListener> listener;
  std::optional<platform::MessageSocket> client;
  try {
    listener.emplace(socket_path);
    client.emplace(listener->accept_one());
  } catch (const std::system_error& e) {
    // No client was served, so there is nothing to clean up.
    return e.code().value();
  }
  log.write_line("Orvanta connected to display-manager pipe");

  bool lost = false;
  while (true) {
    platform::ReceivedMessage received;
    try {
      received = client->receive(kMaxRequest);
    } catch (const std::system_error&) {
      lost = true;
      break;
    }
    if (received.kind != platform::ReceivedMessage::Kind::kMessage) {
      lost = true;
      break;
    }
    log.write_line("Received pipe command: " + request_text(received.text));
    RequestOutcome outcome = handle_request(received.text, actions, log);
    try {
      client->send(outcome.reply);
    } catch (const std::system_error&) {
      // After SHUTDOWN the cleanup has already run, so a reply that fails to go out must not start
      // it again.
      lost = !outcome.end_session;
      break;
    }
    if (outcome.end_session) break;
  }
  if (lost) {
    log.write_line("Orvanta pipe disconnected; starting fallback cleanup");
    // The result is dropped because no client is left to receive it.
    actions.cleanup_virtual_displays();
  }
  log.write_line("Display-manager broker exiting");
  return 0;
}

}  // namespace orvanta::display_broker
