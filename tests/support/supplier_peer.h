// The supplier test peer (tests/peers/supplier, run with node) as a fixture:
// the supplier's GraphQL API over HTTPS and its "graphql-transport-ws"
// live measurement endpoint over WSS, both on one free loopback port, with a
// test CA that the clients under test trust.
//
//   auto peer = SupplierPeer::Start();
//   ASSERT_TRUE(peer) << peer.error().Text();
//   (*peer)->SetHomes(homes);
//   // point the client under test at GraphqlUrl(), WebsocketUrl(), CaFile(), Token()
//   auto subs = (*peer)->WaitForSubscriptions(1);
//   (*peer)->PushReading(home_id, {{"power", 500.0}});
//
// Every fixture makes its own CA and server certificate in a temporary
// directory and runs its own peer; the peer is killed when the fixture goes,
// and by the kernel when the thread that started it ends (start it from the
// test's own thread).
//
// Stop and the destructor belong to the starting thread; every other method
// may be called from any thread: each control call is its own HTTP request to
// the peer's control API (see the peer's README.md). A call fails when the
// peer cannot be reached or refuses it. Waiting calls block until the peer
// itself reports that their condition holds; after their timeout they fail
// with what the peer had instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovobus/util/error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

struct SupplierPeerOptions {
  // The access token both endpoints accept.
  std::string token = "test-access-token";
  // WebSocket-level ping interval; zero for none. A client that has not
  // answered one ping by the next is cut off.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(12);
  // Serve the demo homes and stream readings for them every `simulate_interval`.
  bool simulate = false;
  std::chrono::milliseconds simulate_interval = std::chrono::seconds(2);
  // How long one simulated day lasts (zero: the days follow the wall clock)
  // and the time of day ("HH:MM") it starts at (empty: now).
  std::chrono::seconds simulate_day_length{0};
  std::string simulate_day_start;
};

// An answer the GraphQL endpoint gives instead of its normal one:
// Fault::Answer(500, "down", "text/plain"), Fault::Slow(3s), Fault::Answer(503).Times(2),
// Fault::Held(), Fault::Answer(503).UntilReleased().
struct Fault {
  // `status` and `body` instead of the normal answer.
  static Fault Answer(int status, std::string body = "", std::string content_type = "") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
  }
  // The normal answer, `delay` late.
  static Fault Slow(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
  }
  // The normal answer, once the test lets it go (SupplierPeer::ReleaseHeld).
  static Fault Held() { return Fault().UntilReleased(); }
  // For `n` requests in a row.
  Fault& Times(int n) {
    times = n;
    return *this;
  }
  // The answer (after `delay`) waits until the test releases it, the peer
  // stops or the client goes away.
  Fault& UntilReleased() {
    hold = true;
    return *this;
  }

  int status = 0;                      // 0: the normal answer
  std::string body;                    // sent as it is
  std::string content_type;            // empty: application/json
  std::chrono::milliseconds delay{0};  // before answering
  bool hold = false;                   // answer only once released
  int times = 1;
};

// What the peer does after the close frame it sends (SupplierPeer::CloseConnections).
enum class AfterClose {
  kHandshake,  // waits for the client's close frame, then ends TLS and TCP
  kCut,        // cuts TCP right after the frame, without TLS close_notify
  kSilence,    // sends and reads nothing more; the connection stays open
};

// One HTTP request the GraphQL endpoint received.
struct HttpRequestRecord {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One WebSocket handshake the peer received, and what became of it.
struct WsConnectionRecord {
  int id = 0;  // the connection's number, from 1 in arrival order
  std::string path;
  std::map<std::string, std::string> headers;  // of the handshake request; names in lower case
  std::string protocol;                        // the sub-protocol agreed on; empty when none
  int refused_status = 0;  // the HTTP status of a refused handshake; 0 when accepted
  bool open = false;
  int close_code = 0;  // the client's close frame code; 1005 without a code, 1006
                       // without a close frame; 0 while open or when refused
  std::string close_reason;
};

// One frame a WebSocket client sent.
struct WsClientMessage {
  int connection = 0;
  std::string raw;         // the frame's text exactly as received
  bool binary = false;     // a binary instead of a text frame
  std::string type;        // empty when the frame has no text `type` (or is no JSON object)
  std::string id;          // empty when the frame has no text `id`
  nlohmann::json payload;  // null when absent
};

// One live `liveMeasurement` subscription.
struct WsSubscription {
  int connection = 0;
  std::string id;
  std::string home_id;
  std::string query;
};

class SupplierPeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);

  // Makes the certificates, starts the peer and waits until it listens.
  static kovobus::Result<std::unique_ptr<SupplierPeer>> Start(SupplierPeerOptions options = {});

  ~SupplierPeer();
  SupplierPeer(const SupplierPeer&) = delete;
  SupplierPeer& operator=(const SupplierPeer&) = delete;

  // Stops the peer, which first lets its held requests go on to their
  // answers; later control calls fail. Idempotent.
  void Stop();

  // https://127.0.0.1:PORT/graphql
  const std::string& GraphqlUrl() const { return graphql_url_; }
  // wss://127.0.0.1:PORT/subscriptions, also the default websocketSubscriptionUrl
  const std::string& WebsocketUrl() const { return websocket_url_; }
  // The test CA's certificate (PEM); the server certificate is valid for
  // 127.0.0.1 and localhost.
  const std::filesystem::path& CaFile() const { return ca_file_; }
  int Port() const { return port_; }
  // The access token the peer accepts now.
  std::string Token() const;

  // --- GraphQL API ---

  // Both endpoints accept only `token` from now on (Bearer header, connection_init).
  kovobus::Result<void> SetToken(const std::string& token);
  // The account's homes: a JSON array of objects with the fields of the
  // schema's Home (id, type, appNickname, features, address, size); missing
  // fields are answered as null.
  kovobus::Result<void> SetHomes(const nlohmann::json& homes);
  // The websocketSubscriptionUrl to answer (may be empty).
  kovobus::Result<void> SetSubscriptionUrl(const std::string& url);
  // Back to answering WebsocketUrl().
  kovobus::Result<void> ResetSubscriptionUrl();
  // Queues `fault` for the next request(s); queued faults are used in order.
  kovobus::Result<void> FailNext(const Fault& fault);
  kovobus::Result<void> ClearFaults();
  // Waits until exactly `count` requests are held back by a fault (whose
  // clients are still there); gives them.
  kovobus::Result<std::vector<HttpRequestRecord>> WaitForHeldRequests(
      std::size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  // Lets every held request go on to its answer: the normal one, or the
  // fault's status and body. Gives how many there were.
  kovobus::Result<int> ReleaseHeld();
  // Every request so far, in arrival order.
  kovobus::Result<std::vector<HttpRequestRecord>> Requests();
  // Waits until at least `min` requests have arrived.
  kovobus::Result<std::vector<HttpRequestRecord>> WaitForRequests(
      std::size_t min, std::chrono::milliseconds timeout = kDefaultWait);

  // --- live measurements; each gives the number of subscriptions or
  // connections it reached ---

  // Sends `reading` (an object with any of the eleven LiveMeasurement fields,
  // nulls allowed) as a `next` to every subscription of the home. Readings of
  // one home arrive in the order they were pushed.
  kovobus::Result<int> PushReading(const std::string& home_id, const nlohmann::json& reading);
  // Several readings in one go (a burst), in order.
  kovobus::Result<int> PushReadings(const std::string& home_id,
                                    const std::vector<nlohmann::json>& readings);
  // Sends `payload` verbatim as the payload of a `next`, in order with the readings.
  kovobus::Result<int> PushNext(const std::string& home_id, const nlohmann::json& payload);
  // Ends the home's subscriptions with `complete`, after their queued readings.
  kovobus::Result<int> Complete(const std::string& home_id);
  // Fails the home's subscriptions with an `error` whose payload is `errors`
  // (a list of objects with `message`), after their queued readings.
  kovobus::Result<int> ErrorSubscription(
      const std::string& home_id,
      const nlohmann::json& errors = nlohmann::json::array({{{"message", "subscription failed"}}}));
  // Sends a protocol `ping`, with `payload` when given, on every open connection.
  kovobus::Result<int> SendPing(const std::optional<nlohmann::json>& payload = std::nullopt);
  // Sends `text` as a text frame on every open connection.
  kovobus::Result<int> SendText(const std::string& text);
  // Sends a well-formed `ping` padded to `bytes` bytes on every open connection.
  kovobus::Result<int> SendOversizedFrame(std::size_t bytes = 40000);
  // From now on the open connections send nothing at all (no frames, no
  // WebSocket pings or pongs, no close) but stay open.
  kovobus::Result<int> GoSilent();
  // Cuts the open connections: no close frame, no TLS close_notify.
  kovobus::Result<int> DropSocket();
  // Sends a close frame with `code` and `reason` on every open connection,
  // then does what `after` says.
  kovobus::Result<int> CloseConnections(int code, const std::string& reason = "",
                                        AfterClose after = AfterClose::kHandshake);
  // From now on the open connections read nothing of what the clients send
  // (their writes fill TCP's buffers and stall) and send no WebSocket pings,
  // but stay open.
  kovobus::Result<int> StopReading();
  // Answers the next `times` handshakes with `status` and `body` (text/plain)
  // instead of the upgrade.
  kovobus::Result<void> RefuseHandshake(int status, const std::string& body, int times = 1);
  // Answers the next handshake with `status`, announcing more body than
  // `body`, and cuts TCP after `body`: the client's read of the body fails.
  kovobus::Result<void> RefuseHandshakeCutShort(int status, const std::string& body);
  // Holds the answer to the next `times` handshakes back for `delay`, then
  // upgrades (unless the client has given up). Queued with the refusals, in order.
  kovobus::Result<void> DelayHandshake(std::chrono::milliseconds delay, int times = 1);
  // Drops queued refusals and delays.
  kovobus::Result<void> ClearHandshakeFaults();

  // Streams a measured load (for benchmarks): `rate` readings per second in
  // total for `seconds`, the `homes` taking turns; every value of a reading
  // moves past a client's reporting thresholds, and a home's `power` is
  // 1000 W plus 100 W times the reading's number (from 0).
  // Gives the number of readings it will send.
  kovobus::Result<int> StartLoad(const std::vector<std::string>& homes, double rate,
                                 double seconds);
  // Waits until the load has ended; gives what it did: `homes`, `originNs`
  // (the monotonic clock when it began, a decimal string), `sent` (one
  // [home index, reading number, ns after originNs] per reading that reached
  // a subscription) and `unsent`.
  kovobus::Result<nlohmann::json> WaitForLoad(std::chrono::milliseconds timeout);

  // --- what the WebSocket clients did ---

  // Every handshake so far (refused ones too), in arrival order.
  kovobus::Result<std::vector<WsConnectionRecord>> Connections();
  // Waits until at least `min` handshakes have arrived.
  kovobus::Result<std::vector<WsConnectionRecord>> WaitForConnections(
      std::size_t min, std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until exactly `count` connections are open; gives them.
  kovobus::Result<std::vector<WsConnectionRecord>> WaitForOpenConnections(
      std::size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  // Every frame the clients sent (of `type` only, when not empty), in arrival order.
  kovobus::Result<std::vector<WsClientMessage>> ClientMessages(std::string_view type = {});
  // Waits until at least `min` frames (of `type`, when not empty) have arrived.
  kovobus::Result<std::vector<WsClientMessage>> WaitForClientMessages(
      std::string_view type, std::size_t min, std::chrono::milliseconds timeout = kDefaultWait);
  // The live subscriptions.
  kovobus::Result<std::vector<WsSubscription>> Subscriptions();
  // Waits until exactly `count` subscriptions are live; gives them.
  kovobus::Result<std::vector<WsSubscription>> WaitForSubscriptions(
      std::size_t count, std::chrono::milliseconds timeout = kDefaultWait);

 private:
  SupplierPeer() = default;

  // One control request; `wait` is how long the peer may hold the answer.
  kovobus::Result<nlohmann::json> Call(std::string_view method, const std::string& target,
                                       const std::optional<nlohmann::json>& body,
                                       std::chrono::milliseconds wait = {}) const;
  // A listing that may wait: `condition` is "min=N" or "count=N", empty for none.
  kovobus::Result<nlohmann::json> List(const std::string& path, const std::string& filter,
                                       const std::string& condition,
                                       std::chrono::milliseconds timeout) const;
  kovobus::Result<int> Reached(std::string_view method, const std::string& target,
                               const nlohmann::json& body, std::string_view key) const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path ca_file_;
  std::string graphql_url_;
  std::string websocket_url_;
  std::string control_url_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards token_
  std::string token_;
};

}  // namespace testing_support
