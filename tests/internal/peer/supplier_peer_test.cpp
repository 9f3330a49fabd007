// The supplier test peer, driven end to end without the adapter's clients:
// libcurl for the GraphQL API, a small Boost.Beast client for the
// "graphql-transport-ws" endpoint.
#include "support/supplier_peer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

// GCC 12 with the sanitizers wrongly finds an optional in Beast's HTTP parser
// "maybe uninitialized"; the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/assert_result.h"

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using kovobus::Result;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kHomesQuery[] =
    "{ viewer { homes { id type appNickname features { realTimeConsumptionEnabled } "
    "address { address1 address2 address3 } size } } }";
constexpr char kUrlQuery[] = "{ viewer { websocketSubscriptionUrl } }";

const json kHomes = json::parse(R"([
  {"id": "home-1", "type": "HOUSE", "appNickname": "Home",
   "features": {"realTimeConsumptionEnabled": true},
   "address": {"address1": "Birch Lane 4", "address2": null, "address3": "4021 Lindenfeld"},
   "size": 160},
  {"id": "home-2", "type": "APARTMENT", "appNickname": "",
   "features": {"realTimeConsumptionEnabled": false},
   "address": {"address1": "Harbour Street 17", "address2": "Flat 3B", "address3": null},
   "size": 72}
])");

// The subscription document as the adapter writes it.
std::string LiveMeasurementQuery(const std::string& home_id) {
  // The layout (newlines, four and eight spaces of indentation, no trailing newline) is part of
  // what is tested: SessionFromHandshakeToSubscription compares the peer's recorded query to this
  // string exactly. For "home-1" the result starts `subscription {\n
  // liveMeasurement(homeId:"home-1") {\n`, so any change in whitespace breaks that equality.
  std::string query = "subscription {\n    liveMeasurement(homeId:\"" + home_id + "\") {\n";
  // The same eleven field names, in the same order, as the list in Reading.
  for (const char* field : {"power", "lastMeterConsumption", "lastMeterProduction",
                            "powerProduction", "voltagePhase1", "voltagePhase2", "voltagePhase3",
                            "currentL1", "currentL2", "currentL3", "signalStrength"}) {
    query += std::string("        ") + field + "\n";
  }
  // Closes liveMeasurement's brace, then the subscription's brace.
  return query + "    }\n}";
}

// --- HTTPS with libcurl ---

struct HttpAnswer {
  // curl_easy_perform's result. CURLE_OK means a whole HTTP exchange took place, also when the
  // status is 401 or 500; only transport failures such as a refused connection or a timeout give
  // another code.
  CURLcode code = CURLE_OK;
  // Stays 0 when no response came, as the "slower than the client waits" case expects.
  long status = 0;
  std::string body;
};

// Trusted() fills token and ca_file from the peer, and each test case changes single fields from
// there.
struct PostOptions {
  std::string token;
  std::filesystem::path ca_file;  // empty: the system's trust store
  // Passed as CURLOPT_TIMEOUT_MS, so it bounds the whole transfer; running over it gives
  // CURLE_OPERATION_TIMEDOUT.
  std::chrono::milliseconds timeout = 10s;
  std::string resolve;  // a CURLOPT_RESOLVE entry ("host:port:address")
};

// libcurl's write callback, called once per received chunk; `out` is the string set by
// CURLOPT_WRITEDATA. Returning size * count tells libcurl that every byte was taken; returning
// less would abort the transfer with a write error.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends one synchronous POST on a fresh easy handle and never treats an HTTP status as an error:
// the caller reads code, status and body. The headers are the ones the adapter sends, which the
// peer records and AnswersTheHomesQueryAndRecordsTheRequest checks.
HttpAnswer PostQuery(const std::string& url, const std::string& query, const PostOptions& options) {
  HttpAnswer answer;
  // curl_easy_cleanup as the deleter frees the handle on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  // Dumping through json escapes the quotes and newlines that queries such as LiveMeasurementQuery
  // contain.
  std::string body = json{{"query", query}}.dump();
  // With an empty token the header still goes out, as "Bearer " followed by nothing.
  std::string auth = "Authorization: Bearer " + options.token;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: kestrelova-edge-enmira-app");
  headers = curl_slist_append(headers, auth.c_str());
  // A resolve list exists only when an entry is given; otherwise names resolve normally.
  curl_slist* resolve =
      options.resolve.empty() ? nullptr : curl_slist_append(nullptr, options.resolve.c_str());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_POSTFIELDS does not copy the data, so `body` must stay alive until curl_easy_perform
  // returns; as a local of this function it does.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts; several tests call PostQuery from
  // std::async threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  // The body is collected straight into the returned answer, chunk by chunk through Append.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  // Without ca_file libcurl uses its default trust store, which lacks the test CA; that gives the
  // CURLE_PEER_FAILED_VERIFICATION case.
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  answer.code = curl_easy_perform(h);
  // Also called after a failed transfer, where the status stays 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // Both lists are freed only after the transfer, because libcurl reads them during
  // curl_easy_perform; curl_slist_free_all on nullptr does nothing.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return answer;
}

// --- a minimal "graphql-transport-ws" client ---

// Its io_context runs on a thread of its own with a read always pending, so
// WebSocket pings are answered as a real client answers them; the test thread
// takes the received text frames from a queue. Every step has a deadline.
class WsClient {
 public:
  // Frames longer than `message_limit` bytes fail the connection, as they
  // do in the adapter.
  explicit WsClient(const std::filesystem::path& ca_file, std::size_t message_limit = 32768)
      : tls_(ssl::context::tls_client), ws_(ioc_, tls_) {
    // Trusts only the test CA, so a certificate the peer did not get from that CA fails the TLS
    // handshake.
    tls_.load_verify_file(ca_file.string());
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    // A larger message fails the pending read, which ends reading. OversizedFrameHasTheAskedSize
    // relies on this with the default of 32768 and a frame of 32769.
    ws_.read_message_max(message_limit);
    // Runs on the io thread and only while a read is in progress, which is why ReadNext keeps one
    // pending. Pongs are ignored. Pings are counted for Pings and WaitForPings. A close frame is
    // stored as soon as it arrives, before Beast finishes the closing handshake, which is what
    // CloseFrame waits on.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) return;
      std::lock_guard lock(mu_);
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::close) close_frame_ = ws_.reason();
      cv_.notify_all();
    });
    // Started last, once every member it uses exists; work_ keeps run() from returning while
    // nothing has been posted yet.
    io_ = std::jthread([this] { ioc_.run(); });
  }

  // stop() makes run() return despite work_ and a pending read, so join cannot hang; handlers that
  // never ran are dropped with ioc_.
  ~WsClient() {
    ioc_.stop();
    io_.join();
  }

  // TCP, TLS and the WebSocket handshake, offering `protocol` when not empty;
  // the handshake's answer must come within `timeout`.
  beast::error_code Connect(int port, const std::string& path,
                            const std::string& protocol = "graphql-transport-ws",
                            std::chrono::milliseconds timeout = 10s) {
    // Always the loopback address; only the port comes from the caller.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port));
    // The TCP connect and the TLS handshake use OnIo's default of 10s; the caller's timeout
    // applies only to the WebSocket handshake.
    auto ec = OnIo([&](auto done) { beast::get_lowest_layer(ws_).async_connect(endpoint, done); });
    if (!ec) {
      ec = OnIo(
          [&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
    }
    // A TCP or TLS failure returns here, before any HTTP is sent, so Answer() stays empty.
    if (ec) return ec;
    // The decorator runs later on the io thread during async_handshake, so it captures `protocol`
    // by value. With an empty protocol no Sec-WebSocket-Protocol header is sent, which
    // HandshakeWithoutTheSubProtocolIsClosed uses.
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& req) {
      req.set(http::field::user_agent, "kestrelova-edge-enmira-app");
      if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
    }));
    std::string host = "127.0.0.1:" + std::to_string(port);
    // answer_ is filled even when the upgrade is declined, so Answer() shows the status and body
    // of a refusal (HandshakeFaultsApplyInOrder).
    ec = OnIo([&](auto done) { ws_.async_handshake(answer_, host, path, done); }, timeout);
    // The first read starts only after a successful handshake, and it is posted so that it starts
    // on the io thread, like every other operation on the stream. From then on a read is always
    // pending.
    if (!ec) asio::post(ioc_, [this] { ReadNext(); });
    return ec;
  }

  // The handshake's HTTP answer, also of a refused handshake.
  const http::response<http::string_body>& Answer() const { return answer_; }

  // Writes `text`; after `timeout` the connection is cut and the write fails.
  beast::error_code Send(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    // `text` is captured by reference. That holds up because OnIo does not return before the write
    // completes, even after a timeout.
    return OnIo([&](auto done) { ws_.async_write(asio::buffer(text), done); }, timeout);
  }

  beast::error_code Init(const std::string& token) {
    // The peer compares payload.token with its own token; a "Bearer " prefix or a missing payload
    // gets the connection closed with 4403 (ConnectionInitIsCheckedAgainstTheToken).
    return Send(json{{"type", "connection_init"}, {"payload", {{"token", token}}}}.dump());
  }

  // The next text frame; nothing when none came in time or reading ended.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // Wakes on a new frame or on the end of reading, whichever comes first.
    cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
    // Frames already queued are still handed out after reading ended, because only the queue is
    // checked here. nullopt means a timeout, or reading ended with nothing left.
    if (frames_.empty()) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  json NextJson(std::chrono::milliseconds timeout = 10s) {
    auto frame = Next(timeout);
    // A missing frame gives a null json, which fails the callers' equality checks without
    // throwing. A frame that is not JSON makes json::parse throw.
    return frame ? json::parse(*frame) : json();
  }

  // Why reading ended, and the close frame the peer sent (if it sent one).
  // Waits for the end at most `timeout`.
  std::optional<std::pair<beast::error_code, websocket::close_reason>> End(
      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value, so a timeout gives nullopt rather than a stale pair.
    if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
    // Both values were set together when the read failed. close_.code is
    // websocket::close_code::none when the peer sent no close frame, as in
    // DroppedSocketEndsWithoutCloseFrame.
    return std::pair{read_error_, close_};
  }

  // The close frame the peer sent, as soon as it arrived (Beast answers it
  // and goes on waiting for the peer to end the connection).
  std::optional<websocket::close_reason> CloseFrame(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // Returns whatever is set by then, which is nullopt after a timeout.
    cv_.wait_for(lock, timeout, [&] { return close_frame_.has_value(); });
    return close_frame_;
  }

  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

  // `n` counts every ping since the connection began, not since this call; so WaitForPings(2)
  // returns at once once two pings have come in at any time.
  bool WaitForPings(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pings_ >= n; });
  }

  beast::error_code Close(websocket::close_reason reason) {
    // `reason` is captured by reference; OnIo waits for the close to complete, so it stays valid.
    return OnIo([&](auto done) { ws_.async_close(reason, done); });
  }

 private:
  // Starts an operation on the io thread and waits for its completion; after
  // `timeout` the connection is cut, which completes the operation.
  template <typename Start>
  beast::error_code OnIo(Start start, std::chrono::milliseconds timeout = 10s) {
    // The promise lives on this stack frame and the completion handler refers to it. That is why
    // the timeout path still waits for completion: returning earlier would leave the handler
    // writing into a destroyed promise.
    std::promise<beast::error_code> done;
    auto finished = done.get_future();
    // `start` runs on the io thread because the stream is not used from two threads at once. The
    // completion lambda keeps only the error code and ignores further arguments such as byte
    // counts.
    asio::post(ioc_,
               [&] { start([&done](beast::error_code ec, auto&&...) { done.set_value(ec); }); });
    // Completed in time: the operation's own error code, or success.
    if (finished.wait_for(timeout) == std::future_status::ready) return finished.get();
    // Closing the TCP socket makes the stuck operation complete with an error; that error is
    // discarded and timed_out is reported instead.
    asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
    // Relies on the close above to complete the operation, so this wait ends.
    finished.wait();
    return asio::error::timed_out;
  }

  void ReadNext() {
    // buffer_ is reused for every message. The handler runs on the io thread, and the control
    // callback runs inside this read.
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(mu_);
        // Any error ends reading for good: no new read is started, and ended_ never goes back to
        // false.
        if (ec) {
          ended_ = true;
          read_error_ = ec;
          // The close frame the peer sent, if any; its code stays none when the connection ended
          // without one.
          close_ = ws_.reason();
        } else {
          // Copies the whole message out, then empties the buffer so the next message starts
          // clean.
          frames_.push_back(beast::buffers_to_string(buffer_.data()));
          buffer_.consume(buffer_.size());
        }
        // Wakes Next, End, CloseFrame and WaitForPings alike; each one re-checks its own
        // condition.
        cv_.notify_all();
      }
      // Re-armed only after success and outside the lock, which keeps a read pending so control
      // frames keep being handled.
      if (!ec) ReadNext();
    });
  }

  asio::io_context ioc_;
  // Keeps ioc_.run() from returning while no operation is pending, such as between Connect and the
  // first Send; the destructor's stop() overrides it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  // Declared before ws_ because ws_ is constructed from it.
  ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  // Written by the handshake on the io thread; read by the test thread only after Connect has
  // returned.
  http::response<http::string_body> answer_;
  // Touched only on the io thread, by ReadNext.
  beast::flat_buffer buffer_;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool ended_ = false;
  beast::error_code read_error_;
  websocket::close_reason close_;
  // Set on arrival by the control callback, while close_ is set only once reading has ended.
  std::optional<websocket::close_reason> close_frame_;
  int pings_ = 0;

  std::jthread io_;  // last: runs ioc_ and so needs everything above
};

// A subscribe message shaped as the adapter sends it; SessionFromHandshakeToSubscription compares
// the peer's recorded raw message to this value.
json Subscribe(const std::string& id, const std::string& home_id) {
  return {
      {"id", id}, {"type", "subscribe"}, {"payload", {{"query", LiveMeasurementQuery(home_id)}}}};
}

// The "next" message the peer is expected to send for one reading on subscription `id`.
json NextFrame(const std::string& id, const json& live_measurement) {
  return {{"id", id},
          {"type", "next"},
          {"payload", {{"data", {{"liveMeasurement", live_measurement}}}}}};
}

// A reading as the peer answers it: all eleven fields, null where not given.
json Reading(json given) {
  // Holds exactly the eleven keys. Keys of `given` outside the list are dropped, and an explicit
  // null stays null. Example: {"power":512.5,"signalStrength":-71} gives power 512.5 and
  // signalStrength -71, with the other nine null.
  json reading = json::object();
  for (const char* field : {"power", "lastMeterConsumption", "lastMeterProduction",
                            "powerProduction", "voltagePhase1", "voltagePhase2", "voltagePhase3",
                            "currentL1", "currentL2", "currentL3", "signalStrength"}) {
    reading[field] = given.contains(field) ? given[field] : json();
  }
  return reading;
}

class SupplierPeerTest : public ::testing::Test {
 protected:
  // Default options; the derived fixtures override SetUp to start the peer their own way.
  void SetUp() override { StartPeer({}); }

  // A failed ASSERT here returns only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. Assigning peer_ destroys any previous peer, and only after the new
  // one has started.
  void StartPeer(SupplierPeerOptions options) {
    auto peer = SupplierPeer::Start(std::move(options));
    ASSERT_TRUE(peer) << peer.error().Text();
    peer_ = std::move(*peer);
  }

  // The right token and the test CA; each case changes single fields from here.
  PostOptions Trusted() const {
    PostOptions options;
    options.token = peer_->Token();
    options.ca_file = peer_->CaFile();
    return options;
  }

  // A client connected with the right token, past connection_ack.
  void Connect(WsClient& client) {
    // "/subscriptions" is the path of WebsocketUrl().
    auto ec = client.Connect(peer_->Port(), "/subscriptions");
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(client.Init(peer_->Token()));
    // The ack must be the very next frame, and it carries no payload key.
    ASSERT_EQ(client.NextJson(), json({{"type", "connection_ack"}}));
  }

  // A client subscribed to `home_id` with the subscription id "sub-1".
  void ConnectAndSubscribe(WsClient& client, const std::string& home_id) {
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    ASSERT_FALSE(client.Send(Subscribe("sub-1", home_id).dump()));
    // Waits until the peer has registered the subscription, so a following push reaches it instead
    // of reaching 0 subscriptions.
    ASSERT_OK(peer_->WaitForSubscriptions(1));
  }

  std::unique_ptr<SupplierPeer> peer_;
};

// --- process ---

TEST_F(SupplierPeerTest, StartsOnFreeLoopbackPortsAndStopsForGood) {
  EXPECT_GT(peer_->Port(), 0);
  EXPECT_EQ(peer_->GraphqlUrl(), fmt::format("https://127.0.0.1:{}/graphql", peer_->Port()));
  EXPECT_EQ(peer_->WebsocketUrl(), fmt::format("wss://127.0.0.1:{}/subscriptions", peer_->Port()));
  EXPECT_TRUE(std::filesystem::exists(peer_->CaFile()));

  // A second peer started while the first still runs must get a port of its own.
  auto second = SupplierPeer::Start();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE((*second)->Port(), peer_->Port());

  peer_->Stop();
  // A stopped peer answers Requests() with an error.
  EXPECT_FALSE(peer_->Requests());
  // Nothing listens on the port any more, so the connection is refused; the other peer keeps
  // working.
  EXPECT_EQ(PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted()).code, CURLE_COULDNT_CONNECT);
  EXPECT_OK((*second)->Requests());
}

// --- GraphQL over HTTPS ---

TEST_F(SupplierPeerTest, TlsIsVerifiedAgainstTheTestCa) {
  ASSERT_OK(peer_->SetHomes(kHomes));
  std::string localhost_url = fmt::format("https://localhost:{}/graphql", peer_->Port());
  std::string pin_localhost = fmt::format("localhost:{}:127.0.0.1", peer_->Port());
  struct Case {
    const char* name;
    std::string url;
    bool trust_test_ca;
    CURLcode code;
  } cases[] = {
      {"by address with the test CA", peer_->GraphqlUrl(), true, CURLE_OK},
      {"by name with the test CA", localhost_url, true, CURLE_OK},
      {"with the system trust store only", peer_->GraphqlUrl(), false,
       CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostOptions options = Trusted();
    // Clearing ca_file leaves libcurl on its default trust store.
    if (!c.trust_test_ca) options.ca_file.clear();
    options.resolve = pin_localhost;
    HttpAnswer answer = PostQuery(c.url, kHomesQuery, options);
    EXPECT_EQ(answer.code, c.code) << curl_easy_strerror(answer.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(answer.status, 200);
    }
  }
}

TEST_F(SupplierPeerTest, AnswersTheHomesQueryAndRecordsTheRequest) {
  ASSERT_OK(peer_->SetHomes(kHomes));
  HttpAnswer answer = PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted());
  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body), json({{"data", {{"viewer", {{"homes", kHomes}}}}}}));

  ASSERT_OK_AND_ASSIGN(auto requests, peer_->Requests());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/graphql");
  // Header names are recorded in lower case. "test-access-token" is the token Trusted() took from
  // peer_->Token().
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer test-access-token");
  EXPECT_EQ(requests[0].headers["user-agent"], "kestrelova-edge-enmira-app");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(json::parse(requests[0].body), json({{"query", kHomesQuery}}));
}

TEST_F(SupplierPeerTest, MissingHomeFieldsAreAnsweredAsNull) {
  // A home with only an id: every other field the query asks for comes back as null.
  ASSERT_OK(peer_->SetHomes(json::parse(R"([{"id": "bare"}])")));
  HttpAnswer answer = PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted());
  EXPECT_EQ(json::parse(answer.body)["data"]["viewer"]["homes"][0],
            json::parse(R"({"id": "bare", "type": null, "appNickname": null, "features": null,
                            "address": null, "size": null})"));
}

TEST_F(SupplierPeerTest, AnswersTheSubscriptionUrlAsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> set;  // nothing: back to the peer's own
    std::string answered;
  } cases[] = {
      {"its own endpoint first", std::nullopt, peer_->WebsocketUrl()},
      {"another endpoint", "wss://localhost:1/elsewhere", "wss://localhost:1/elsewhere"},
      {"an empty one", "", ""},
      {"its own again", std::nullopt, peer_->WebsocketUrl()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches give a Result, so one ASSERT_OK covers setting and resetting.
    ASSERT_OK(c.set ? peer_->SetSubscriptionUrl(*c.set) : peer_->ResetSubscriptionUrl());
    HttpAnswer answer = PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted());
    // An empty URL is answered as it was set, not replaced by the peer's own.
    EXPECT_EQ(json::parse(answer.body)["data"]["viewer"]["websocketSubscriptionUrl"], c.answered);
  }
}

TEST_F(SupplierPeerTest, AnswersAsTheTestsSay) {
  ASSERT_OK(peer_->SetHomes(kHomes));
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string token;
    std::chrono::milliseconds client_timeout;
    CURLcode code;
    long status;
    std::string body;  // a part of the answer's body
  } cases[] = {
      {"wrong token", std::nullopt, "stale-token", 10s, CURLE_OK, 401, "invalid or missing"},
      {"forced 401", Fault::Answer(401, R"({"message":"expired"})"), "", 10s, CURLE_OK, 401,
       "expired"},
      {"500", Fault::Answer(500, "upstream down", "text/plain"), "", 10s, CURLE_OK, 500,
       "upstream down"},
      {"GraphQL errors", Fault::Answer(200, R"({"data":null,"errors":[{"message":"boom"}]})"), "",
       10s, CURLE_OK, 200, R"("errors":[{"message":"boom"}])"},
      {"slow but in time", Fault::Slow(300ms), "", 10s, CURLE_OK, 200, "Birch Lane 4"},
      {"slower than the client waits", Fault::Slow(3s), "", 200ms, CURLE_OPERATION_TIMEDOUT, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is queued just before the request it is meant for.
    if (c.fault) ASSERT_OK(peer_->FailNext(*c.fault));
    PostOptions options = Trusted();
    if (!c.token.empty()) options.token = c.token;
    options.timeout = c.client_timeout;
    auto start = std::chrono::steady_clock::now();
    HttpAnswer answer = PostQuery(peer_->GraphqlUrl(), kHomesQuery, options);
    EXPECT_EQ(answer.code, c.code) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status);
    // find("") is 0, so this check passes trivially in the timeout case, whose body is empty.
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    if (c.fault) {
      // The elapsed time must be at least the shorter of the fault's delay and the client's
      // timeout: 300ms in "slow but in time", 200ms in "slower than the client waits".
      EXPECT_GE(std::chrono::steady_clock::now() - start,
                std::min(c.fault->delay, c.client_timeout));
    }

    // A fault is used up by one request.
    HttpAnswer next = PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted());
    // The follow-up request, sent with no fault queued, gets the normal answer.
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(json::parse(next.body)["data"]["viewer"]["homes"], kHomes);
  }
}

TEST_F(SupplierPeerTest, FaultsRepeatAsOftenAsAskedUntilCleared) {
  // Faults queue in order: two requests use up Times(2), the third gets the 500, and the fourth is
  // normal, giving 503, 503, 500, 200.
  ASSERT_OK(peer_->FailNext(Fault::Answer(503).Times(2)));
  ASSERT_OK(peer_->FailNext(Fault::Answer(500)));
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted()).status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 500, 200}));

  ASSERT_OK(peer_->FailNext(Fault::Answer(500).Times(100)));
  // Drops the 100 queued repeats, so the next request is answered normally.
  ASSERT_OK(peer_->ClearFaults());
  EXPECT_EQ(PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted()).status, 200);
}

TEST_F(SupplierPeerTest, HeldRequestsGetTheirAnswerOnlyOnceReleased) {
  ASSERT_OK(peer_->SetHomes(kHomes));
  struct Case {
    const char* name;
    Fault fault;
    long status;
    std::string body;  // a part of the answer's body
  } cases[] = {
      {"the normal answer", Fault::Held().Times(2), 200, "Birch Lane 4"},
      {"the fault's answer", Fault::Answer(503, "busy", "text/plain").UntilReleased().Times(2), 503,
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(peer_->FailNext(c.fault));
    auto post = [&] { return PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted()); };
    // Each post runs on its own thread, because a held request blocks until ReleaseHeld.
    auto first = std::async(std::launch::async, post);
    auto second = std::async(std::launch::async, post);
    // Returns the records of the held requests once two are held; both carry the homes query.
    ASSERT_OK_AND_ASSIGN(auto held, peer_->WaitForHeldRequests(2));
    EXPECT_EQ(held[0].path, "/graphql");
    EXPECT_EQ(json::parse(held[1].body), json({{"query", kHomesQuery}}));

    // A request after them is answered while they still wait.
    EXPECT_EQ(PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted()).status, 200);
    // wait_for(0s) checks that the request is still pending without blocking.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

    // Returns how many held requests were released.
    ASSERT_OK_AND_ASSIGN(int released, peer_->ReleaseHeld());
    EXPECT_EQ(released, 2);
    for (auto* pending : {&first, &second}) {
      HttpAnswer answer = pending->get();
      EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    }
    // Nothing stays held after the release, and releasing again frees none.
    ASSERT_OK(peer_->WaitForHeldRequests(0));
    ASSERT_OK_AND_ASSIGN(int again, peer_->ReleaseHeld());
    EXPECT_EQ(again, 0);
  }
}

TEST_F(SupplierPeerTest, AHeldRequestEndsWithItsClientOrIsAnsweredWhenThePeerStops) {
  ASSERT_OK(peer_->FailNext(Fault::Held().Times(2)));
  PostOptions impatient = Trusted();
  // Gives up after 2s, while the held request would wait forever.
  impatient.timeout = 2s;
  auto given_up = std::async(std::launch::async,
                             [&] { return PostQuery(peer_->GraphqlUrl(), kUrlQuery, impatient); });
  ASSERT_OK(peer_->WaitForHeldRequests(1));
  EXPECT_EQ(given_up.get().code, CURLE_OPERATION_TIMEDOUT);
  // Gone with its client: nothing is left to release.
  ASSERT_OK(peer_->WaitForHeldRequests(0));

  auto waiting = std::async(std::launch::async,
                            [&] { return PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted()); });
  ASSERT_OK(peer_->WaitForHeldRequests(1));
  // Stop answers the still-held request normally rather than cutting it; here that is the URL
  // query's answer with the peer's own endpoint.
  peer_->Stop();
  HttpAnswer answer = waiting.get();
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body)["data"]["viewer"]["websocketSubscriptionUrl"],
            peer_->WebsocketUrl());
}

TEST_F(SupplierPeerTest, WaitingForRequestsBlocksUntilTheyArriveOrTimesOut) {
  // Blocks, so it runs on another thread while this one sends the two requests.
  auto waiting = std::async(std::launch::async, [&] { return peer_->WaitForRequests(2); });
  PostQuery(peer_->GraphqlUrl(), kUrlQuery, Trusted());
  PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted());
  auto requests = waiting.get();
  ASSERT_TRUE(requests) << requests.error().Text();
  EXPECT_EQ(requests->size(), 2u);

  auto late = peer_->WaitForRequests(3, 50ms);
  ASSERT_FALSE(late);
  // The error text names the time waited, "within 50ms".
  EXPECT_NE(late.error().Text().find("within 50ms"), std::string::npos) << late.error().Text();
}

// --- "graphql-transport-ws" ---

TEST_F(SupplierPeerTest, SessionFromHandshakeToSubscription) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  // The peer answered with the subprotocol the client offered.
  EXPECT_EQ(client.Answer()[http::field::sec_websocket_protocol], "graphql-transport-ws");
  ASSERT_FALSE(client.Send(Subscribe("sub-1", "home-1").dump()));

  ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(1));
  EXPECT_EQ(subs[0].id, "sub-1");
  EXPECT_EQ(subs[0].home_id, "home-1");
  EXPECT_EQ(subs[0].query, LiveMeasurementQuery("home-1"));

  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].path, "/subscriptions");
  EXPECT_EQ(connections[0].protocol, "graphql-transport-ws");
  EXPECT_EQ(connections[0].headers["sec-websocket-protocol"], "graphql-transport-ws");
  EXPECT_EQ(connections[0].headers["user-agent"], "kestrelova-edge-enmira-app");
  EXPECT_TRUE(connections[0].open);

  ASSERT_OK_AND_ASSIGN(auto sent, peer_->ClientMessages());
  // Exactly connection_init and subscribe were received; raw is the frame's text as sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "connection_init");
  EXPECT_EQ(sent[0].payload, json({{"token", "test-access-token"}}));
  EXPECT_FALSE(sent[0].binary);
  EXPECT_EQ(sent[1].type, "subscribe");
  EXPECT_EQ(sent[1].id, "sub-1");
  EXPECT_EQ(json::parse(sent[1].raw), Subscribe("sub-1", "home-1"));
}

TEST_F(SupplierPeerTest, PushedReadingsArriveInOrderWithNullsForWhatIsMissing) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));

  // Covers a given value, an explicit null and an empty object, which becomes all eleven fields
  // null.
  std::vector<json> readings = {
      {{"power", 512.5}, {"signalStrength", -71}},
      {{"power", nullptr}, {"voltagePhase1", 229.9}, {"currentL3", 1.25}},
      json::object(),
  };
  // Twenty more readings, each with a different value, so any reordering would show.
  for (int i = 0; i < 20; ++i) readings.push_back({{"lastMeterConsumption", 100.0 + i}});
  // The result is the number of subscriptions reached: this one client.
  ASSERT_OK_AND_ASSIGN(int reached, peer_->PushReadings("home-1", readings));
  EXPECT_EQ(reached, 1);
  for (const json& reading : readings) {
    EXPECT_EQ(client.NextJson(), NextFrame("sub-1", Reading(reading)));
  }
  // No subscription exists for home-2, so nothing is reached.
  ASSERT_OK_AND_ASSIGN(int other_home, peer_->PushReading("home-2", {{"power", 1.0}}));
  EXPECT_EQ(other_home, 0);
}

TEST_F(SupplierPeerTest, RawNextPayloadsKeepTheirPlaceAmongReadings) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));
  // Keys that the adapter does not expect; PushNext sends the payload unchanged inside a "next"
  // frame.
  json raw = json::parse(
      R"({"Data": {"liveMeasurement": {"power": 7}}, "Errors": [{"message": "partial"}]})");
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
  ASSERT_OK(peer_->PushNext("home-1", raw));
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 2.0}}));
  EXPECT_EQ(client.NextJson(), NextFrame("sub-1", Reading({{"power", 1.0}})));
  EXPECT_EQ(client.NextJson(), json({{"id", "sub-1"}, {"type", "next"}, {"payload", raw}}));
  EXPECT_EQ(client.NextJson(), NextFrame("sub-1", Reading({{"power", 2.0}})));
}

TEST_F(SupplierPeerTest, SubscriptionsEnd) {
  struct Case {
    const char* name;
    std::function<Result<int>(SupplierPeer&)> end;
    json frame;  // what the client gets after its reading
  } cases[] = {
      {"completed by the peer",
       [](SupplierPeer& p) { return p.Complete("home-1"); },
       {{"id", "sub-1"}, {"type", "complete"}}},
      {"failed by the peer",
       [](SupplierPeer& p) {
         return p.ErrorSubscription("home-1",
                                    json::parse(R"([{"message": "a"}, {"message": "b"}])"));
       },
       json::parse(
           R"({"id": "sub-1", "type": "error", "payload": [{"message": "a"}, {"message": "b"}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(peer_->CaFile());
    ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));
    // The reading must arrive before the frame that ends the subscription.
    ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
    ASSERT_OK_AND_ASSIGN(int reached, c.end(*peer_));
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(client.NextJson(), NextFrame("sub-1", Reading({{"power", 1.0}})));
    EXPECT_EQ(client.NextJson(), c.frame);
    // After the end the peer holds no subscription, so the next push reaches nobody.
    ASSERT_OK(peer_->WaitForSubscriptions(0));
    ASSERT_OK_AND_ASSIGN(int after, peer_->PushReading("home-1", {{"power", 2.0}}));
    EXPECT_EQ(after, 0);
    // Ending a subscription leaves the connection open; the client closes it normally.
    ASSERT_FALSE(client.Close(websocket::close_code::normal));
    ASSERT_OK(peer_->WaitForOpenConnections(0));
  }
}

TEST_F(SupplierPeerTest, ClientCompleteEndsTheSubscription) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));
  // The client's own complete for "sub-1" removes the subscription at the peer.
  ASSERT_FALSE(client.Send(R"({"id":"sub-1","type":"complete"})"));
  ASSERT_OK(peer_->WaitForSubscriptions(0));
  ASSERT_OK_AND_ASSIGN(auto completes, peer_->ClientMessages("complete"));
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].id, "sub-1");
}

TEST_F(SupplierPeerTest, WaitingForSubscriptionsBlocksUntilTheClientSubscribes) {
  // Started before the client connects, to show that the wait blocks until both subscribe messages
  // arrive.
  auto waiting = std::async(std::launch::async, [&] { return peer_->WaitForSubscriptions(2); });
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  ASSERT_FALSE(client.Send(Subscribe("a", "home-1").dump()));
  ASSERT_FALSE(client.Send(Subscribe("b", "home-2").dump()));
  auto subs = waiting.get();
  ASSERT_TRUE(subs) << subs.error().Text();
  EXPECT_EQ(subs->size(), 2u);
  // Only two subscriptions exist, so waiting for three fails after 50ms.
  EXPECT_FALSE(peer_->WaitForSubscriptions(3, 50ms));
}

TEST_F(SupplierPeerTest, PingIsAnsweredWithThePongRecordedAsSent) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  ASSERT_OK_AND_ASSIGN(int reached, peer_->SendPing());
  EXPECT_EQ(reached, 1);
  // A ping without payload has no payload key at all, as the raw text comparison shows.
  EXPECT_EQ(client.Next(), R"({"type":"ping"})");
  ASSERT_OK(peer_->SendPing(json{{"n", 2}}));
  EXPECT_EQ(client.NextJson(), json::parse(R"({"type":"ping","payload":{"n":2}})"));

  // The spaces show that the peer records the raw text as received, not a re-serialized form.
  const std::string pong = R"({ "type": "pong" })";
  ASSERT_FALSE(client.Send(pong));
  ASSERT_OK_AND_ASSIGN(auto pongs, peer_->WaitForClientMessages("pong", 1));
  EXPECT_EQ(pongs[0].raw, pong);
}

TEST_F(SupplierPeerTest, ConnectionInitIsCheckedAgainstTheToken) {
  struct Case {
    const char* name;
    std::string init;
    bool accepted;
  } cases[] = {
      {"right token", R"({"type":"connection_init","payload":{"token":"test-access-token"}})",
       true},
      {"wrong token", R"({"type":"connection_init","payload":{"token":"stale"}})", false},
      {"bearer prefix",
       R"({"type":"connection_init","payload":{"token":"Bearer test-access-token"}})", false},
      {"no payload", R"({"type":"connection_init"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(peer_->CaFile());
    // Connects without the Connect helper so that each case sends its own init.
    ASSERT_FALSE(client.Connect(peer_->Port(), "/subscriptions"));
    ASSERT_FALSE(client.Send(c.init));
    if (c.accepted) {
      EXPECT_EQ(client.NextJson(), json({{"type", "connection_ack"}}));
      continue;
    }
    auto end = client.End();
    ASSERT_TRUE(end);
    // closed means a full closing handshake took place, with the peer's code 4403.
    EXPECT_EQ(end->first, websocket::error::closed);
    EXPECT_EQ(end->second.code, 4403);
  }
}

TEST_F(SupplierPeerTest, HandshakeWithoutTheSubProtocolIsClosed) {
  WsClient client(peer_->CaFile());
  // No subprotocol is offered; the upgrade itself still succeeds, and then the peer closes with
  // 4406.
  ASSERT_FALSE(client.Connect(peer_->Port(), "/subscriptions", ""));
  auto end = client.End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->second.code, 4406);
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  EXPECT_EQ(connections[0].protocol, "");
}

TEST_F(SupplierPeerTest, HandshakeFaultsApplyInOrder) {
  // Handshake faults queue in order: the first connection is refused, the second is delayed 5s,
  // and the third is normal.
  ASSERT_OK(peer_->RefuseHandshake(503, "down for maintenance"));
  ASSERT_OK(peer_->DelayHandshake(5s));
  {
    WsClient refused(peer_->CaFile());
    // Beast reports a non-101 answer as upgrade_declined, and Answer() still holds its status and
    // body.
    EXPECT_EQ(refused.Connect(peer_->Port(), "/subscriptions"), websocket::error::upgrade_declined);
    EXPECT_EQ(refused.Answer().result_int(), 503u);
    EXPECT_EQ(refused.Answer().body(), "down for maintenance");
  }
  {
    WsClient impatient(peer_->CaFile());
    // 200ms is shorter than the 5s delay, so OnIo cuts the connection and reports timed_out.
    EXPECT_EQ(impatient.Connect(peer_->Port(), "/subscriptions", "graphql-transport-ws", 200ms),
              asio::error::timed_out);
  }
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));

  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  // The refused and the timed-out connections are recorded too, in the order they came.
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[0].refused_status, 503);
  EXPECT_EQ(connections[0].headers["user-agent"], "kestrelova-edge-enmira-app");
  EXPECT_EQ(connections[1].refused_status, 0);
  EXPECT_EQ(connections[2].refused_status, 0);
  EXPECT_TRUE(connections[2].open);
}

TEST_F(SupplierPeerTest, ClientCloseCodeIsRecorded) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  // A custom code with a reason text, to show that both are recorded as sent.
  websocket::close_reason bye(4000);
  bye.reason = "bye";
  ASSERT_FALSE(client.Close(bye));
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  EXPECT_FALSE(connections[0].open);
  EXPECT_EQ(connections[0].close_code, 4000);
  EXPECT_EQ(connections[0].close_reason, "bye");
}

TEST_F(SupplierPeerTest, DroppedSocketEndsWithoutCloseFrame) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));
  // Cuts the connection without a close frame.
  ASSERT_OK_AND_ASSIGN(int reached, peer_->DropSocket());
  EXPECT_EQ(reached, 1);
  auto end = client.End();
  ASSERT_TRUE(end);
  // The read ends with an error other than closed, with no close frame.
  EXPECT_NE(end->first, websocket::error::closed);
  EXPECT_EQ(end->second.code, websocket::close_code::none);
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  ASSERT_OK(peer_->WaitForSubscriptions(0));
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  // The peer records 1006 for a connection that ended without a close frame.
  EXPECT_EQ(connections[0].close_code, 1006);
}

TEST_F(SupplierPeerTest, CloseFrameWithTheCodeThenAsAsked) {
  struct Case {
    std::string name;
    AfterClose after;
    bool ends;     // the peer ends TLS and TCP (cleanly or not)
    int recorded;  // the close code the peer records; -1: not told for sure
  };
  const Case cases[] = {
      // The client's answer echoes the code.
      {"closing handshake", AfterClose::kHandshake, true, 4403},
      // 1006, unless the client's answer came in before the cut.
      {"TCP cut", AfterClose::kCut, true, -1},
      {"silence", AfterClose::kSilence, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(peer_->CaFile());
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    // Sends a close frame with 4403 and "Forbidden" on every open connection, then acts as `after`
    // says.
    ASSERT_OK_AND_ASSIGN(int reached, peer_->CloseConnections(4403, "Forbidden", c.after));
    EXPECT_EQ(reached, 1);
    // Returns as soon as the frame arrives, before the connection ends, so it works in the silence
    // case too.
    auto frame = client.CloseFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, 4403);
    EXPECT_EQ(frame->reason, "Forbidden");
    if (c.ends) {
      auto end = client.End();
      ASSERT_TRUE(end);
      if (c.after == AfterClose::kHandshake) {
        EXPECT_EQ(end->first, websocket::error::closed) << end->first.message();
      }
      ASSERT_OK(peer_->WaitForOpenConnections(0));
    } else {
      // Silence has no event to wait for: the client's answer is sent by now.
      EXPECT_FALSE(client.End(500ms));
    }
    ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
    // The connection stays open at the peer only in the silence case.
    EXPECT_EQ(connections.back().open, !c.ends);
    if (c.recorded >= 0) {
      EXPECT_EQ(connections.back().close_code, c.recorded);
    }
  }
}

TEST_F(SupplierPeerTest, RefusedHandshakeCutShortFailsTheClientsRead) {
  // The refusal is cut short, so the client's read fails with an error other than
  // upgrade_declined, while the peer records 401.
  ASSERT_OK(peer_->RefuseHandshakeCutShort(401, "token exp"));
  WsClient client(peer_->CaFile());
  auto ec = client.Connect(peer_->Port(), "/subscriptions");
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::upgrade_declined) << "the answer was read whole";
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].refused_status, 401);
}

TEST_F(SupplierPeerTest, OversizedFrameHasTheAskedSize) {
  {
    // 1 << 20 is 1048576, so a 40000-byte frame fits.
    WsClient unlimited(peer_->CaFile(), 1 << 20);
    ASSERT_NO_FATAL_FAILURE(Connect(unlimited));
    ASSERT_OK(peer_->SendOversizedFrame(40000));
    auto frame = unlimited.Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 40000u);
    EXPECT_EQ(json::parse(*frame)["type"], "ping");
  }
  WsClient limited(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(limited));
  // One byte over the default limit of 32768: the read fails and ends the connection, and nothing
  // is queued.
  ASSERT_OK(peer_->SendOversizedFrame(32769));
  EXPECT_TRUE(limited.End());
  EXPECT_FALSE(limited.Next(0ms));
}

class KeepAlivePeerTest : public SupplierPeerTest {
 protected:
  void SetUp() override {
    SupplierPeerOptions options;
    // Long enough for a client on a loaded machine to answer each ping in
    // time, short enough to see several of them.
    options.keep_alive = 300ms;
    StartPeer(options);
  }
};

TEST_F(KeepAlivePeerTest, SilentPeerSendsNothingButKeepsTheConnection) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, "home-1"));
  // These are the peer's keep-alive pings, WebSocket control frames counted by the control
  // callback.
  ASSERT_TRUE(client.WaitForPings(2));

  // From here on the peer sends neither text frames nor control pings, as the checks below expect.
  ASSERT_OK_AND_ASSIGN(int reached, peer_->GoSilent());
  EXPECT_EQ(reached, 1);
  int pings = client.Pings();
  ASSERT_OK(peer_->SendPing());
  // The graphql ping and the reading are both swallowed by the silent peer.
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
  // Silence has no event to wait for: give the peer five keep-alive intervals.
  EXPECT_FALSE(client.Next(1500ms).has_value());
  EXPECT_LE(client.Pings(), pings + 1);  // one may have been under way
  // The connection must not have ended.
  EXPECT_FALSE(client.End(0ms));
  ASSERT_OK_AND_ASSIGN(auto open, peer_->Connections());
  EXPECT_TRUE(open[0].open);
}

TEST_F(KeepAlivePeerTest, PeerThatStopsReadingStallsTheClientsWrites) {
  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  ASSERT_TRUE(client.WaitForPings(2));

  // The peer stops reading from the connection, so nothing the client writes gets through.
  ASSERT_OK_AND_ASSIGN(int reached, peer_->StopReading());
  EXPECT_EQ(reached, 1);
  int pings = client.Pings();
  // Far more than TCP's buffers hold: the write cannot end while the peer
  // reads nothing, and no ping of the peer cuts the connection meanwhile.
  EXPECT_EQ(client.Send(std::string(16 << 20, 'x'), 1500ms), asio::error::timed_out);
  EXPECT_LE(client.Pings(), pings + 1);  // one may have been under way
  ASSERT_OK_AND_ASSIGN(auto messages, peer_->ClientMessages());
  EXPECT_EQ(messages.size(), 1u) << "only connection_init was read";
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].open);
}

// --- demo mode ---

class SimulatingPeerTest : public SupplierPeerTest {
 protected:
  void SetUp() override {
    SupplierPeerOptions options;
    options.simulate = true;
    // The peer sends a simulated reading every 20ms.
    options.simulate_interval = 20ms;
    StartPeer(options);
  }
};

TEST_F(SimulatingPeerTest, StreamsPlausibleReadingsForItsHomes) {
  HttpAnswer answer = PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted());
  json homes = json::parse(answer.body)["data"]["viewer"]["homes"];
  // The simulating peer has homes of its own; SetHomes is never called here.
  ASSERT_GE(homes.size(), 2u);
  std::string home_id = homes[0]["id"];

  WsClient client(peer_->CaFile());
  ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, home_id));
  double register_before = 0;
  int with_voltages = 0;
  for (int i = 0; i < 6; ++i) {
    json frame = client.NextJson();
    ASSERT_EQ(frame["type"], "next") << frame.dump();
    json m = frame["payload"]["data"]["liveMeasurement"];
    EXPECT_GE(m["power"].get<double>(), 0.0);
    // The consumption register never goes down from one reading to the next.
    EXPECT_GE(m["lastMeterConsumption"].get<double>(), register_before);
    register_before = m["lastMeterConsumption"];
    // Readings without voltages count toward the register check only.
    if (m["voltagePhase1"].is_null()) continue;
    ++with_voltages;
    for (const char* phase : {"voltagePhase1", "voltagePhase2", "voltagePhase3"}) {
      // Each phase voltage lies within 220 to 240.
      EXPECT_NEAR(m[phase].get<double>(), 230.0, 10.0);
    }
    EXPECT_TRUE(m["signalStrength"].is_number_integer());
  }
  // At least one of the six readings carried voltages.
  EXPECT_GE(with_voltages, 1);
}

// An hour of a compressed demo day (a day in 4 minutes, a reading every 2
// simulated minutes) in one home: the solar home feeds in at noon and draws at
// night, the flat without panels never feeds in. The meter's flows are net:
// never drawing and feeding in at once, and the register of the flow grows.
// Without panels every phase draws, so the phases' currents account for the
// whole power.
TEST_F(SupplierPeerTest, SimulatedDayFollowsTheSunAndTheHousehold) {
  struct Case {
    const char* name;
    const char* start;
    std::size_t home;  // index among the peer's homes: 0 has panels, 1 has none
    bool feeds_in;     // mostly feeding in, or never
  };
  const Case cases[] = {
      {"solar home at noon", "12:30", 0, true},
      {"solar home at night", "01:00", 0, false},
      {"flat at noon", "12:30", 1, false},
  };
  constexpr int kReadings = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupplierPeerOptions options;
    options.simulate = true;
    options.simulate_interval = 20ms;
    options.simulate_day_length = 240s;
    options.simulate_day_start = c.start;
    // Each case starts a fresh peer; the previous one is destroyed once the new one has started.
    ASSERT_NO_FATAL_FAILURE(StartPeer(options));
    json homes = json::parse(PostQuery(peer_->GraphqlUrl(), kHomesQuery, Trusted()).body);
    // at() throws if the peer has fewer homes than c.home + 1.
    std::string home_id = homes["data"]["viewer"]["homes"].at(c.home)["id"];

    WsClient client(peer_->CaFile());
    ASSERT_NO_FATAL_FAILURE(ConnectAndSubscribe(client, home_id));
    int feeding_in = 0;
    json first;
    json last;
    for (int i = 0; i < kReadings; ++i) {
      json frame = client.NextJson();
      ASSERT_EQ(frame["type"], "next") << frame.dump();
      json m = frame["payload"]["data"]["liveMeasurement"];
      // The first reading is kept for the register comparison at the end.
      if (first.is_null()) first = m;
      last = m;
      double power = m["power"];
      double production = m["powerProduction"];
      EXPECT_GE(power, 0.0) << m.dump();
      EXPECT_GE(production, 0.0) << m.dump();
      // Net flow: power and production are never both positive in the same reading.
      EXPECT_FALSE(power > 0 && production > 0) << m.dump();
      if (production > 0) ++feeding_in;
      // Checked only where nothing is fed in and currents are present.
      if (!c.feeds_in && !m["currentL1"].is_null()) {
        double phases = 0;
        for (int n = 1; n <= 3; ++n) {
          phases += m[fmt::format("voltagePhase{}", n)].get<double>() *
                    m[fmt::format("currentL{}", n)].get<double>();
        }
        // The sum of voltage times current over the three phases must come within 6.0 of power.
        EXPECT_NEAR(phases, power, 6.0) << m.dump();
      }
    }
    if (c.feeds_in) {
      // More than half of the 30 readings (more than 15) must be feeding in.
      EXPECT_GT(feeding_in, kReadings / 2);
      EXPECT_GT(last["lastMeterProduction"].get<double>(),
                first["lastMeterProduction"].get<double>());
    } else {
      EXPECT_EQ(feeding_in, 0);
      // Never feeding in leaves the production register unchanged, while consumption must grow.
      EXPECT_EQ(last["lastMeterProduction"], first["lastMeterProduction"]);
      EXPECT_GT(last["lastMeterConsumption"].get<double>(),
                first["lastMeterConsumption"].get<double>());
    }
  }
}

}  // namespace
}  // namespace testing_support
