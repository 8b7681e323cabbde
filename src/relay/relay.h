// Relay: pipe_proxy's main loop, which carries native messages between Chrome and the main
// program.
//
// Chrome writes frames to the relay's standard input and reads the answers from its standard
// output. For each frame the relay opens one connection to the main program's native-messaging
// socket, forwards the body byte for byte, reads one framed reply, passes it to Chrome byte for
// byte and closes the connection. When the main program cannot be reached the relay answers with
// the fixed main_app_not_running reply. Bodies are parsed only to check that they are UTF-8 JSON
// and to log them (the message token is never logged). End of input is the only normal way the
// loop ends. Holds no state between messages; single-threaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "relay/frame.h"
#include "relay/proxy_log.h"
#include "relay/seqpacket.h"

namespace orvanta::relay {

class Relay {
 public:
  // `in_fd` and `out_fd` are Chrome's byte streams; `socket_path` is the main program's socket.
  Relay(int in_fd, int out_fd, std::filesystem::path socket_path, ProxyLog& log);

  // Runs until Chrome closes standard input or sends a broken length field.
  void run();

  // One frame from Chrome; nullopt at end of input or after a broken length field.
  std::optional<std::string> read_stdin();
  // Writes a frame to Chrome; the bytes are on their way when it returns.
  void write_stdout(std::string_view body);
  // One connection to the main program, or nullopt at once when it cannot be reached.
  std::optional<SeqpacketConnection> connect_pipe();
  static void pipe_send(SeqpacketConnection& pipe, std::string_view body);
  // The reply body; nullopt when fewer than 4 length bytes arrive (or the length is too big).
  static std::optional<std::string> pipe_receive(SeqpacketConnection& pipe);

 private:
  // One message from Chrome: false when the loop must end.
  bool pass();

  int in_fd_;
  int out_fd_;
  std::filesystem::path socket_path_;
  ProxyLog& log_;
};

}  // namespace orvanta::relay
