// The hub's side of the bus for tests and benchmarks of the built program: a
// raw MQTT client (not the program's own transport) that sees every event and
// sends commands as the hub does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/mosquitto.h"

namespace enmira::cmdtest {

using namespace std::chrono_literals;
using nlohmann::json;

// How long any one awaited event may take; generous for the sanitizer builds.
inline constexpr std::chrono::milliseconds kWait = 20s;

inline constexpr const char* kAdapterCommands = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
inline constexpr const char* kAdapterEvents = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";
inline constexpr const char* kAppEvents = "pt:j1/mt:evt/rt:app/rn:enmira/ad:1";
inline constexpr const char* kDiscoveryCommands = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kDiscoveryEvents = "pt:j1/mt:evt/rt:discovery";

// The topic of the meter reports of the thing of `home`.
std::string MeterTopic(const std::string& home);

// One message published on the bus.
struct BusMessage {
  std::string topic;
  json envelope;  // null when the payload is no JSON

  std::string Type() const;
  const json& Value() const;
};

// The hub's side of the bus: every event published (pt:j1/mt:evt/#) is kept
// in arrival order, and commands go out as the hub sends them. Used from the
// test's thread only.
class Bus {
 public:
  explicit Bus(const testing_support::Mosquitto& broker);

  // A new connection and subscription, for after a restart of the broker.
  void Reconnect();

  // The position after every message received so far: Since and WaitFor
  // from here see only later ones.
  std::size_t Mark();
  // The messages from `from` on that have arrived by now.
  std::vector<BusMessage> Since(std::size_t from);
  // The first message from `from` on that `match` accepts, waiting for it
  // up to `timeout`.
  std::optional<BusMessage> WaitFor(const std::function<bool(const BusMessage&)>& match,
                                    std::size_t from = 0,
                                    std::chrono::milliseconds timeout = kWait);

  // Publishes a command; gives its `uid`.
  std::string Send(const std::string& topic, const std::string& type, const std::string& service,
                   const std::string& value_type, const json& value);
  // Sends a command to the adapter and waits for its answer (the message
  // whose `corid` is the command's `uid`).
  std::optional<BusMessage> Request(const std::string& type, const std::string& value_type,
                                    const json& value, const std::string& service = "enmira",
                                    const std::string& topic = kAdapterCommands,
                                    std::chrono::milliseconds timeout = kWait);

 private:
  // Takes what has arrived, waiting up to `timeout` for one message.
  bool Receive(std::chrono::milliseconds timeout);

  const testing_support::Mosquitto& broker_;
  std::unique_ptr<testing_support::MqttTestClient> client_;
  std::vector<BusMessage> seen_;
  int sent_ = 0;
};

}  // namespace enmira::cmdtest
