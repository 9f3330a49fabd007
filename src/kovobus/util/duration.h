// Duration text: the one reader and the one writer of time spans in settings
// and bus values ("1m30s", "1.5ms", "168h0m0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kovobus/util/error.h"

namespace kovobus {

using Nanos = std::chrono::nanoseconds;  // 64-bit on every target

// Reads an optional sign followed by one or more "<number><unit>" pairs, the
// number with an optional decimal fraction and the unit one of ns, us, µs, μs,
// ms, s, m, h; a lone "0" is zero. Fails on empty text, a missing or unknown
// unit and on overflow. Does not normalise: "90s" is 90 seconds.
Result<Nanos> ParseDuration(std::string_view text);

// Writes the canonical form: "0s"; below one second one number in ns, µs or
// ms with a trimmed fraction ("1.5ms"); otherwise [<h>h][<m>m]<s>[.<frac>]s
// ("1m30s", "1h0m0s", "72h3m0.5s"); negative spans start with "-".
std::string FormatDuration(Nanos d);

}  // namespace kovobus
