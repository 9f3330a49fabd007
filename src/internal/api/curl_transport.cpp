#include "internal/api/curl_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <stop_token>

#include "kovobus/util/text.h"

namespace enmira::api {
namespace {

using kovobus::Result;

// How long one wait for the transfer may last before curl is asked again.
// curl shortens it to its own next deadline, and a stop wakes it at once, so
// this only bounds a wait nothing else would end.
constexpr int kMaxWaitMs = 60'000;

// The answer's body as it arrives, up to a limit.
struct Body {
  std::string* text;
  std::size_t limit;
  bool too_large = false;
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const std::size_t n = size * count;
  if (n > body->limit - body->text->size()) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text->append(data, n);
  return n;
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsPlainHttp(std::string_view url) {
  constexpr std::string_view kScheme = "http:";
  return url.size() >= kScheme.size() &&
         strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) {}
  Result<HttpResponse> RoundTrip(HttpRequest request) override;

 private:
  const CurlOptions options_;
};

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
using Multi = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// Runs the transfer of `easy` until it ends or `stop` is requested.
Result<CURLcode> Perform(CURL* easy, const std::stop_token& stop) {
  Multi multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return kovobus::Failf("curl_multi_init failed");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return kovobus::Failf("curl_multi_add_handle failed");
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};
  // Declared after the handles so that it is gone (and its callback finished)
  // before they are cleaned up.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code != CURLM_OK) return kovobus::Failf("{}", curl_multi_strerror(code));
    if (running == 0) break;
    if (stop.stop_requested()) return kovobus::Failf("request cancelled");
    code = curl_multi_poll(multi.get(), nullptr, 0, kMaxWaitMs, nullptr);
    if (code != CURLM_OK) return kovobus::Failf("{}", curl_multi_strerror(code));
    if (stop.stop_requested()) return kovobus::Failf("request cancelled");
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return kovobus::Failf("transfer ended without a result");
}

Result<HttpResponse> CurlTransport::RoundTrip(HttpRequest request) {
  // The URL, never a header, goes into error texts: headers carry the token.
  auto fail = [&](std::string_view why) {
    return kovobus::Failf("{} {}: {}", request.method, kovobus::Quote(request.url), why);
  };
  if (request.stop.stop_requested()) return fail("request cancelled");
  InitCurl();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("curl_easy_init failed");

  HeaderList headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // The value stays out of the text: it may be the token.
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) {
      return fail("header " + kovobus::Quote(name) + " holds a line break or NUL");
    }
    curl_slist* appended = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (appended == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(appended);
  }

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain http only ever goes to this machine (see CheckBearerDestination); a
  // proxy from the environment would carry it, token and all, across the
  // network.
  if (IsPlainHttp(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    // Only the given authorities: not also those of the CA folder built into
    // libcurl, just as the WebSocket client trusts the file alone.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (options_.timeout > kovobus::Nanos::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::min<std::int64_t>(ms, std::numeric_limits<long>::max())));
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  Body body{&response.body, options_.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  auto result = Perform(h, request.stop);
  if (!result) return fail(result.error().Text());
  if (body.too_large) {
    return fail("response body larger than " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (*result != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(*result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<HttpTransport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace enmira::api
