// The telemetry interface, the event record it publishes and the suppression
// map through which the cloud and the hub set what it keeps quiet.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/config/telemetry_config.h"
#include "framework/storage/record_json.h"
#include "kovobus/message.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::telemetry {

// Suppression per service name. A service keeps only its own entry.
using SuppressedMap = std::map<std::string, config::SuppressedEntry>;

// The value of an "evt.telemetry.report": {"event":…,"domain":…,"data":{…}},
// `domain` left out when empty, `data` when null or empty.
struct Event {
  std::string Name;
  std::string Domain;
  nlohmann::json Data;
};

template <typename Json>
void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["event"] = e.Name;
  if (!e.Domain.empty()) j["domain"] = e.Domain;
  if (!e.Data.is_null() && !e.Data.empty()) j["data"] = e.Data;
}

class Telemetry;
using TelemetryPtr = std::shared_ptr<Telemetry>;

// Sends `event` unless telemetry is off or suppresses it; a failure is logged
// at warn level. Nothing happens without a telemetry.
void Emit(const TelemetryPtr& telemetry, std::string_view domain, std::string_view event,
          nlohmann::json data = nullptr);

// As Emit, but at most once per `minInterval` for one domain and event; a
// call that is turned away, or an emission that fails or is suppressed,
// counts as one.
void EmitOnChange(const TelemetryPtr& telemetry, std::string_view domain, std::string_view event,
                  nlohmann::json data, kovobus::Nanos minInterval);

// Telemetry under cloud control: off unless enabled, and an enabling lasts
// one validity window, also across restarts. Every method may be called from
// any thread. Setters persist the settings in the framework store; when the
// save fails they return the error and leave the validity timer as it was
// (Enable and SetValidity also the settings in memory, which the timer
// follows; SetSuppressed keeps its change in memory for the next save).
class Telemetry {
 public:
  virtual ~Telemetry() = default;

  // Switches telemetry on (starting a fresh validity window, also when it was
  // on) or off.
  virtual kovobus::Result<> Enable(bool enabled) = 0;
  virtual bool IsEnabled() const = 0;
  // The service name: message service and source of every event, and the key
  // of this service's suppression entry.
  virtual const std::string& ServiceName() const = 0;
  // Replaces the topic of the events.
  virtual void SetEvtTopic(std::string topic) = 0;
  // Keeps the entry of this service (none: nothing is suppressed; both lists
  // empty: everything is).
  virtual kovobus::Result<> SetSuppressed(const SuppressedMap& suppressed) = 0;
  // This service's entry under its name; empty when nothing is suppressed.
  virtual SuppressedMap Suppressed() const = 0;
  // Sets the window's length. A running window that is already longer than
  // `validity` ends at once; otherwise its timer is moved.
  virtual kovobus::Result<> SetValidity(kovobus::Nanos validity) = 0;
  // The window's length: the stored one, or the default when none is.
  virtual kovobus::Nanos Validity() const = 0;
  // Stops the configuration poll and the validity timer.
  virtual void Stop() = 0;
  // Waits until the events emitted so far have been delivered to the broker,
  // at most `timeout`: for the last event before the process ends.
  virtual kovobus::Result<> Flush(kovobus::Nanos timeout) = 0;

 private:
  friend void Emit(const TelemetryPtr&, std::string_view, std::string_view, nlohmann::json);
  friend void EmitOnChange(const TelemetryPtr&, std::string_view, std::string_view, nlohmann::json,
                           kovobus::Nanos);

  virtual kovobus::Result<> emit(std::string_view domain, std::string_view event,
                                 nlohmann::json data) = 0;
  virtual kovobus::Result<> emitOnChange(std::string_view domain, std::string_view event,
                                         nlohmann::json data, kovobus::Nanos minInterval) = 0;
};

// Decodes the object value of `msg` into `target` by the rules of persisted
// records (storage/record_json.h): a key of the wrong type is an error.
template <typename T>
kovobus::Result<> DecodeObjectValue(const kovobus::KovoMessage& msg, T& target) {
  try {
    storage::DecodeValue(nlohmann::json::parse(msg.GetRawObjectValue()), target);
  } catch (const std::exception& e) {
    return kovobus::Fail(kovobus::Error(e.what()));
  }
  return {};
}

}  // namespace plinth::telemetry
