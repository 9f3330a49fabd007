#include "kovobus/util/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

constexpr std::array<std::string_view, 6> kRedactedTypes = {
    "cmd.config.set_access_token",    "cmd.config.set_refresh_token", "cmd.config.set_client_id",
    "evt.config.access_token_report", "cmd.auth.set_tokens",          "cmd.auth.login",
};

// Keys longer than this are not looked at: no credential key is that long,
// even with every letter escaped, and it bounds the work per colon.
constexpr std::size_t kMaxKeyBytes = 512;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '$';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// Past the quote that closes the literal opened at `pos`; the end of the text
// when it is never closed.
std::size_t StringEnd(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Four hex digits at `pos` as a number; -1 when one is not a hex digit, -2
// when the text ends first.
int Hex4(std::string_view text, std::size_t pos) {
  int code = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    if (i >= text.size()) return -2;
    const int h = HexValue(text[i]);
    if (h < 0) return -1;
    code = code * 16 + h;
  }
  return code;
}

// One character of string text as JSON reads it: a byte, or an escape
// (\" \\ \/ \b \f \n \r \t, \uXXXX, a surrogate pair) standing for the
// UTF-8 bytes of its character. The text need not be valid: an unknown escape
// stands for the character after the backslash, and a "\u" without four hex
// digits for a 'u'.
struct TextUnit {
  std::size_t size = 1;  // bytes of the text it takes
  std::array<char, 4> bytes{};
  std::size_t count = 1;  // bytes it stands for; 0 when the text ends inside it

  std::string_view Bytes() const { return {bytes.data(), count}; }
};

std::size_t PutUtf8(char32_t c, std::array<char, 4>& out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  std::size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  for (std::size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  constexpr std::array<unsigned, 5> kLead = {0, 0, 0xC0, 0xE0, 0xF0};
  out[0] = static_cast<char>(kLead[n] | c);
  return n;
}

TextUnit ReadUnit(std::string_view text, std::size_t pos) {
  TextUnit unit;
  unit.bytes[0] = text[pos];
  if (text[pos] != '\\') return unit;
  if (pos + 1 == text.size()) {
    unit.count = 0;
    return unit;
  }
  unit.size = 2;
  const char e = text[pos + 1];
  constexpr std::string_view kNamed = "bfnrt", kMeant = "\b\f\n\r\t";
  if (const std::size_t named = kNamed.find(e); named != std::string_view::npos) {
    unit.bytes[0] = kMeant[named];
    return unit;
  }
  unit.bytes[0] = e;  // \" \\ \/ \' and anything unknown
  if (e != 'u') return unit;
  const int code = Hex4(text, pos + 2);
  if (code == -1) return unit;
  if (code == -2) {
    unit.size = text.size() - pos;
    unit.count = 0;
    return unit;
  }
  unit.size = 6;
  auto c = static_cast<char32_t>(code);
  if (c >= 0xD800 && c < 0xDC00) {
    const std::string_view rest = text.substr(pos + 6);
    const int low = rest.starts_with("\\u") ? Hex4(text, pos + 8) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
      unit.size = 12;
    } else if (low == -2 || std::string_view("\\u").starts_with(rest)) {
      unit.size = text.size() - pos;  // the text ends before the pair's low half
      unit.count = 0;
      return unit;
    }
  }
  unit.count = PutUtf8(c, unit.bytes);
  return unit;
}

// The contents of a quoted literal (quotes included, the closing one may be
// missing) with its escapes resolved.
std::string Unquote(std::string_view literal) {
  std::string_view inner = literal.substr(1);
  if (!inner.empty() && inner.back() == literal.front()) inner.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < inner.size();) {
    const TextUnit unit = ReadUnit(inner, i);
    out.append(unit.count != 0 ? unit.Bytes() : inner.substr(i));
    i += unit.size;
  }
  return out;
}

// Where a copy of `secret` that starts at `pos` ends, escapes read as what
// they stand for; the text's end when the text ends after at least
// kShortestSecretStart bytes of one; 0 when there is none.
std::size_t SecretEnd(std::string_view text, std::size_t pos, std::string_view secret) {
  std::size_t matched = 0;
  while (matched < secret.size() && pos < text.size()) {
    if (text[pos] != '\\') {
      // Bytes as they are, up to the next escape.
      std::size_t n = std::min(secret.size() - matched, text.size() - pos);
      n = std::min(n, text.substr(pos, n).find('\\'));
      if (text.substr(pos, n) != secret.substr(matched, n)) return 0;
      matched += n;
      pos += n;
      continue;
    }
    const TextUnit unit = ReadUnit(text, pos);
    if (unit.count == 0) break;
    if (secret.substr(matched, unit.count) != unit.Bytes()) return 0;
    matched += unit.count;
    pos += unit.size;
  }
  if (matched == secret.size()) return pos;
  return matched >= kShortestSecretStart ? text.size() : 0;
}

// Where a copy of `secret` that starts at `pos` ends, every byte read as
// itself (a password may hold a backslash), or else as SecretEnd reads it;
// the text's end for a cut copy; 0 when there is none.
std::size_t CopyEnd(std::string_view text, std::size_t pos, std::string_view secret) {
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with(secret)) return pos + secret.size();
  if (rest.size() >= kShortestSecretStart && secret.starts_with(rest)) return text.size();
  // Read with escapes, the text is the same up to its first backslash.
  const std::size_t backslash = rest.substr(0, secret.size()).find('\\');
  if (backslash == std::string_view::npos ||
      rest.substr(0, backslash) != secret.substr(0, backslash)) {
    return 0;
  }
  return SecretEnd(text, pos, secret);
}

// The key in front of the colon at `colon`, read two ways, since the text may
// not be valid JSON: the quoted literal ending right before it (escapes
// resolved), and the run of identifier characters right before it or before
// its closing quote (an unquoted key, or the end of a key whose opening quote
// went missing).
struct KeyCandidates {
  std::string quoted;
  std::string_view bare;
};

KeyCandidates KeyBefore(std::string_view text, std::size_t colon) {
  KeyCandidates key;
  std::size_t end = colon;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  if (end == 0) return key;
  const std::size_t limit = end > kMaxKeyBytes ? end - kMaxKeyBytes : 0;

  std::size_t run_end = end;
  if (IsQuote(text[end - 1])) {
    // An escaped quote too: JSON text kept inside a string.
    run_end = end - 1;
    while (run_end > limit && text[run_end - 1] == '\\') --run_end;
    const char quote = text[end - 1];
    // The opening quote: the nearest one before that is not escaped.
    for (std::size_t j = end - 1; j > limit; --j) {
      if (text[j - 1] != quote) continue;
      std::size_t slashes = 0;
      while (j - 1 - slashes > 0 && text[j - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        key.quoted = Unquote(text.substr(j - 1, end - (j - 1)));
        break;
      }
    }
  }
  std::size_t run_begin = run_end;
  while (run_begin > limit && IsKeyChar(text[run_begin - 1])) --run_begin;
  key.bare = text.substr(run_begin, run_end - run_begin);
  return key;
}

bool IsKey(const KeyCandidates& key, std::string_view name) {
  return key.quoted == name || key.bare == name;
}

// The end of the value that starts at `pos`: a quoted literal, a bracketed
// object or list (to its balancing bracket), or anything else up to the next
// separator or line end. Whatever is never closed runs to the end of the text.
std::size_t ValueEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  const char first = text[pos];
  if (IsQuote(first)) return StringEnd(text, pos);
  if (first == '{' || first == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < text.size();) {
      const char c = text[i];
      if (IsQuote(c)) {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  std::size_t end = pos;
  while (end < text.size() &&
         std::string_view(",}]\n\r").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  while (end > pos && IsBlank(text[end - 1])) --end;
  return end;
}

// Whether some member "type" names a redacted message type.
bool NamesRedactedType(std::string_view text) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (!IsKey(KeyBefore(text, colon), "type")) continue;
    const std::size_t value = SkipBlanks(text, colon + 1);
    if (value < text.size() && IsQuote(text[value]) &&
        IsRedactedMessageType(Unquote(text.substr(value, StringEnd(text, value) - value)))) {
      return true;
    }
  }
  return false;
}

std::string Redact(std::string_view text, bool hide_val) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this position is in `out`
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (colon < copied) continue;  // inside a value already hidden
    KeyCandidates key = KeyBefore(text, colon);
    bool hidden =
        IsCredentialKey(key.quoted) || IsCredentialKey(key.bare) || (hide_val && IsKey(key, "val"));
    if (!hidden) continue;
    const std::size_t value = SkipBlanks(text, colon + 1);
    const std::size_t end = ValueEnd(text, value);
    if (end == value) continue;  // nothing there to hide
    out.append(text.substr(copied, value - copied));
    out += '"';
    out += kRedacted;
    out += '"';
    copied = end;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

}  // namespace

bool IsCredentialKey(std::string_view key) {
  if (key.empty()) return false;
  const std::string k = Lower(key);
  return k.ends_with("token") || k.find("password") != std::string::npos ||
         k.find("passwd") != std::string::npos || k.find("secret") != std::string::npos ||
         k == "authorization";
}

bool IsRedactedMessageType(std::string_view type) {
  return std::find(kRedactedTypes.begin(), kRedactedTypes.end(), type) != kRedactedTypes.end();
}

std::string RedactCredentials(std::string_view text) { return Redact(text, false); }

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this position is in `out`
  // The last escape read from `copied` on: [escape, escape_end).
  std::size_t escape = 0, escape_end = 0;
  // Copies start at the secret's first byte or at a backslash; the next of
  // each, found once.
  std::size_t next_front = text.find(secret.front()), next_backslash = text.find('\\');
  for (std::size_t at = 0;;) {
    if (next_front < at) next_front = text.find(secret.front(), at);
    if (next_backslash < at) next_backslash = text.find('\\', at);
    at = std::min(next_front, next_backslash);
    if (at == std::string_view::npos) break;
    if (text[at] == '\\' && at >= escape_end) {
      escape = at;
      escape_end = at + ReadUnit(text, at).size;
    }
    const std::size_t end = CopyEnd(text, at, secret);
    if (end == 0) {
      ++at;
      continue;
    }
    // The replacement takes whole escapes, so that JSON text stays JSON: a
    // copy found inside one starts where the escape starts, one that ends
    // inside one ends where the escape ends.
    const std::size_t from = at < escape_end ? escape : at;
    std::size_t unit_end = from;
    while (unit_end < end) unit_end += ReadUnit(text, unit_end).size;
    out.append(text.substr(copied, from - copied));
    out += kRedacted;
    copied = at = escape = escape_end = unit_end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string RedactPeerText(std::string_view text, std::string_view secret) {
  // Again after the escapes: "\n" could spell out a short secret anew.
  return RedactSecret(EscapeControls(RedactSecret(RedactCredentials(text), secret)), secret);
}

std::string RedactEnvelope(std::string_view envelope_json) {
  return Redact(envelope_json, NamesRedactedType(envelope_json));
}

}  // namespace kovobus
