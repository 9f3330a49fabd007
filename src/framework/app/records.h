// The reply records of the app commands, and the configuration record that
// "cmd.config.extended_set" decodes an incoming configuration into.
//
// Plain records without locks. Their JSON forms write every key, in field
// order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/lifecycle/lifecycle.h"
#include "framework/storage/record_json.h"
#include "framework/storage/storage.h"
#include "kovobus/mqtt_transport_defs.h"
#include "kovobus/util/error.h"

namespace plinth::app {

inline constexpr std::string_view kOpStatusOK = "ok";
inline constexpr std::string_view kOpStatusError = "error";

// Reply of the configuration, uninstall and related commands.
struct ConfigurationReport {
  std::string OpStatus;           // op_status: "ok" or "error"
  std::string OpError;            // op_error: empty when ok
  lifecycle::AppStateT AppState;  // app_state

  friend bool operator==(const ConfigurationReport&, const ConfigurationReport&) = default;
};

// Reply of "cmd.app.get_diag".
struct DiagReport {
  std::int64_t Uptime{};            // uptime: seconds since start
  int RestartsCount{};              // restarts_count
  std::vector<std::string> Errors;  // errors

  friend bool operator==(const DiagReport&, const DiagReport&) = default;
};

// Reply of a button action.
struct ButtonActionResponse {
  std::string Operation;        // op: the command
  std::string OperationStatus;  // op_status
  std::string Next;             // next: what the user interface does next
  std::string ErrorCode;        // error_code
  std::string ErrorText;        // error_text

  friend bool operator==(const ButtonActionResponse&, const ButtonActionResponse&) = default;
};

void to_json(storage::RecordJson& j, const ConfigurationReport& r);
void from_json(const storage::RecordJson& j, ConfigurationReport& r);
void to_json(storage::RecordJson& j, const DiagReport& r);
void from_json(const storage::RecordJson& j, DiagReport& r);
void to_json(storage::RecordJson& j, const ButtonActionResponse& r);
void from_json(const storage::RecordJson& j, ButtonActionResponse& r);

// A configuration record of the service, as the configure route sees it.
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  // Decodes a JSON object over the record: known keys are read, others
  // ignored, missing ones keep their values. On failure the record is
  // unchanged and the error names the problem (and the key) but quotes no
  // value: configurations carry credentials.
  virtual kovobus::Result<> Decode(const storage::RecordJson& value) = 0;
  // The name of the record's own type as the source writes it
  // ("plinth::app::Record<enmira::config::Config>"), for log texts that name
  // what was received.
  virtual std::string TypeName() const;
};

// The configuration record of type T. T is any copyable record with
// to_json/from_json for RecordJson.
template <typename T>
class Record final : public ConfigRecord {
 public:
  explicit Record(T value = T{}) : Value(std::move(value)) {}

  kovobus::Result<> Decode(const storage::RecordJson& value) override;

  T Value;
};

// The value of `record` when it is a Record<T>, else null.
template <typename T>
const T* RecordValue(const ConfigRecord& record) {
  const auto* typed = dynamic_cast<const Record<T>*>(&record);
  return typed == nullptr ? nullptr : &typed->Value;
}

// Gives a new, empty configuration record on every call.
using ConfigFactory = std::function<std::unique_ptr<ConfigRecord>()>;

// A factory of Record<T> around what `make` returns.
template <typename T>
ConfigFactory RecordFactory(std::function<T()> make = [] { return T{}; }) {
  return [make = std::move(make)]() -> std::unique_ptr<ConfigRecord> {
    return std::make_unique<Record<T>>(make());
  };
}

template <typename T>
kovobus::Result<> Record<T>::Decode(const storage::RecordJson& value) {
  if (!value.is_object()) return kovobus::Failf("cannot decode {} into object", value.type_name());
  try {
    // Laid over the record's own JSON, so that a record whose from_json
    // wants every key keeps its values for missing ones too; decoded over a
    // copy of the record, so that fields its JSON form leaves out keep their
    // values and a failure half-way leaves the record whole.
    storage::RecordJson current = Value;
    if (current.is_object()) {
      current.update(value, /*merge_objects=*/true);
    } else {
      current = value;
    }
    T updated = Value;
    current.get_to(updated);
    Value = std::move(updated);
    return {};
  } catch (const std::exception& e) {
    return kovobus::Fail(storage::DecodeFailure(e));
  }
}

// The value of a received message as JSON: the raw JSON an "object" message
// keeps, or the decoded value of any other message encoded again. The error
// of unreadable JSON quotes none of it.
kovobus::Result<storage::RecordJson> MessageValueJson(const kovobus::KovoMessage& msg);

// The message value decoded into a record T (from_json over RecordJson): the
// value must be a JSON object. Errors as in ConfigRecord::Decode.
template <typename T>
kovobus::Result<T> DecodeMessageObject(const kovobus::Message& msg) {
  auto json = MessageValueJson(*msg.Payload);
  if (!json) return kovobus::Fail(json.error());
  Record<T> record;
  if (auto decoded = record.Decode(*json); !decoded) return kovobus::Fail(decoded.error());
  return std::move(record.Value);
}

}  // namespace plinth::app
