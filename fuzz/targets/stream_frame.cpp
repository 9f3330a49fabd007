// Frames of the supplier's live stream ("graphql-transport-ws"), as the
// stream client reads them.
//
// Input: one text frame. It goes through the steps the client takes for its
// type: `next` payloads become measurements, `error` payloads messages, a
// `ping` is answered, and every frame is shown in log lines through
// MessageText. The client's own frames (init, subscribe, pong, complete) are
// built from the input too. The token is the one an init frame in the input
// carries, else the test peer's.
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "internal/stream/client_message.h"
#include "internal/stream/measurements.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/redact.h"
#include "secret_checks.h"

namespace {

using enmira::HomeMeasurement;
using enmira::Measurement;
using enmira::stream::ClientMessage;
using nlohmann::json;
using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::string_view kPeerToken = "test-access-token";
const kovobus::TimePoint kNow = kovobus::TimePoint(1709647629s);  // 2024-03-05T14:07:09Z

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool SameMessage(const ClientMessage& a, const ClientMessage& b) {
  return a.ID == b.ID && a.Type == b.Type && a.Payload == b.Payload;
}

std::string Text(const std::string& id, const std::string& type, std::string_view payload) {
  return "[id: '" + id + "', type: '" + type + "', payload: '" + std::string(payload) + "']";
}

// A token the way the supplier issues them. Others could be made up of the
// replacement's own letters ("<redacted>"), whose copies cannot go.
bool IsTokenLike(std::string_view token) {
  if (token.empty() || std::string_view("redacted").find(token) != std::string_view::npos) {
    return false;
  }
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What the client logs of a peer's text keeps no copy of the token.
void CheckRedacted(std::string_view text, const std::string& token) {
  if (!IsTokenLike(token)) return;
  std::string shown = kovobus::RedactPeerText(text, token);
  FUZZ_CHECK(!fuzz::ShowsSecret(shown, token), "token {:?} in {:?}", token, shown);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void CheckMessageText(const ClientMessage& m) {
  const std::string text = MessageText(m);
  if (m.Type == enmira::stream::kConnectionInit) {
    FUZZ_CHECK(text == Text(m.ID, m.Type, enmira::stream::kInitPayloadPlaceholder), "{:?}", text);
    return;
  }
  // The payload as the frame wrote it: the same value, or nothing without one.
  const std::string head = Text(m.ID, m.Type, "");
  FUZZ_CHECK(text.size() >= head.size() && text.starts_with(head.substr(0, head.size() - 2)) &&
                 text.ends_with("']"),
             "{:?} for {:?}", text, m.Frame);
  const std::string_view raw =
      std::string_view(text).substr(head.size() - 2, text.size() - head.size());
  if (raw.empty()) {
    FUZZ_CHECK(m.Payload.is_null(), "no payload shown of {:?}", m.Frame);
    return;
  }
  json shown = json::parse(raw, nullptr, false);
  FUZZ_CHECK(!shown.is_discarded() && shown == m.Payload, "payload {:?} of {:?}", raw, m.Frame);
}

// The client's frames: sent as encoded, shown without the token.
void CheckSent(const ClientMessage& m) {
  const std::string frame = EncodeMessage(m);
  auto back = enmira::stream::DecodeMessage(frame);
  FUZZ_CHECK(back.has_value(), "{:?}: {}", frame, back.error().Text());
  FUZZ_CHECK(SameMessage(m, *back), "{:?}", frame);
  CheckMessageText(m);
  CheckMessageText(*back);
}

void CheckOwnFrames(const ClientMessage& received, const std::string& token) {
  ClientMessage init{"", std::string(enmira::stream::kConnectionInit), json{{"token", token}}, {}};
  CheckSent(init);
  if (received.ID.empty()) return;
  // Home identifiers and subscription identifiers come from the peer too.
  const std::string query = enmira::stream::SubscriptionQuery(received.ID);
  ClientMessage subscribe{
      received.ID, std::string(enmira::stream::kSubscribe), json{{"query", query}}, {}};
  CheckSent(subscribe);
  constexpr std::string_view kBefore = "liveMeasurement(homeId:";
  const std::size_t start = query.find(kBefore) + kBefore.size();
  const std::size_t end = query.find(") {\n", start);
  json literal = json::parse(query.substr(start, end - start), nullptr, false);
  FUZZ_CHECK(literal.is_string() && literal.get<std::string>() == received.ID, "{:?}", query);
  CheckSent(ClientMessage{received.ID, std::string(enmira::stream::kComplete), nullptr, {}});
}

const json* MemberNoCase(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualNoCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Error messages: every object's `message` as it is, an empty one for null.
void CheckMessages(const json& list, const std::vector<std::string>& got) {
  FUZZ_CHECK(list.is_null() ? got.empty() : list.is_array() && list.size() == got.size(),
             "{} messages of {}", got.size(), Dump(list));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const json& item = list[i];
    if (item.is_null()) {
      FUZZ_CHECK(got[i].empty(), "{:?}", got[i]);
    } else if (auto it = item.find("message"); it != item.end() && it->is_string()) {
      FUZZ_CHECK(got[i] == it->get<std::string>(), "{:?} of {}", got[i], Dump(item));
    }
  }
}

struct Quantity {
  std::string_view key;
  Measurement HomeMeasurement::*member;
};
constexpr Quantity kQuantities[] = {
    {"power", &HomeMeasurement::PowerConsumption},
    {"powerProduction", &HomeMeasurement::PowerProduction},
    {"lastMeterConsumption", &HomeMeasurement::EnergyConsumption},
    {"lastMeterProduction", &HomeMeasurement::EnergyProduction},
    {"voltagePhase1", &HomeMeasurement::VoltageL1},
    {"voltagePhase2", &HomeMeasurement::VoltageL2},
    {"voltagePhase3", &HomeMeasurement::VoltageL3},
    {"currentL1", &HomeMeasurement::CurrentL1},
    {"currentL2", &HomeMeasurement::CurrentL2},
    {"currentL3", &HomeMeasurement::CurrentL3},
    {"signalStrength", &HomeMeasurement::SignalStrength},
};

// The signed net power of a reading, by a clock `ahead` of the reading's
// arrival, with readings older than `max_age` not counting.
void CheckPower(const HomeMeasurement& m, Nanos ahead, Nanos max_age) {
  kovobus::ManualClock clock(kNow + ahead);
  auto got = m.SinglePowerValue(max_age, clock);
  auto fresh = [&](const Measurement& q) { return q.HasValue() && ahead <= max_age; };
  const bool consumption = fresh(m.PowerConsumption);
  const bool production = fresh(m.PowerProduction);
  if (!consumption && !production) {
    FUZZ_CHECK(!got.has_value(), "stale reading gives {}", *got);
    FUZZ_CHECK(got.error().Text().starts_with("deprecated power meas from "), "{}", got.error());
    return;
  }
  FUZZ_CHECK(got.has_value(), "{}", got.error());
  const double v = *got;
  FUZZ_CHECK(v == 0 || (v > 0 && consumption && v == m.PowerConsumption.Val) ||
                 (v < 0 && production && v == -m.PowerProduction.Val),
             "power {} of consumption {} and production {}", v, m.PowerConsumption.Val,
             m.PowerProduction.Val);
}

void CheckLive(const json& live) {
  auto got = enmira::ParseLiveMeasurement(live, kNow);
  if (!got) {
    // Fails for nothing to read, or a known quantity that is no number.
    bool any = false, wrong = !live.is_null() && !live.is_object();
    for (const Quantity& q : kQuantities) {
      if (!live.is_object()) break;
      auto it = live.find(q.key);
      if (it == live.end() || it->is_null()) continue;
      any = true;
      wrong = wrong || !(q.key == "signalStrength" ? it->is_number_integer() : it->is_number());
    }
    FUZZ_CHECK(wrong || !any, "{} fails: {}", Dump(live), got.error());
    return;
  }
  FUZZ_CHECK(live.is_object() && got->HomeID.empty(), "{}", Dump(live));
  bool any = false;
  for (const Quantity& q : kQuantities) {
    const Measurement& value = *got.*q.member;
    auto it = live.find(q.key);
    if (it == live.end() || it->is_null()) {
      FUZZ_CHECK(!value.HasValue() && value.Val == 0, "{} from {}", q.key, Dump(live));
      continue;
    }
    any = true;
    FUZZ_CHECK(it->is_number() && value.At == kNow && std::isfinite(value.Val) &&
                   value.Val == it->get<double>() && kovobus::IsZeroTime(value.lastReportedAt),
               "{} = {} from {}", q.key, value.Val, Dump(live));
  }
  FUZZ_CHECK(any, "{}", Dump(live));
  for (auto [ahead, max_age] : {std::pair{0ns, Nanos{2min}},
                                {0ns, 0ns},
                                {1h, 2min},
                                {-1h, 2min},
                                {1h, Nanos::max()},
                                {0ns, -1ns}}) {
    CheckPower(*got, ahead, max_age);
  }
}

void ReceiveNext(const ClientMessage& m, const std::string& token) {
  auto payload = enmira::stream::DecodeNextPayload(m.Payload);
  if (!payload) {
    FUZZ_CHECK(!m.Payload.is_null() && !payload.error().Text().empty(), "{}", payload.error());
    return;
  }
  if (!payload->Errors.empty()) {
    const json* errors =
        m.Payload.contains("errors") ? &m.Payload["errors"] : MemberNoCase(m.Payload, "errors");
    FUZZ_CHECK(errors != nullptr, "errors from {:?}", m.Frame);
    CheckMessages(*errors, payload->Errors);
    CheckRedacted(enmira::stream::JoinErrors(payload->Errors), token);
    return;
  }
  if (!payload->LiveMeasurement.is_null()) {
    const json* data =
        m.Payload.contains("data") ? &m.Payload["data"] : MemberNoCase(m.Payload, "data");
    FUZZ_CHECK(data != nullptr && data->is_object() &&
                   data->value("liveMeasurement", json()) == payload->LiveMeasurement,
               "liveMeasurement from {:?}", m.Frame);
  }
  CheckLive(payload->LiveMeasurement);
}

void ReceiveError(const ClientMessage& m, const std::string& token) {
  auto errors = enmira::stream::DecodeErrorPayload(m.Payload);
  if (!errors) {
    FUZZ_CHECK(!m.Payload.is_null() && !errors.error().Text().empty(), "{}", errors.error());
    return;
  }
  CheckMessages(m.Payload, *errors);
  CheckRedacted(enmira::stream::JoinErrors(*errors), token);
}

}  // namespace

FUZZ_TARGET(stream_frame) {
  using namespace enmira::stream;
  std::string frame(fuzz::AsText(data, size));
  auto decoded = DecodeMessage(frame);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), "{:?}", frame);
    return 0;
  }
  const ClientMessage& m = *decoded;
  FUZZ_CHECK(m.Frame == frame, "{:?}", frame);

  std::string token(kPeerToken);
  if (m.Type == kConnectionInit && m.Payload.is_object()) {
    auto it = m.Payload.find("token");
    if (it != m.Payload.end() && it->is_string()) token = it->get<std::string>();
  }

  // What the peer sent, encoded again, reads as the same message.
  ClientMessage plain{m.ID, m.Type, m.Payload, {}};
  CheckSent(plain);
  CheckMessageText(m);
  CheckRedacted(MessageText(m), token);
  CheckOwnFrames(m, token);

  // The steps the client's message loop takes for each type. A
  // `connection_ack` only ends the wait after the init, and a `complete`
  // ends the subscription its identifier names: nothing to read in either.
  if (m.Type == kNext) {
    ReceiveNext(m, token);
  } else if (m.Type == kErrorType) {
    ReceiveError(m, token);
  } else if (m.Type == kPing) {
    const std::string pong = EncodeMessage(ClientMessage{"", std::string(kPong), nullptr, {}});
    constexpr std::string_view kBarePong = R"({"type":"pong"})";
    FUZZ_CHECK(pong == kBarePong, "{:?}", pong);
  }
  return 0;
}
