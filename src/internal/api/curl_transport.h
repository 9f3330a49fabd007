// The innermost step of the request pipeline: sends requests over HTTP(S)
// with libcurl.
//
// Certificates and host names are always verified, against the system's
// trust store or the given CA file. Proxies come from the environment
// (https_proxy, no_proxy, ...), as libcurl reads them, except for plain http,
// which goes straight to its (loopback) host. Only http and
// https are spoken and redirects are not followed, so a request goes nowhere
// but to its own URL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/api/http.h"
#include "kovobus/util/duration.h"

namespace enmira::api {

// The largest answer body read: the supplier's answers are a few kilobytes,
// and a hub has little memory to give to one that is not.
inline constexpr std::size_t kMaxResponseBodyBytes = 4 * 1024 * 1024;

struct CurlOptions {
  // Bound on the whole request: connecting, sending and reading the answer.
  // Zero or negative: none.
  kovobus::Nanos timeout{0};
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string ca_file;
  // A longer answer body fails the request.
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
};

// Each request uses its own connection; a stop of the request's token aborts
// it at once. Thread-safe.
std::shared_ptr<HttpTransport> NewCurlTransport(CurlOptions options);

// Initialises libcurl for the process, once; every user of libcurl in the
// program calls it before its first transfer. Thread-safe.
void InitCurl();

}  // namespace enmira::api
