/*
 * Reads and writes duration text while keeping magnitudes in unsigned 64-bit arithmetic capped at
 * kTop (2^63), so the most negative int64 span can still be parsed and printed. ParseDuration
 * consumes "<int>[.<frac>]<unit>" groups with LeadingInt and LeadingFraction and sums them in
 * nanoseconds. FormatDuration fills a stack buffer from its end backwards with FmtFrac and FmtInt,
 * then copies out the filled tail.
 */
#include "kovobus/util/duration.h"

#include <cstdint>
#include <utility>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

// 2^63 is the magnitude of the most negative int64, so it is the largest total a negative duration
// may reach; positive totals are capped one lower later.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000'000},
    {"s", 1000'000'000},
    {"m", 60ull * 1000'000'000},
    {"h", 3600ull * 1000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 cannot wrap the uint64 before the range check.
    if (x > kTop / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTop) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits after an overflow are still consumed so they do not get read as a unit, but they no
    // longer affect x or scale.
    if (overflow) continue;
    if (x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    x = y;
    // scale stays 10^(digits kept), so f / scale is the fraction's value: "05" gives f=5,
    // scale=100, that is 0.05.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction of v / 10^prec backwards into buf ending at w, without
// trailing zeros (and without the point when the fraction is zero).
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits are taken from the lowest up, so printing starts at the first nonzero one and
    // trailing zeros are dropped; v keeps only its integer part when the loop ends.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Nanos> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + Quote(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A signed lone zero such as "-0" or "+0" is accepted here without a unit.
  if (s == "0") return Nanos{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Rejects a bare "." with no digits on either side.
    if (!pre && !post) return invalid();

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(Error("time: unknown unit " + Quote(name) + " in duration " + Quote(orig)));
    }
    if (v > kTop / unit->nanos) return invalid();
    v *= unit->nanos;
    if (f > 0) {
      // "1.5ms" gives v=1, f=5, scale=10, so 1*1000000 + 5*(1000000/10) = 1500000 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit->nanos) / scale));
      if (v > kTop) return invalid();
    }
    total += v;
    if (total > kTop) return invalid();
  }
  // A total of exactly 2^63 wraps to the minimum int64 here, which is why only positive results
  // are checked against kTop - 1.
  if (neg) return Nanos{static_cast<std::int64_t>(0 - total)};
  if (total > kTop - 1) return invalid();
  return Nanos{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Nanos d) {
  // The longest output, "-2562047h47m16.854775808s" for the minimum int64, is 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  // Negating in unsigned arithmetic keeps the minimum int64 representable as 2^63.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < 1000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // 1500000 ns takes prec 6: the fraction ".5" leaves u=1, giving "1.5ms".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90.5 s writes ".5" and leaves u=90, then 90 % 60 gives "30.5s" and u=1 adds "1m".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace kovobus
