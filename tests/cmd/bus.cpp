/*
 * Receive appends every event to seen_ in arrival order, and indices into seen_ are what Mark,
 * Since and WaitFor pass around. Request ties them together: it marks, sends a command with a
 * fresh uid, and waits for the event whose corid echoes that uid.
 */
#include "cmd/bus.h"

namespace enmira::cmdtest {

std::string MeterTopic(const std::string& home) {
  return "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:" + home;
}

std::string BusMessage::Type() const {
  return envelope.is_object() ? envelope.value("type", "") : "";
}

const json& BusMessage::Value() const {
  static const json none;
  if (!envelope.is_object()) return none;
  auto v = envelope.find("val");
  return v == envelope.end() ? none : *v;
}

// --- Bus -------------------------------------------------------------------

Bus::Bus(const testing_support::Mosquitto& broker) : broker_(broker) { Reconnect(); }

void Bus::Reconnect() {
  // Reset first, so the old connection ends before the new one opens.
  client_.reset();
  client_ = std::make_unique<testing_support::MqttTestClient>(broker_);
  // Only events are taken, so the commands this client sends never land in seen_.
  client_->Subscribe("pt:j1/mt:evt/#");
}

bool Bus::Receive(std::chrono::milliseconds timeout) {
  auto raw = client_->Receive(timeout);
  if (!raw) return false;
  // Parsed without exceptions: a payload that is no JSON becomes a discarded value, which is then
  // stored as null.
  BusMessage m{raw->topic, json::parse(raw->payload, nullptr, false)};
  if (m.envelope.is_discarded()) m.envelope = nullptr;
  seen_.push_back(std::move(m));
  return true;
}

std::size_t Bus::Mark() {
  while (Receive(0ms)) {
  }
  return seen_.size();
}

std::vector<BusMessage> Bus::Since(std::size_t from) {
  // Mark drains first, so the result holds everything that has arrived by now.
  Mark();
  if (from >= seen_.size()) return {};
  return {seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end()};
}

std::optional<BusMessage> Bus::WaitFor(const std::function<bool(const BusMessage&)>& match,
                                       std::size_t from, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = from;; ++i) {
    while (i >= seen_.size()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Receive(left)) return std::nullopt;
    }
    if (match(seen_[i])) return seen_[i];
  }
}

std::string Bus::Send(const std::string& topic, const std::string& type, const std::string& service,
                      const std::string& value_type, const json& value) {
  // Uids count up per Bus (e2e-1, e2e-2 and so on), so answers to different commands are told
  // apart.
  std::string uid = "e2e-" + std::to_string(++sent_);
  json envelope = {{"type", type}, {"serv", service},  {"val_t", value_type},
                   {"val", value}, {"tags", nullptr},  {"props", nullptr},
                   {"ver", "1"},   {"corid", ""},      {"ctime", "2024-05-01T10:30:45Z"},
                   {"uid", uid},   {"src", "hub-test"}};
  client_->Publish(topic, envelope.dump());
  return uid;
}

std::optional<BusMessage> Bus::Request(const std::string& type, const std::string& value_type,
                                       const json& value, const std::string& service,
                                       const std::string& topic,
                                       std::chrono::milliseconds timeout) {
  // The mark is taken before sending, so an answer that arrives at once is still at or after from.
  std::size_t from = Mark();
  std::string uid = Send(topic, type, service, value_type, value);
  return WaitFor(
      [&](const BusMessage& m) {
        return m.envelope.is_object() && m.envelope.value("corid", "") == uid;
      },
      from, timeout);
}

}  // namespace enmira::cmdtest
