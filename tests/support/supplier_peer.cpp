/*
 * Starts the node supplier peer with its own test CA and certificates, reads the single JSON ready
 * line it prints for its port and URLs, and keeps the child process. Every control method then
 * goes through Call, one libcurl request to the control URL. List adds an optional filter and wait
 * condition as query parameters, and Reached pulls an integer count out of the answer. Records and
 * Done turn answers into typed records or plain success. Only the token is guarded by the mutex,
 * because the other fields are written only inside Start, before the peer is handed out.
 */
#include "support/supplier_peer.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>

#include "support/test_certificates.h"

namespace testing_support {
namespace {

using kovobus::Result;
using nlohmann::json;

// How long Start waits for the peer's ready line before killing it.
constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(30);
// How long a stopping peer may take: it waits up to 2 s for the answers of
// the requests it held.
constexpr std::chrono::milliseconds kStopTimeout = std::chrono::seconds(10);
// How long a control request may take on top of the time the peer holds it.
constexpr std::chrono::milliseconds kCallMargin = std::chrono::seconds(10);

const std::filesystem::path kPeerDir = std::filesystem::path(ENMIRA_PEER_DIR) / "supplier";

// curl_global_init must run before other libcurl use and is not thread-safe itself, so call_once
// runs it once per process even when fixtures start concurrently.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback: returning size * count tells libcurl every byte was taken; any other
// count would abort the transfer with a write error.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Percent-encodes a query value, for example "a b" becomes "a%20b"; a null result from curl
// becomes an empty string.
std::string Escape(std::string_view text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

// Non-string header values keep their JSON text, so a number 5 becomes "5".
std::map<std::string, std::string> HeadersFrom(const json& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers.items()) {
    out[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return out;
}

std::string Text(const json& j, const char* key) { return j.at(key).get<std::string>(); }
int Number(const json& j, const char* key) { return j.at(key).get<int>(); }

// json::at throws for a missing key and get throws for a wrong type; Records turns both into a
// failed Result.
HttpRequestRecord RequestFrom(const json& j) {
  return {Text(j, "method"), Text(j, "path"), HeadersFrom(j.at("headers")), Text(j, "body")};
}

WsConnectionRecord ConnectionFrom(const json& j) {
  // The braces follow WsConnectionRecord's member order: "refused" fills refused_status and
  // "closeCode" fills close_code.
  return {Number(j, "id"),        Text(j, "path"),       HeadersFrom(j.at("headers")),
          Text(j, "protocol"),    Number(j, "refused"),  j.at("open").get<bool>(),
          Number(j, "closeCode"), Text(j, "closeReason")};
}

WsClientMessage MessageFrom(const json& j) {
  return {Number(j, "connection"), Text(j, "raw"), j.at("binary").get<bool>(),
          Text(j, "type"),         Text(j, "id"),  j.at("payload")};
}

WsSubscription SubscriptionFrom(const json& j) {
  return {Number(j, "connection"), Text(j, "id"), Text(j, "homeId"), Text(j, "query")};
}

// Turns a listing into records; a record the peer wrote in another shape is an error.
template <typename T>
Result<std::vector<T>> Records(Result<json> listing, T (*from)(const json&)) {
  if (!listing) return kovobus::Fail(listing.error());
  try {
    std::vector<T> out;
    for (const json& j : *listing) out.push_back(from(j));
    return out;
  } catch (const json::exception& e) {
    return kovobus::Failf("supplier peer: unexpected record: {}", e.what());
  }
}

// Keeps only success or failure and drops the answer body.
Result<void> Done(const Result<json>& answer) {
  if (!answer) return kovobus::Fail(answer.error());
  return {};
}

// An empty type gives an empty filter, which List then leaves out of the query.
std::string TypeFilter(std::string_view type) { return type.empty() ? "" : "type=" + Escape(type); }

// For example, ("min", 3) gives "min=3", and the peer waits for at least three records.
std::string Condition(std::string_view kind, std::size_t n) {
  return fmt::format("{}={}", kind, n);
}

}  // namespace

// Fails before creating anything when the peer's node dependencies are not installed.
Result<std::unique_ptr<SupplierPeer>> SupplierPeer::Start(SupplierPeerOptions options) {
  InitCurlOnce();
  if (!std::filesystem::exists(kPeerDir / "node_modules")) {
    return kovobus::Failf("supplier peer: {} has no node_modules; run scripts/setup",
                          kPeerDir.string());
  }
  // The constructor is private, so make_unique cannot reach it. Keeping the certificates under the
  // peer's own temporary directory ties their lifetime to the peer.
  std::unique_ptr<SupplierPeer> peer(new SupplierPeer());
  peer->dir_ = std::make_unique<TempDir>();
  auto certs = MakeTestCertificates(peer->dir_->Path());
  if (!certs) return kovobus::Fail(certs.error());
  peer->ca_file_ = certs->ca_file;
  peer->token_ = options.token;

  std::vector<std::string> argv = {
      "node",
      (kPeerDir / "server.js").string(),
      "--cert",
      certs->cert_file.string(),
      "--key",
      certs->key_file.string(),
      "--token",
      options.token,
      "--keep-alive-ms",
      std::to_string(options.keep_alive.count()),
  };
  // The simulation flags are passed only with simulate. The day start is passed only when set, so
  // an empty one leaves the peer to start at the current time.
  if (options.simulate) {
    argv.insert(argv.end(),
                {"--simulate", "--interval-ms", std::to_string(options.simulate_interval.count()),
                 "--day-length-s", std::to_string(options.simulate_day_length.count())});
    if (!options.simulate_day_start.empty()) {
      argv.insert(argv.end(), {"--day-start", options.simulate_day_start});
    }
  }
  // Stdout is captured so that the ready line can be read from it.
  auto process = ChildProcess::Start(argv, {.capture_stdout = true});
  if (!process) return kovobus::Fail(kovobus::Wrap(process.error(), "supplier peer: {}"));
  peer->process_ = std::move(*process);

  // The first line must be the ready JSON. Without it the process is killed and then waited for,
  // so the failure can report how it ended.
  auto line = peer->process_->ReadLine(kStartTimeout);
  if (!line) {
    peer->process_->Kill();
    return kovobus::Failf("supplier peer did not start ({}; {})", line.error().Text(),
                          DescribeWaitStatus(peer->process_->Wait()));
  }
  // If parsing fails, the peer is dropped on return and its destructor's Stop ends the process.
  try {
    json ready = json::parse(*line);
    // Implicit conversions from json throw json::exception when the value has another type, and
    // the catch below reports it with the raw line.
    peer->port_ = ready.at("port");
    peer->graphql_url_ = ready.at("graphqlUrl");
    peer->websocket_url_ = ready.at("websocketUrl");
    peer->control_url_ = ready.at("controlUrl");
  } catch (const json::exception& e) {
    return kovobus::Failf("supplier peer: unexpected ready line '{}': {}", *line, e.what());
  }
  return peer;
}

SupplierPeer::~SupplierPeer() { Stop(); }

// Sends SIGTERM, then reads and discards output until ReadLine fails at end of output or the
// deadline passes, and finally kills the process whichever way the loop ended.
void SupplierPeer::Stop() {
  if (!process_) return;
  // The peer writes nothing after its ready line: its output ends when it does.
  process_->Signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms as 1 ms rather than 0, which would end the wait
    // early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !process_->ReadLine(left)) break;
  }
  process_->Kill();
}

std::string SupplierPeer::Token() const {
  // SetToken may write token_ from another thread.
  std::lock_guard lock(mu_);
  return token_;
}

Result<json> SupplierPeer::Call(std::string_view method, const std::string& target,
                                const std::optional<json>& body,
                                std::chrono::milliseconds wait) const {
  // The handle and the header list are owned by unique_ptrs, so every return path frees them.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kovobus::Failf("supplier peer: curl_easy_init failed");
  std::string url = control_url_ + target;
  std::string method_text(method);
  // CURLOPT_POSTFIELDS does not copy its data, so request_body must live until curl_easy_perform
  // returns.
  std::string request_body = body ? body->dump() : "";
  std::string answer;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  // NOPROXY "*" keeps proxy environment variables away from the loopback control URL. NOSIGNAL
  // stops libcurl from using signals for timeouts, which is needed because calls may come from
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The peer may hold the answer for `wait`, and the margin covers the request itself. For
  // example, a 10000 ms wait gives a 20000 ms curl timeout, and a zero wait gives 10000 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((wait + kCallMargin).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (body) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
  }
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return kovobus::Failf("supplier peer: {} {}: {}", method, target, curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // 408 is the peer's report that its own wait condition timed out; the body holds what it had
  // instead, and it is put into the message.
  if (status == 408) {
    return kovobus::Failf("supplier peer: {} {}: not so within {}ms; the peer has: {}", method,
                          target, wait.count(), answer);
  }
  if (status != 200) {
    return kovobus::Failf("supplier peer: {} {}: HTTP {}: {}", method, target, status, answer);
  }
  try {
    return json::parse(answer);
  } catch (const json::exception& e) {
    return kovobus::Failf("supplier peer: {} {}: {}", method, target, e.what());
  }
}

// With a condition the peer is told how long to wait; without one the timeout is zeroed so Call
// allows only the margin. For example, path "/ws/messages", filter "type=subscribe", condition
// "min=2" and 5000 ms give "/ws/messages?type=subscribe&min=2&timeoutMs=5000".
Result<json> SupplierPeer::List(const std::string& path, const std::string& filter,
                                const std::string& condition,
                                std::chrono::milliseconds timeout) const {
  std::vector<std::string> params;
  if (!filter.empty()) params.push_back(filter);
  if (!condition.empty()) {
    params.push_back(condition);
    params.push_back(fmt::format("timeoutMs={}", timeout.count()));
  } else {
    timeout = {};
  }
  std::string target = params.empty() ? path : fmt::format("{}?{}", path, fmt::join(params, "&"));
  return Call("GET", target, std::nullopt, timeout);
}

// Uses Call's zero default wait. An answer without an integer under `key` is a failure that shows
// the whole answer.
Result<int> SupplierPeer::Reached(std::string_view method, const std::string& target,
                                  const json& body, std::string_view key) const {
  auto answer = Call(method, target, body);
  if (!answer) return kovobus::Fail(answer.error());
  auto n = answer->find(key);
  if (n == answer->end() || !n->is_number_integer()) {
    return kovobus::Failf("supplier peer: {} {}: no {} in {}", method, target, key, answer->dump());
  }
  return n->get<int>();
}

// token_ changes only after the peer has accepted the new token, so Token() never reports one the
// peer is not using.
Result<void> SupplierPeer::SetToken(const std::string& token) {
  auto done = Done(Call("PUT", "/token", json{{"token", token}}));
  if (done) {
    std::lock_guard lock(mu_);
    token_ = token;
  }
  return done;
}

Result<void> SupplierPeer::SetHomes(const json& homes) {
  return Done(Call("PUT", "/graphql/homes", homes));
}

Result<void> SupplierPeer::SetSubscriptionUrl(const std::string& url) {
  return Done(Call("PUT", "/graphql/subscription-url", json{{"url", url}}));
}

Result<void> SupplierPeer::ResetSubscriptionUrl() {
  // A null url tells the peer to go back to answering its own WebSocket URL.
  return Done(Call("PUT", "/graphql/subscription-url", json{{"url", nullptr}}));
}

// The content type and hold are sent only when set, so the peer applies its own defaults for them.
Result<void> SupplierPeer::FailNext(const Fault& fault) {
  json body = {{"status", fault.status},
               {"body", fault.body},
               {"delayMs", fault.delay.count()},
               {"times", fault.times}};
  if (!fault.content_type.empty()) body["contentType"] = fault.content_type;
  if (fault.hold) body["hold"] = true;
  return Done(Call("POST", "/graphql/faults", body));
}

Result<void> SupplierPeer::ClearFaults() {
  return Done(Call("DELETE", "/graphql/faults", std::nullopt));
}

// "count" asks the peer for exactly `count` held requests, not at least.
Result<std::vector<HttpRequestRecord>> SupplierPeer::WaitForHeldRequests(
    std::size_t count, std::chrono::milliseconds timeout) {
  return Records(List("/graphql/held", "", Condition("count", count), timeout), RequestFrom);
}

Result<int> SupplierPeer::ReleaseHeld() {
  // An empty object is sent because the release is a POST with a JSON body.
  return Reached("POST", "/graphql/release", json::object(), "released");
}

Result<std::vector<HttpRequestRecord>> SupplierPeer::Requests() {
  return Records(List("/graphql/requests", "", "", {}), RequestFrom);
}

Result<std::vector<HttpRequestRecord>> SupplierPeer::WaitForRequests(
    std::size_t min, std::chrono::milliseconds timeout) {
  return Records(List("/graphql/requests", "", Condition("min", min), timeout), RequestFrom);
}

Result<int> SupplierPeer::PushReading(const std::string& home_id, const json& reading) {
  // A single reading is sent as a burst of one.
  return PushReadings(home_id, {reading});
}

Result<int> SupplierPeer::PushReadings(const std::string& home_id,
                                       const std::vector<json>& readings) {
  return Reached("POST", "/ws/readings", json{{"homeId", home_id}, {"readings", readings}},
                 "subscriptions");
}

Result<int> SupplierPeer::PushNext(const std::string& home_id, const json& payload) {
  return Reached("POST", "/ws/next", json{{"homeId", home_id}, {"payload", payload}},
                 "subscriptions");
}

Result<int> SupplierPeer::Complete(const std::string& home_id) {
  return Reached("POST", "/ws/complete", json{{"homeId", home_id}}, "subscriptions");
}

Result<int> SupplierPeer::ErrorSubscription(const std::string& home_id, const json& errors) {
  return Reached("POST", "/ws/error", json{{"homeId", home_id}, {"errors", errors}},
                 "subscriptions");
}

Result<int> SupplierPeer::SendPing(const std::optional<json>& payload) {
  // Without a payload the peer gets {}, so no payload field is sent.
  json body = json::object();
  if (payload) body["payload"] = *payload;
  return Reached("POST", "/ws/ping", body, "connections");
}

Result<int> SupplierPeer::SendText(const std::string& text) {
  return Reached("POST", "/ws/send", json{{"text", text}}, "connections");
}

Result<int> SupplierPeer::SendOversizedFrame(std::size_t bytes) {
  return Reached("POST", "/ws/oversized", json{{"bytes", bytes}}, "connections");
}

Result<int> SupplierPeer::GoSilent() {
  return Reached("POST", "/ws/silence", json::object(), "connections");
}

Result<int> SupplierPeer::DropSocket() {
  return Reached("POST", "/ws/drop", json::object(), "connections");
}

Result<int> SupplierPeer::CloseConnections(int code, const std::string& reason, AfterClose after) {
  // Any value other than kCut or kSilence, kHandshake included, maps to "handshake".
  const char* then = after == AfterClose::kCut       ? "cut"
                     : after == AfterClose::kSilence ? "silence"
                                                     : "handshake";
  return Reached("POST", "/ws/close", json{{"code", code}, {"reason", reason}, {"after", then}},
                 "connections");
}

Result<int> SupplierPeer::StopReading() {
  return Reached("POST", "/ws/stall", json::object(), "connections");
}

// The three handshake-fault calls share one endpoint, so their faults queue together in call
// order, and they differ only in the fields they send.
Result<void> SupplierPeer::RefuseHandshake(int status, const std::string& body, int times) {
  return Done(Call("POST", "/ws/handshake-faults",
                   json{{"status", status}, {"body", body}, {"times", times}}));
}

Result<void> SupplierPeer::RefuseHandshakeCutShort(int status, const std::string& body) {
  // cutBody asks the peer to announce a longer body than it sends and then cut TCP.
  return Done(Call("POST", "/ws/handshake-faults",
                   json{{"status", status}, {"body", body}, {"cutBody", true}}));
}

Result<void> SupplierPeer::DelayHandshake(std::chrono::milliseconds delay, int times) {
  return Done(
      Call("POST", "/ws/handshake-faults", json{{"delayMs", delay.count()}, {"times", times}}));
}

Result<void> SupplierPeer::ClearHandshakeFaults() {
  return Done(Call("DELETE", "/ws/handshake-faults", std::nullopt));
}

Result<std::vector<WsConnectionRecord>> SupplierPeer::Connections() {
  return Records(List("/ws/connections", "", "", {}), ConnectionFrom);
}

Result<std::vector<WsConnectionRecord>> SupplierPeer::WaitForConnections(
    std::size_t min, std::chrono::milliseconds timeout) {
  return Records(List("/ws/connections", "", Condition("min", min), timeout), ConnectionFrom);
}

Result<std::vector<WsConnectionRecord>> SupplierPeer::WaitForOpenConnections(
    std::size_t count, std::chrono::milliseconds timeout) {
  return Records(List("/ws/connections", "open=true", Condition("count", count), timeout),
                 ConnectionFrom);
}

Result<std::vector<WsClientMessage>> SupplierPeer::ClientMessages(std::string_view type) {
  return Records(List("/ws/messages", TypeFilter(type), "", {}), MessageFrom);
}

Result<std::vector<WsClientMessage>> SupplierPeer::WaitForClientMessages(
    std::string_view type, std::size_t min, std::chrono::milliseconds timeout) {
  return Records(List("/ws/messages", TypeFilter(type), Condition("min", min), timeout),
                 MessageFrom);
}

Result<std::vector<WsSubscription>> SupplierPeer::Subscriptions() {
  return Records(List("/ws/subscriptions", "", "", {}), SubscriptionFrom);
}

Result<int> SupplierPeer::StartLoad(const std::vector<std::string>& homes, double rate,
                                    double seconds) {
  return Reached("POST", "/load", json{{"homes", homes}, {"rate", rate}, {"seconds", seconds}},
                 "readings");
}

Result<json> SupplierPeer::WaitForLoad(std::chrono::milliseconds timeout) {
  // The load listing holds one entry once the load has ended, so min=1 waits for that entry.
  auto listing = List("/load", "", Condition("min", 1), timeout);
  if (!listing) return kovobus::Fail(listing.error());
  // Guards front(): an answer that is not an array, or is empty, is a failure that shows what came
  // back.
  if (!listing->is_array() || listing->empty()) {
    return kovobus::Failf("supplier peer: GET /load: no result in {}", listing->dump());
  }
  return std::move(listing->front());
}

Result<std::vector<WsSubscription>> SupplierPeer::WaitForSubscriptions(
    std::size_t count, std::chrono::milliseconds timeout) {
  return Records(List("/ws/subscriptions", "", Condition("count", count), timeout),
                 SubscriptionFrom);
}

}  // namespace testing_support
