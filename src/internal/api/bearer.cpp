#include "internal/api/bearer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <memory>
#include <string>

#include "internal/api/curl_transport.h"
#include "kovobus/util/text.h"

namespace enmira::api {
namespace {

struct UrlPart {
  std::string value;
  CURLUcode code = CURLUE_OK;
};

UrlPart GetPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  UrlPart out;
  // The code is kept so that the caller can tell a part that could not be read from one that came
  // back empty.
  out.code = curl_url_get(url, part, &text, 0);
  if (text != nullptr) {
    out.value = text;
    curl_free(text);
  }
  return out;
}

bool IsLoopbackHost(std::string host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  // A host in brackets is read as an IPv6 literal; the size check leaves at least one character
  // inside.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written as IPv6 (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

kovobus::Result<> CheckBearerDestination(std::string_view url) {
  // libcurl's global setup runs once, before the first handle is made.
  InitCurl();
  // The deleter frees the handle on every return below.
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return kovobus::Failf("cannot parse the endpoint url: out of memory");
  // Unknown schemes parse too (ws and wss among them), so that they can be
  // refused by name below.
  CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return kovobus::Failf("cannot parse the endpoint url: {}", curl_url_strerror(code));
  }
  auto scheme = GetPart(parsed.get(), CURLUPART_SCHEME);
  auto host = GetPart(parsed.get(), CURLUPART_HOST);
  if (scheme.code != CURLUE_OK || host.code != CURLUE_OK || host.value.empty()) {
    return kovobus::Failf("cannot parse the endpoint url: no scheme or host");
  }
  // The encrypted schemes are accepted for any host.
  if (scheme.value == "https" || scheme.value == "wss") return {};
  if ((scheme.value == "http" || scheme.value == "ws") && IsLoopbackHost(host.value)) return {};
  return kovobus::Failf("refusing to send the access token over {} to {}", scheme.value,
                        kovobus::Quote(host.value));
}

}  // namespace enmira::api
