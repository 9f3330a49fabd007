#include "internal/stream/ws_connection.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// GCC 12 reports false maybe-uninitialized warnings from inside Beast and Asio
// templates (most of all under the sanitizers); they are instantiated all over
// this file, so the warning is off for all of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/api/curl_transport.h"
#include "kovobus/event_loop.h"
#include "kovobus/util/duration.h"

namespace enmira::stream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsUrl {
  std::string host;  // without brackets
  std::string port;
  std::string target;       // path and query
  std::string host_header;  // host[:port] as the Host header wants it
};

kovobus::Result<WsUrl> ParseWsUrl(const std::string& url) {
  api::InitCurl();
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return kovobus::Failf("cannot parse the websocket url: out of memory");
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return kovobus::Failf("cannot parse the websocket url: {}", curl_url_strerror(code));
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text != nullptr) {
      out = text;
    }
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "wss") {
    return kovobus::Failf("unsupported websocket scheme '{}', only wss is spoken", scheme);
  }
  WsUrl out;
  out.host = part(CURLUPART_HOST);
  std::string explicit_port = part(CURLUPART_PORT);
  out.port = explicit_port.empty() ? "443" : explicit_port;
  out.target = part(CURLUPART_PATH);
  if (out.target.empty()) out.target = "/";
  std::string query = part(CURLUPART_QUERY);
  if (!query.empty()) out.target += "?" + query;
  out.host_header = out.host;
  if (!explicit_port.empty()) out.host_header += ":" + explicit_port;
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return kovobus::Failf("cannot parse the websocket url: no host");
  return out;
}

// The TLS stream under the WebSocket, with a tap on what is read. Beast
// hands the answer to a handshake back only when it read it whole; while the
// tap is open, every byte read is kept as well, so that the answer of a
// handshake whose read failed half-way can be read back.
class TappedStream {
 public:
  using next_layer_type = beast::ssl_stream<beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;

  TappedStream(asio::io_context& ioc, ssl::context& ctx) : next_(ioc, ctx) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void OpenTap() {
    tapped_.clear();
    tapping_ = true;
  }
  // Closes the tap and gives what went through it.
  std::string CloseTap() {
    tapping_ = false;
    return std::exchange(tapped_, {});
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [this](auto done, const MutableBufferSequence& into) {
          next_.async_read_some(
              into, [this, into, done = std::move(done)](error_code ec, std::size_t n) mutable {
                if (tapping_) {
                  const std::size_t old = tapped_.size();
                  tapped_.resize(old + n);
                  asio::buffer_copy(asio::buffer(tapped_.data() + old, n), into, n);
                }
                std::move(done)(ec, n);
              });
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  next_layer_type next_;
  bool tapping_ = false;
  std::string tapped_;
};

// Closing the WebSocket tears the TLS stream down as Beast does it.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TappedStream& stream, TeardownHandler&& handler) {
  using beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// The answer to a handshake as far as `raw` holds it; a result of 0 when not
// even its header is there.
http::response<http::string_body> PartialAnswer(const std::string& raw) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  asio::const_buffer rest(raw.data(), raw.size());
  error_code ec;
  while (rest.size() > 0) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec || used == 0) break;
  }
  if (!parser.is_header_done()) {
    http::response<http::string_body> none;
    none.result(0u);
    return none;
  }
  return parser.release();
}

bool IsIpAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// What an operation on the I/O thread hands back to its waiting caller.
struct Outcome {
  error_code ec;
  bool timed_out = false;
  int close_code = -1;  // a close frame arrived: its code
  std::string text;
  // A dial only: the answer's header arrived but its body could not be
  // read, and closing the refused connection failed.
  error_code answer_read_error;
  error_code close_error;
};

}  // namespace

class WsConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Stream = websocket::stream<TappedStream>;
  using Done = std::function<void(Outcome)>;

  Impl(kovobus::EventLoop& loop, ssl::context ctx)
      : loop_(loop),
        ioc_(loop_.Context()),
        ctx_(std::move(ctx)),
        resolver_(ioc_),
        ws_(ioc_, ctx_),
        timer_(ioc_),
        read_timer_(ioc_),
        write_timer_(ioc_) {
    response_.result(0u);
    // Runs on the loop, inside a read.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) OnCloseFrame();
    });
  }

  void Close() {
    asio::post(ioc_, [self = shared_from_this()] { self->CloseNow(); });
  }

  // Runs `start` on the loop and waits for the outcome it hands to its
  // `Done`. A stop closes the socket, which ends every pending operation.
  // Never on the loop's own thread: the wait would hold up the operation.
  Outcome Run(std::stop_token stop, std::function<void(Done)> start) {
    if (loop_.InLoop()) {
      Outcome out;
      out.ec = asio::error::operation_not_supported;
      return out;
    }
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    std::stop_callback on_stop(stop, [this] { Close(); });
    Begin([promise](Outcome out) { promise->set_value(std::move(out)); }, std::move(start));
    return future.get();
  }

  // Runs `start` on the loop; `done` gets the outcome there. A connection
  // already closed fails at once.
  void Begin(Done done, std::function<void(Done)> start) {
    asio::post(ioc_, [self = shared_from_this(), done = std::move(done),
                      start = std::move(start)]() mutable {
      if (self->closed_) return done(Aborted());
      start(std::move(done));
    });
  }

  static Outcome Aborted() {
    Outcome out;
    out.ec = asio::error::operation_aborted;
    return out;
  }

  // --- on the loop only below ---

  void CloseNow() {
    closed_ = true;
    timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void StartDial(Done done, const DialOptions& options, const WsUrl& url) {
    dial_ = std::move(done);
    url_ = url;
    headers_ = options.headers;
    subprotocol_ = options.subprotocol;
    ws_.read_message_max(options.max_message_bytes);
    timer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.timeout));
    timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (ec) return;
      dial_timed_out_ = true;
      CloseNow();
    });
    resolver_.async_resolve(
        url_.host, url_.port,
        [this, self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
          if (ec) return FinishDial(ec, "resolve " + url_.host);
          OnResolved(results);
        });
  }

  void OnResolved(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, [this, self = shared_from_this()](error_code ec, const tcp::endpoint&) {
          if (ec) return FinishDial(ec, "connect " + url_.host_header);
          error_code ignored;
          beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
          OnConnected();
        });
  }

  void OnConnected() {
    auto& tls = ws_.next_layer().next_layer();
    // SNI names a host, never an address literal.
    if (!IsIpAddress(url_.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
      return FinishDial(
          error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()),
          "tls server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url_.host));
    tls.async_handshake(ssl::stream_base::client, [this, self = shared_from_this()](error_code ec) {
      if (ec) return FinishDial(ec, "tls handshake");
      OnTls();
    });
  }

  void OnTls() {
    ws_.set_option(
        websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    response_ = {};
    response_.result(0u);
    ws_.next_layer().OpenTap();
    ws_.async_handshake(
        response_, url_.host_header, url_.target, [this, self = shared_from_this()](error_code ec) {
          std::string raw = ws_.next_layer().CloseTap();
          // Beast judges only an answer it read whole, and gives it back; any
          // other failure after the answer's header is a failed read of its body.
          if (ec && ec != websocket::condition::handshake_failed) {
            response_ = PartialAnswer(raw);
            if (response_.result_int() != 0) answer_read_error_ = ec;
          }
          if (ec == websocket::error::upgrade_declined) {
            return FinishDial(
                ec, "websocket handshake refused: HTTP " + std::to_string(response_.result_int()));
          }
          if (ec) return FinishDial(ec, "websocket handshake");
          auto chosen = response_[http::field::sec_websocket_protocol];
          if (chosen != subprotocol_) {
            // Beast does not check the answer; a server that ignored the offer
            // would speak some other protocol.
            CloseNow();
            return FinishDial(
                boost::system::errc::make_error_code(boost::system::errc::protocol_error),
                "websocket handshake: the server chose sub-protocol '" + std::string(chosen) + "'");
          }
          ws_.text(true);
          FinishDial({}, "");
        });
  }

  void FinishDial(error_code ec, std::string what) {
    timer_.cancel();
    Outcome out;
    out.ec = ec;
    out.timed_out = dial_timed_out_;
    out.text = std::move(what);
    out.answer_read_error = answer_read_error_;
    if (ec && response_.result_int() != 0) {
      // The refused answer's connection is done with.
      beast::get_lowest_layer(ws_).socket().close(out.close_error);
    }
    std::exchange(dial_, nullptr)(std::move(out));
  }

  void StartRead(Done done, kovobus::Nanos timeout) {
    read_ = std::move(done);
    ArmDeadline(read_timer_, timeout, read_timed_out_, [this] { return read_ != nullptr; });
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buffer, [this, self = shared_from_this(), buffer](error_code ec, std::size_t) {
      read_timer_.cancel();
      Outcome out;
      out.ec = ec;
      out.timed_out = read_timed_out_;
      if (ec == websocket::error::closed) {
        out.close_code = ws_.reason().code;  // OnCloseFrame has answered this read already
        out.text = std::string(ws_.reason().reason.c_str());
      } else if (!ec) {
        out.text = beast::buffers_to_string(buffer->data());
      }
      FinishRead(std::move(out));
    });
  }

  // A close frame arrived in the current read: Beast is about to answer it
  // and then wait for the server to end TLS and TCP, which a server that cuts
  // the connection or goes silent never does cleanly. The read ends now with
  // the frame's code, and the connection right after the answer went out.
  void OnCloseFrame() {
    closed_ = true;  // refuses later operations at once
    read_timer_.cancel();
    const websocket::close_reason& reason = ws_.reason();
    Outcome out;
    out.ec = websocket::error::closed;
    out.close_code = reason.code == websocket::close_code::none ? kCloseNoStatus : reason.code;
    out.text = std::string(reason.reason.c_str());
    FinishRead(std::move(out));
    asio::post(ioc_, [self = shared_from_this()] { self->CloseNow(); });
  }

  // Answers the waiting reader, once: a read ended by its close frame
  // completes again when Beast gives up.
  void FinishRead(Outcome out) {
    if (!read_) return;
    std::exchange(read_, nullptr)(std::move(out));
  }

  // Arms `timer` for `timeout`: when it runs out while `pending()` holds,
  // `timed_out` is set and the connection closed. A handler that comes late,
  // after the operation ended just as the timer went off, does nothing, so
  // it cannot close a healthy connection.
  template <typename Pending>
  void ArmDeadline(asio::steady_timer& timer, kovobus::Nanos timeout, bool& timed_out,
                   Pending pending) {
    timed_out = false;
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(timeout, kovobus::Nanos(0))));
    timer.async_wait([this, self = shared_from_this(), &timed_out, pending](error_code ec) {
      if (ec || !pending()) return;
      timed_out = true;
      CloseNow();
    });
  }

  // Queues `text`; frames go out one after the other, each with its own
  // deadline from when its turn comes.
  void StartWrite(Done done, std::string text, kovobus::Nanos timeout) {
    writes_.push_back(PendingWrite{std::move(text), timeout, std::move(done)});
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || writes_.empty()) return;
    if (closed_) {
      // Each answer may queue more; they fail the same way.
      while (!writes_.empty()) {
        Done done = std::move(writes_.front().done);
        writes_.pop_front();
        done(Aborted());
      }
      return;
    }
    writing_ = true;
    PendingWrite& next = writes_.front();
    // Numbered: the deadline of a write that ended just as it went off must
    // not count against the next one.
    ArmDeadline(write_timer_, next.timeout, write_timed_out_, [this, number = ++writes_started_] {
      return writing_ && writes_started_ == number;
    });
    ws_.async_write(asio::buffer(next.text),
                    [this, self = shared_from_this()](error_code ec, std::size_t) {
                      writing_ = false;
                      write_timer_.cancel();
                      Outcome out;
                      out.ec = ec;
                      out.timed_out = write_timed_out_;
                      Done done = std::move(writes_.front().done);
                      writes_.pop_front();
                      // The next one goes out whatever the answer does.
                      asio::post(ioc_, [self] { self->WriteNext(); });
                      done(std::move(out));
                    });
  }

  const http::response<http::string_body>& Response() const { return response_; }

 private:
  struct PendingWrite {
    std::string text;  // stays in place while Beast writes it (a deque keeps it there)
    kovobus::Nanos timeout;
    Done done;
  };

  kovobus::EventLoop& loop_;
  asio::io_context& ioc_;
  ssl::context ctx_;
  tcp::resolver resolver_;
  Stream ws_;
  asio::steady_timer timer_;        // the dial's deadline
  asio::steady_timer read_timer_;   // the current read's deadline
  asio::steady_timer write_timer_;  // the current write's deadline
  bool closed_ = false;
  bool dial_timed_out_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  bool writing_ = false;  // the first of `writes_` is under way
  std::uint64_t writes_started_ = 0;
  std::deque<PendingWrite> writes_;
  error_code answer_read_error_;
  Done dial_;
  Done read_;  // the waiting reader, until answered
  WsUrl url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string subprotocol_;
  websocket::response_type response_;
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Operations still under way hold the connection's state until their
// handlers have run on the loop.
WsConnection::~WsConnection() { impl_->Close(); }

kovobus::Result<std::shared_ptr<WsConnection>> WsConnection::Dial(const DialOptions& options,
                                                                  std::stop_token stop,
                                                                  DialAnswer& answer) {
  answer = {};
  auto url = ParseWsUrl(options.url);
  if (!url) return kovobus::Fail(url.error());

  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (options.ca_file.empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.load_verify_file(options.ca_file, ec);
    }
  }
  if (ec) return kovobus::Failf("load trusted certificates: {}", ec.message());

  if (options.loop == nullptr) return kovobus::Failf("dial {}: no I/O loop", url->host_header);
  auto impl = std::make_shared<Impl>(*options.loop, std::move(ctx));
  Impl* raw = impl.get();
  Outcome out = raw->Run(stop, [raw, &options, &url](Impl::Done done) {
    raw->StartDial(std::move(done), options, *url);
  });
  const auto& response = raw->Response();
  if (response.result_int() != 0) {
    answer.received = true;
    answer.status = static_cast<int>(response.result_int());
    answer.body = response.body();
    if (out.answer_read_error) answer.read_error = out.answer_read_error.message();
    if (out.close_error) answer.close_error = out.close_error.message();
  }
  if (out.ec) {
    raw->Close();
    if (stop.stop_requested()) return kovobus::Failf("dial {}: cancelled", url->host_header);
    if (out.timed_out) {
      return kovobus::Failf("dial {}: no answer within {}", url->host_header,
                            kovobus::FormatDuration(options.timeout));
    }
    return kovobus::Failf("{}: {}", out.text, out.ec.message());
  }
  return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

namespace {

// A close frame tells why the connection ended even when a deadline passed
// after it; only a stop counts for more.
WsError Classify(const Outcome& out, std::stop_token stop, std::string_view what) {
  WsError e;
  if (stop.stop_requested()) {
    e.kind = WsFailure::kCancelled;
    e.error = kovobus::Errorf("{} cancelled", what);
  } else if (out.close_code >= 0) {
    e.kind = WsFailure::kClosed;
    e.close_code = out.close_code;
    e.error = kovobus::Errorf("websocket closed by the server: code={} reason='{}'", out.close_code,
                              out.text);
  } else if (out.timed_out) {
    e.kind = WsFailure::kTimeout;
    e.error = kovobus::Errorf("{} timed out", what);
  } else {
    e.kind = WsFailure::kOther;
    e.error = kovobus::Errorf("{}: {}", what, out.ec.message());
  }
  return e;
}

}  // namespace

namespace {

std::expected<std::string, WsError> ReadOutcome(Outcome out, std::stop_token stop) {
  if (!out.ec) return std::move(out.text);
  return std::unexpected(Classify(out, stop, "read"));
}

std::expected<void, WsError> WriteOutcome(const Outcome& out, std::stop_token stop) {
  if (!out.ec) return {};
  return std::unexpected(Classify(out, stop, "write"));
}

}  // namespace

std::expected<std::string, WsError> WsConnection::Read(kovobus::Nanos timeout,
                                                       std::stop_token stop) {
  Impl* impl = impl_.get();
  return ReadOutcome(
      impl->Run(stop,
                [impl, timeout](Impl::Done done) { impl->StartRead(std::move(done), timeout); }),
      stop);
}

std::expected<void, WsError> WsConnection::Write(std::string text, kovobus::Nanos timeout,
                                                 std::stop_token stop) {
  Impl* impl = impl_.get();
  return WriteOutcome(impl->Run(stop,
                                [impl, timeout, text = std::move(text)](Impl::Done done) mutable {
                                  impl->StartWrite(std::move(done), std::move(text), timeout);
                                }),
                      stop);
}

void WsConnection::ReadAsync(kovobus::Nanos timeout, std::stop_token stop, ReadHandler done) {
  Impl* impl = impl_.get();
  impl->Begin(
      [stop, done = std::move(done)](Outcome out) { done(ReadOutcome(std::move(out), stop)); },
      [impl, timeout](Impl::Done d) { impl->StartRead(std::move(d), timeout); });
}

void WsConnection::WriteAsync(std::string text, kovobus::Nanos timeout, std::stop_token stop,
                              WriteHandler done) {
  Impl* impl = impl_.get();
  impl->Begin([stop, done = std::move(done)](Outcome out) { done(WriteOutcome(out, stop)); },
              [impl, timeout, text = std::move(text)](Impl::Done d) mutable {
                impl->StartWrite(std::move(d), std::move(text), timeout);
              });
}

void WsConnection::Close() { impl_->Close(); }

}  // namespace enmira::stream
