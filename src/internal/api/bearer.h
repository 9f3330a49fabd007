// Where a bearer token may go.
#pragma once

#include <string_view>

#include "kovobus/util/error.h"

namespace enmira::api {

// Whether a request that carries the access token may go to `url`: always
// over https and wss; over plain http and ws only to a loopback host
// (127.0.0.0/8, ::1, localhost), where no network sees it. Any other scheme
// or a URL that does not parse is refused. The error names the scheme and the
// host, never the token.
kovobus::Result<> CheckBearerDestination(std::string_view url);

}  // namespace enmira::api
