// One WebSocket connection over TLS, with deadlines on every operation.
//
// Each connection owns a fresh stream whose socket operations all run on an
// I/O loop shared with others. Callers on other threads start operations
// there and wait for their outcome (the blocking calls, which end early on a
// stop request); handlers on the loop start them and get their outcome in a
// callback there. One read may be in flight at a time; writes queue and go
// out one after the other. The server's certificate is always verified, with
// SNI and host name verification.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace kovobus {
class EventLoop;
}  // namespace kovobus

namespace enmira::stream {

struct DialOptions {
  // Runs the connection's socket operations; must outlive the connection and
  // every operation started on it (their handlers hold the connection's
  // state until they have run or the loop is gone).
  kovobus::EventLoop* loop = nullptr;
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

  // Closes at once (see Close).
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Reads one whole message as text. Waits at most `timeout`. One reader.
  // Not on the loop's thread (fails there with "Operation not supported").
  // A close frame from the server ends the read at once (kClosed, with its
  // code) and closes the connection right after the answering close frame,
  // without waiting for the server to end TLS and TCP: a server that cuts the
  // connection after its close frame, or says nothing more, must not turn it
  // into a network failure or a timeout.
  std::expected<std::string, WsError> Read(kovobus::Nanos timeout, std::stop_token stop);

  // Writes `text` as one text frame, after the frames queued before it. A
  // write the server has not taken within `timeout` of its turn (it stopped
  // reading) closes the connection and fails with kTimeout. Not on the
  // loop's thread, like Read.
  std::expected<void, WsError> Write(std::string text, kovobus::Nanos timeout,
                                     std::stop_token stop);

  // Read and Write for handlers on the loop: they return at once, and `done`
  // runs on the loop with the outcome. `stop` only tells a cancellation
  // apart; what ends the operation early is Close.
  using ReadHandler = std::function<void(std::expected<std::string, WsError>)>;
  using WriteHandler = std::function<void(std::expected<void, WsError>)>;
  void ReadAsync(kovobus::Nanos timeout, std::stop_token stop, ReadHandler done);
  void WriteAsync(std::string text, kovobus::Nanos timeout, std::stop_token stop,
                  WriteHandler done);

  // Closes the socket at once, without a close handshake; pending and later
  // operations fail. Thread-safe, never waits.
  void Close();

  class Impl;

 private:
  explicit WsConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace enmira::stream
