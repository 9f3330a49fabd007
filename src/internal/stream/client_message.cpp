/*
 * Encodes and decodes the JSON text frames the stream client exchanges, and turns their payloads
 * into values. DecodeMessage parses a frame into a ClientMessage and keeps the frame text, so that
 * MessageText can later show the payload exactly as it came, through RawMember. EncodeMessage
 * writes the keys in the order id, type, payload. DecodeNextPayload and DecodeErrorPayload share
 * DecodeMessages to read error lists, and FindNoCase lets them match member names in any letter
 * case. SubscriptionQuery builds the subscription text for one home.
 */
#include "internal/stream/client_message.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>

#include "kovobus/util/json_parse.h"

namespace enmira::stream {
namespace {

using nlohmann::json;

// Compact output, since an indent of -1 adds no newlines. The replace handler swaps invalid UTF-8
// in strings for replacement characters instead of throwing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The member of `object` named `key` in any letter case; an exact match wins.
const json* FindNoCase(const json& object, std::string_view key) {
  // The exact lookup comes first, so an exact key wins even when a key in another case comes
  // earlier in iteration. The scan runs only on a miss and returns the first match in the object's
  // iteration order.
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &*it;
    }
  }
  return nullptr;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the top-level member `key` of `object`, a JSON object text the
// parser accepted, exactly as it stands there; the last one when the key
// repeats, as the parser keeps it. Empty when there is no such member.
std::string_view RawMember(std::string_view object, std::string_view key) {
  std::size_t i = 0;
  // Returns NUL past the end, so every lookahead on cut-off text stops its loop instead of reading
  // out of range.
  auto at = [&](std::size_t k) { return k < object.size() ? object[k] : '\0'; };
  auto skip_space = [&] {
    while (IsJsonSpace(at(i))) ++i;
  };
  auto skip_string = [&] {  // from its opening quote to past its closing one
    for (++i; i < object.size() && object[i] != '"'; ++i) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (object[i] == '\\') ++i;
    }
    // Steps past the closing quote. On unterminated text, i lands past the end, where at() gives
    // NUL.
    ++i;
  };
  auto skip_value = [&] {
    if (at(i) == '"') return skip_string();
    // A number, true, false or null runs until a comma, closing brace or whitespace.
    if (at(i) != '{' && at(i) != '[') {
      while (i < object.size() && at(i) != ',' && at(i) != '}' && !IsJsonSpace(at(i))) ++i;
      return;
    }
    // A container is walked by counting brackets, and its strings are skipped whole so that
    // brackets inside them don't count. For [1,"]"] the quoted bracket is skipped, and the walk
    // ends just past the final bracket, when depth returns to zero.
    int depth = 0;
    do {
      char c = at(i);
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0 && i < object.size());
  };
  auto key_is = [&](std::string_view quoted) {
    // quoted keeps both quotes. Key text with no escapes is compared directly; otherwise it is
    // decoded as a JSON string, so an escaped spelling of the key still matches.
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    json decoded = json::parse(quoted, nullptr, false);
    return decoded.is_string() && decoded.get<std::string>() == key;
  };

  if (object.starts_with("\xEF\xBB\xBF")) i = 3;  // a byte order mark, which the parser skips
  skip_space();
  // Text that is not an object gives an empty view.
  if (at(i) != '{') return {};
  ++i;
  std::string_view found;
  for (;;) {
    skip_space();
    if (at(i) != '"') break;  // '}' (or the end)
    const std::size_t key_start = i;
    skip_string();
    const std::string_view quoted = object.substr(key_start, i - key_start);
    skip_space();
    // The colon is taken as present because the parser accepted the text.
    ++i;  // ':'
    skip_space();
    const std::size_t value_start = i;
    skip_value();
    // A later match overwrites found, so a repeated key yields its last value.
    if (key_is(quoted)) found = object.substr(value_start, i - value_start);
    skip_space();
    // Anything but a comma, normally the closing brace, ends the member list.
    if (at(i) != ',') break;
    ++i;
  }
  return found;
}

// A null list gives no messages. A null item, or an object with no message or a null one, gives an
// empty string, so the output keeps one entry per item. Any other shape fails and names the type
// it found.
kovobus::Result<std::vector<std::string>> DecodeMessages(const json& list) {
  std::vector<std::string> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return kovobus::Failf("errors: want a list, got {}", list.type_name());
  out.reserve(list.size());
  for (const auto& item : list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object())
      return kovobus::Failf("errors: want an object, got {}", item.type_name());
    std::string message;
    if (const json* m = FindNoCase(item, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return kovobus::Failf("message: want a string, got {}", m->type_name());
      message = m->get<std::string>();
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

// The text is built by hand to keep the key order, because default nlohmann::json objects sort
// their keys. A message with an empty ID, type "ping" and a null payload gives {"type":"ping"}.
std::string EncodeMessage(const ClientMessage& m) {
  std::string out = "{";
  if (!m.ID.empty()) out += "\"id\":" + Dump(m.ID) + ",";
  out += "\"type\":" + Dump(m.Type);
  if (!m.Payload.is_null()) out += ",\"payload\":" + Dump(m.Payload);
  out += "}";
  return out;
}

// Parse failures arrive either as a discarded value or as a parse_error, and both are reported.
// Keys match exactly here, unknown keys are ignored, and a null id or type leaves the field empty.
kovobus::Result<ClientMessage> DecodeMessage(std::string frame) {
  json parsed;
  try {
    parsed = kovobus::json::ParseBounded<json>(frame, /*allow_exceptions=*/false);
  } catch (const json::parse_error& e) {
    return kovobus::Failf("the frame is no JSON: {}", e.what());
  }
  if (parsed.is_discarded()) return kovobus::Failf("the frame is no JSON");
  if (!parsed.is_object()) return kovobus::Failf("the frame is no JSON object");
  ClientMessage m;
  for (auto& [key, value] : parsed.items()) {
    if (key == "id") {
      if (!value.is_string() && !value.is_null()) return kovobus::Failf("id: want a string");
      if (value.is_string()) m.ID = value.get<std::string>();
    } else if (key == "type") {
      if (!value.is_string() && !value.is_null()) return kovobus::Failf("type: want a string");
      if (value.is_string()) m.Type = value.get<std::string>();
    } else if (key == "payload") {
      // Moved out, because parsed is a local that is dropped on return.
      m.Payload = std::move(value);
    }
  }
  // Moved only after parsing, which reads the same text, so the raw payload stays available to
  // MessageText.
  m.Frame = std::move(frame);
  return m;
}

// connection_init is always shown with the placeholder, even when received. Otherwise the received
// frame's raw payload is shown, or empty when it has none; a built message shows its dumped
// payload. For {"type":"next","payload":{"a":1}} the text ends with payload: '{"a":1}'.
std::string MessageText(const ClientMessage& m) {
  std::string_view payload;
  std::string written;
  if (m.Type == kConnectionInit) {
    payload = kInitPayloadPlaceholder;
  } else if (!m.Frame.empty()) {
    payload = RawMember(m.Frame, "payload");
  } else if (!m.Payload.is_null()) {
    written = Dump(m.Payload);
    payload = written;
  }
  return fmt::format("[id: '{}', type: '{}', payload: '{}']", m.ID, m.Type, payload);
}

std::string SubscriptionQuery(std::string_view home_id) {
  // Two opening lines, one line per field indented eight spaces, and two closing lines make the
  // fifteen lines. Dump writes the home identifier as a quoted, escaped string.
  static constexpr std::array<std::string_view, 11> kFields = {"power",
                                                               "lastMeterConsumption",
                                                               "lastMeterProduction",
                                                               "powerProduction",
                                                               "voltagePhase1",
                                                               "voltagePhase2",
                                                               "voltagePhase3",
                                                               "currentL1",
                                                               "currentL2",
                                                               "currentL3",
                                                               "signalStrength"};
  std::string out = "subscription {\n    liveMeasurement(homeId:";
  out += Dump(std::string(home_id));
  out += ") {\n";
  for (auto field : kFields) {
    out += "        ";
    out += field;
    out += '\n';
  }
  out += "    }\n}";
  return out;
}

// A null payload gives an empty result, and a data member that is not an object fails.
kovobus::Result<NextPayload> DecodeNextPayload(const json& payload) {
  NextPayload out;
  if (payload.is_null()) return out;
  if (!payload.is_object())
    return kovobus::Failf("payload: want an object, got {}", payload.type_name());
  if (const json* errors = FindNoCase(payload, "errors")) {
    auto messages = DecodeMessages(*errors);
    if (!messages) return kovobus::Fail(messages.error());
    out.Errors = std::move(*messages);
  }
  if (const json* data = FindNoCase(payload, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object())
      return kovobus::Failf("data: want an object, got {}", data->type_name());
    // liveMeasurement matches by exact case, unlike data and errors, and stays null when absent.
    if (auto live = data->find("liveMeasurement"); live != data->end()) out.LiveMeasurement = *live;
  }
  return out;
}

kovobus::Result<std::vector<std::string>> DecodeErrorPayload(const json& payload) {
  return DecodeMessages(payload);
}

// An empty list gives an empty string.
std::string JoinErrors(const std::vector<std::string>& messages) {
  return fmt::format("{}", fmt::join(messages, " | "));
}

}  // namespace enmira::stream
