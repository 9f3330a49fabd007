// One WebSocket connection over TLS, with blocking calls that have deadlines
// and end early on a stop request.
//
// Each connection owns a fresh stream and one I/O thread that runs all of its
// socket operations; callers on other threads only start operations there and
// wait for their outcome. At most one read and one write may be in flight at
// a time (one reader thread; writers serialise themselves). The server's
// certificate is always verified, with SNI and host name verification.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace enmira::stream {

struct DialOptions {
  std::string url;  // wss://host[:port]/path
  // Request headers added to the handshake (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  // The sub-protocol offered; the answer must name it.
  std::string subprotocol;
  // Bound on the whole dial: name lookup, connect, TLS and WebSocket handshake.
  kovobus::Nanos timeout{std::chrono::seconds(60)};
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string ca_file;
  // Longest incoming message; a longer one fails the read.
  std::size_t max_message_bytes = 32768;
};

// What a dial got back over HTTP, whether it succeeded or not.
struct DialAnswer {
  bool received = false;  // the header of an answer to the handshake arrived
  int status = 0;
  std::string body;        // as far as it was read
  std::string read_error;  // why the rest of the answer could not be read; empty when it was
  // Why closing the connection of a refused dial failed; empty when it did not.
  std::string close_error;
};

// Why a read or write failed.
enum class WsFailure {
  kCancelled,  // the stop token was signalled (or Close was called)
  kTimeout,    // the deadline passed
  kClosed,     // the server sent a close frame; see `close_code`
  kOther,      // anything else: network, TLS, protocol, a too long message
};

// The close code of a close frame that carries none.
inline constexpr int kCloseNoStatus = 1005;

struct WsError {
  WsFailure kind = WsFailure::kOther;
  int close_code = -1;  // the server's close code for kClosed, else -1
  kovobus::Error error{""};
};

class WsConnection {
 public:
  // Dials `options.url`. `answer` receives the HTTP answer of the handshake
  // when one came back (also on failure). A refused handshake, a wrong
  // sub-protocol, a failed certificate check, the timeout and a stop all
  // fail the dial.
  static kovobus::Result<std::shared_ptr<WsConnection>> Dial(const DialOptions& options,
                                                             std::stop_token stop,
                                                             DialAnswer& answer);

  // Closes at once (see Close) and ends the I/O thread. Must not run on the
  // I/O thread (it never does: only callers hold a connection).
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Reads one whole message as text. Waits at most `timeout`. One reader.
  // A close frame from the server ends the read at once (kClosed, with its
  // code) and closes the connection right after the answering close frame,
  // without waiting for the server to end TLS and TCP: a server that cuts the
  // connection after its close frame, or says nothing more, must not turn it
  // into a network failure or a timeout.
  std::expected<std::string, WsError> Read(kovobus::Nanos timeout, std::stop_token stop);

  // Writes `text` as one text frame. Callers must not write concurrently. A
  // write the server has not taken within `timeout` (it stopped reading)
  // closes the connection and fails with kTimeout.
  std::expected<void, WsError> Write(std::string text, kovobus::Nanos timeout,
                                     std::stop_token stop);

  // Closes the socket at once, without a close handshake; pending and later
  // operations fail. Thread-safe, never waits.
  void Close();

  class Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace enmira::stream
